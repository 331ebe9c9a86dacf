#!/usr/bin/env python3
"""Real browsers drive the Windows host through their own native messaging.

    browser_test.py chromium|firefox --bin BUILD/windows/bin --source REPO [--keep]

Headless Chromium or Firefox ESR gets a throw-away profile and a small test
extension; the host manifest the build wrote for that browser is installed
with "path" pointing at a launcher script that runs zbMessagingHost.exe under
the project's Wine prefix. The extension reports what it sees to a loopback
HTTP server of this script, which checks it.

Exit codes: 0 passed, 1 failed, 77 skipped (no such browser here, or it
cannot start at all; the reason is printed).
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import zipfile

SKIP = 77

# Bounds of every wait. Generous: two cores are shared with other builds.
BROWSER_PROBE_S = 60
# From starting the browser to the extension's last report: within ctest's
# time-out (tests/browsers/CMakeLists.txt), with room left for the clean-up.
SESSION_S = 240
PEER_START_S = 60
PROCESS_END_S = 30
REPLY_MS = 60000  # the extension's bound on each reply
# The longest message Chromium and Firefox take from a host: one byte more
# and they close the port.
REPLY_LIMIT = 1048576
# Chromium's test extension is not a Zerbaloc one, so the host relays nothing
# for it; under this name a second launcher starts the host with the Chrome
# Web Store extension's origin in place of the caller's.
RELAYING_HOST_NAME = "com.zerbaloc.relaying_test_host"

# What the browsers get of their own: a home with their profile, caches and
# the Firefox host manifest, and a temporary folder removed with the rest.
PRIVATE_VARIABLES = ("HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "TMPDIR")

HERE = os.path.dirname(os.path.abspath(__file__))


class Skip(Exception):
    pass


class Failure(Exception):
    pass


def log(text):
    print(text, flush=True)


def wait_until(condition, timeout_s, step_s=0.05):
    """Polls the condition until it holds (True) or the bound passes (False)."""
    deadline = time.monotonic() + timeout_s
    while True:
        if condition():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step_s)


def ordered(text):
    """JSON text as nested lists of (name, value) pairs: member order counts."""
    return json.loads(text, object_pairs_hook=lambda pairs: [list(pair) for pair in pairs])


def js_json(value):
    """What JSON.stringify writes for the values these tests send."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


# --- what the host is expected to do -------------------------------------------------


def host_string(text):
    """A string as the host writes it in a getVersion reply: per UTF-16 code unit,
    short escapes for the usual controls, the solidus escaped, and \\uXXXX for other
    controls and for everything above 127."""
    short = {0x22: '\\"', 0x5C: "\\\\", 0x2F: "\\/", 0x08: "\\b", 0x09: "\\t", 0x0A: "\\n", 0x0C: "\\f", 0x0D: "\\r"}
    encoded = text.encode("utf-16-le")
    units = struct.unpack("<%dH" % (len(encoded) // 2), encoded)
    out = []
    for unit in units:
        if unit in short:
            out.append(short[unit])
        elif unit < 32 or unit > 127:
            out.append("\\u%04X" % unit)
        else:
            out.append(chr(unit))
    return '"' + "".join(out) + '"'


def host_version_reply(request_pairs, version):
    """The text of the host's reply to a getVersion request of flat members."""
    members = []
    for name, value in request_pairs + [("version", version)]:
        if isinstance(value, str):
            written = host_string(value)
        elif isinstance(value, bool) or value is None:
            written = json.dumps(value)
        elif isinstance(value, int):
            written = str(value)
        else:
            raise ValueError("no expectation for %r" % (value,))
        members.append(host_string(name) + ":" + written)
    return "{" + ",".join(members) + "}"


def file_version(executable):
    """The first three parts of an executable's file version, read from its
    fixed version record (what the host reports as the application's version)."""
    with open(executable, "rb") as f:
        data = f.read()
    # The record follows the key of the version resource, aligned to 32 bits.
    key = "VS_VERSION_INFO\0".encode("utf-16-le")
    at = data.find(key)
    at = data.find(struct.pack("<I", 0xFEEF04BD), at, at + len(key) + 8) if at >= 0 else -1
    if at < 0:
        raise Failure("%s has no version record" % executable)
    _, _, ms, ls = struct.unpack_from("<4I", data, at)
    return "%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16)


def extension_ids(header):
    """The host's name and extension identifiers, from the one list the host
    and the build's manifests are made from."""
    text = open(header, encoding="utf-8").read()
    found = dict(re.findall(r'inline constexpr std::wstring_view k(\w+) = L"([^"]*)";', text))
    for name in ("NativeHostName", "FirefoxAddonId", "ChromeExtensionId"):
        if name not in found:
            raise Failure("k%s not found in %s" % (name, header))
    return found


def chromium_extension_id(key_base64):
    """Chromium derives an extension's ID from its public key: the first 128
    bits of its SHA-256, each hexadecimal digit written as a letter a to p."""
    digest = hashlib.sha256(base64.b64decode(key_base64)).hexdigest()[:32]
    return "".join(chr(ord("a") + int(digit, 16)) for digit in digest)


def windows_path(path):
    """The name a Wine program uses for a Linux path (Wine's Z: drive is /)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# --- processes ---------------------------------------------------------------------------


def tagged_processes(tag):
    """Live processes whose environment holds the tag: the launcher sets it, and
    every Wine process the host starts inherits it. Wine's own programs that
    the first window of the prefix's session starts (its desktop) belong to
    that session, which the wineserver's owner ends: they are not counted."""
    needle = b"ZB_BROWSER_TEST=" + tag.encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                state = f.read().rsplit(b")", 1)[1].split()[0]
            if state == b"Z":
                continue  # ended, waiting for its parent to collect it
            with open("/proc/%s/environ" % entry, "rb") as f:
                if needle not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue  # gone meanwhile, or not ours to read
        if cmdline.lower().startswith("c:\\windows\\"):
            continue
        found.append((int(entry), cmdline))
    return found


def kill_tagged(tag):
    for pid, _ in tagged_processes(tag):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def stop_browser(browser):
    """Ends the browser and every process of its session (its process group)."""

    def signal_group_and_wait(sig):
        try:
            os.killpg(browser.pid, sig)
        except OSError:
            pass
        try:
            browser.wait(PROCESS_END_S)
        except subprocess.TimeoutExpired:
            pass

    if browser.poll() is None:
        signal_group_and_wait(signal.SIGTERM)
    signal_group_and_wait(signal.SIGKILL)  # whatever of its group is left


# --- the extension's side of the conversation ------------------------------------------


class Reports:
    """What the extension posted, and the long wait it uses for the peer's start."""

    def __init__(self, marker):
        self.marker = marker
        self.items = []
        self.condition = threading.Condition()
        # stage -> what to look at when that report comes, before the
        # extension hears that it arrived (and goes on)
        self.on_arrival = {}

    def add(self, item):
        look = self.on_arrival.get(item.get("stage"))
        if look:
            item["seen"] = look()
        with self.condition:
            self.items.append(item)
            self.condition.notify_all()

    def peers(self):
        """The Zerbaloc.exe processes listed in the marker: (Windows pid, path)."""
        try:
            with open(self.marker, "rb") as f:
                text = f.read().decode("utf-8")
        except FileNotFoundError:
            return []
        lines = text.split("\r\n")[:-1]  # a line still being written is left out
        return [tuple(line.split(" ", 1)) for line in lines]

    def wait(self, stage, browser, deadline):
        with self.condition:
            while True:
                for item in self.items:
                    if item.get("stage") == "error":
                        raise Failure("the extension failed: %s" % item.get("message"))
                    if item.get("stage") == stage:
                        return item
                if browser.poll() is not None:
                    raise Failure("the browser ended (exit code %s) before the report %r" % (browser.returncode, stage))
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise Failure("no report %r from the extension within %d s of the browser's start" % (stage, SESSION_S))
                # Woken by every report; the bound also lets a browser that died be noticed.
                self.condition.wait(min(remaining, 0.5))


def serve_reports(reports):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            if self.path == "/report":
                try:
                    reports.add(json.loads(body.decode("utf-8")))
                except ValueError as error:
                    reports.add({"stage": "error", "message": "unreadable report: %s" % error})
                self.answer(204, b"")
            elif self.path == "/wait-peer":
                if wait_until(lambda: reports.peers(), PEER_START_S):
                    pid, path = reports.peers()[0]
                    self.answer(200, json.dumps({"pid": int(pid), "path": path}).encode())
                else:
                    self.answer(504, b"Zerbaloc.exe did not serve its pipe within %d s" % PEER_START_S)
            else:
                self.answer(404, b"")

        def answer(self, code, body):
            self.send_response(code)
            self.send_header("Access-Control-Allow-Origin", "*")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# --- one browser session ---------------------------------------------------------------


class Session:
    """The files of one test run under a fresh temporary folder: home, profile,
    extension, host manifest, launcher; and the processes it starts."""

    def __init__(self, args, browser_name):
        self.args = args
        self.browser_name = browser_name
        self.bin = os.path.abspath(args.bin)
        self.source = os.path.abspath(args.source)
        self.host = os.path.join(self.bin, "zbMessagingHost.exe")
        self.application = os.path.join(self.bin, "Zerbaloc.exe")
        for required in (self.host, self.application, os.path.join(self.bin, "zbStopPeers.exe")):
            if not os.path.isfile(required):
                raise Failure("%s is missing: build the windows preset first" % required)
        self.ids = extension_ids(os.path.join(self.source, "host", "Extensions.h"))
        self.version = file_version(self.application)
        self.tag = uuid.uuid4().hex
        self.root = tempfile.mkdtemp(prefix="zb-%s-" % browser_name)
        self.home = self.path("home")
        self.marker = self.path("peers")  # Zerbaloc.exe appends "<pid> <path>" once it serves its pipe
        self.host_pids = self.path("host-pids")  # the launcher appends its pid, which the host keeps
        self.launcher = self.path("zbMessagingHost.sh")
        self.relaying_launcher = self.path("zbMessagingHost-relaying.sh")
        self.reports = Reports(self.marker)
        self.reports.on_arrival["replies"] = self.first_host
        self.server = serve_reports(self.reports)
        self.report_url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        self.browser = None
        self.peers_stopped = False
        self.log_file = self.path("browser.log")

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def environment(self):
        env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
            env.pop(name, None)
        env.update(
            HOME=self.home,
            XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
            XDG_CACHE_HOME=os.path.join(self.home, ".cache"),
            XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
            TMPDIR=self.path("tmp"),
        )
        return env

    def start_wine(self):
        """The prefix's persistent wineserver (ctest's fixture has started it
        already; by hand, this does), started with nothing of the browser's."""
        subprocess.run([os.path.join(self.source, "scripts", "wine-prefix.sh"), "start"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=300)

    def write_launcher(self, launcher=None, origin=None):
        """The executable the host manifest names. It keeps its pid for the host
        (exec), so the browser's end of the pipes and its signals reach the
        Wine process of zbMessagingHost.exe itself, and nothing else stays.
        With an origin, the host gets that in place of the caller's."""
        launcher = launcher or self.launcher
        arguments = '"$@"' if origin is None else '%s "${@:2}"' % ("'" + origin + "'")
        scripts = os.path.join(self.source, "scripts")
        q = lambda text: "'" + text.replace("'", "'\\''") + "'"
        restore = lambda name: ("export %s=%s" % (name, q(os.environ[name])) if name in os.environ else "unset %s" % name)
        script = "\n".join([
            "#!/bin/bash",
            "# Written by tests/browsers/browser_test.py for one test run.",
            "# Standard output is the browser's channel: nothing else may write there.",
            "echo $$ >>%s" % q(self.host_pids),
            "export ZB_BROWSER_TEST=%s" % q(self.tag),
            "export ZB_PEER_MARKER=%s" % q(windows_path(self.marker)),
            "# A peer left behind by a failed run ends by itself.",
            "export ZB_PEER_IDLE_MS=300000",
            "# The prefix's persistent wineserver is already running (the test",
            "# started it), and Wine finds it under TMPDIR: Wine gets the variables",
            "# the test had, not the browser's private ones, or it would start a",
            "# server of its own and hand it the browser's pipes.",
        ] + [restore(name) for name in PRIVATE_VARIABLES] + [
            ". %s" % q(os.path.join(scripts, "wine-env.sh")),
            "exec \"${zb_wine[@]}\" %s %s" % (q(self.host), arguments),
            "",
        ])
        with open(launcher, "w") as f:
            f.write(script)
        os.chmod(launcher, os.stat(launcher).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)

    def install_manifest(self, folder, changes, launcher=None):
        """The manifest the build wrote for this browser, with "path" (and what
        `changes` does) altered, into the browser's per-user folder."""
        source = os.path.join(self.bin, "zbMessagingHost.%s.json" % self.browser_name)
        with open(source, encoding="utf-8") as f:
            manifest = json.load(f)
        if manifest.get("path") != "zbMessagingHost.exe":
            raise Failure('%s: "path" is %r, not the host beside it' % (source, manifest.get("path")))
        manifest["path"] = launcher or self.launcher
        changes(manifest)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, manifest["name"] + ".json"), "w", encoding="utf-8") as f:
            json.dump(manifest, f, indent=2)

    def write_extension(self, target, config, manifest_changes=lambda manifest: None):
        shutil.copytree(os.path.join(HERE, "extensions", self.browser_name), target)
        shutil.copy(os.path.join(HERE, "extensions", "common.js"), target)
        config = dict(config, reportUrl=self.report_url, hostName=self.ids["NativeHostName"], replyTimeoutMs=REPLY_MS,
                      replyLimit=REPLY_LIMIT, relayingHostName=RELAYING_HOST_NAME)
        with open(os.path.join(target, "config.js"), "w", encoding="ascii") as f:
            f.write('"use strict";\nconst CONFIG = %s;\n' % json.dumps(config, ensure_ascii=True))
        manifest_path = os.path.join(target, "manifest.json")
        with open(manifest_path, encoding="utf-8") as f:
            manifest = json.load(f)
        manifest_changes(manifest)
        with open(manifest_path, "w", encoding="utf-8") as f:
            json.dump(manifest, f, indent=2)
        return manifest

    def start_browser(self, command, env):
        os.makedirs(self.path("tmp"), exist_ok=True)
        log("starting: %s" % " ".join(command))
        with open(self.log_file, "wb") as output:
            self.deadline = time.monotonic() + SESSION_S
            # Its own process group, so that ending it ends all of it.
            self.browser = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=output,
                                            stderr=subprocess.STDOUT, start_new_session=True)

    def wait(self, stage):
        item = self.reports.wait(stage, self.browser, self.deadline)
        log("report: %s" % stage)
        return item

    def check_peer_started(self, expected_launches):
        peers = self.reports.peers()
        expect(len(peers) == expected_launches, "Zerbaloc.exe started %d times, expected %d: %r" % (len(peers), expected_launches, peers))
        for _, path in peers:
            expect(path.lower() == windows_path(self.application).lower(),
                   "Zerbaloc.exe ran from %s, not from beside the host" % path)

    def first_host(self):
        """What the process the launcher became runs (None when it has gone)."""
        launches = self.launches()
        if not launches:
            return None, None
        pid = launches[0]
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                return pid, f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            return pid, None

    def check_host_runs_as_launched(self, replies):
        """The launcher's pid is the host's Wine process (it execs), so the
        browser's pipes and signals reach the host and no shell stays. Looked
        at while the extension still holds the port open, waiting for the
        test to take its report."""
        pid, cmdline = replies["seen"]
        expect(pid is not None, "the launcher never ran")
        expect(cmdline is not None, "the host the port started (pid %d) is not running while the port is open" % pid)
        expect("zbMessagingHost.exe" in cmdline, "pid %d runs %r, not the host" % (pid, cmdline))

    def launches(self):
        try:
            with open(self.host_pids) as f:
                return [int(line) for line in f.read().split()]
        except FileNotFoundError:
            return []

    def check_hosts_end(self, expected_launches):
        """After the browser let go of the host: every host it started has ended,
        and nothing that was started for this test but Zerbaloc.exe is left."""
        launches = self.launches()
        expect(len(launches) == expected_launches, "the browser started the host %d times, expected %d" % (len(launches), expected_launches))
        hosts = lambda: [p for p in tagged_processes(self.tag) if "zerbaloc.exe" not in p[1].lower()]
        if not wait_until(lambda: not hosts(), PROCESS_END_S):
            raise Failure("host processes still running %d s after the port was closed: %r" % (PROCESS_END_S, hosts()))
        log("every host the browser started has ended (pids %s)" % launches)

    def stop_peers(self):
        """Asks each Zerbaloc.exe of the test to stop, from the Wine side."""
        if self.peers_stopped or not self.reports.peers():
            return
        self.peers_stopped = True
        result = subprocess.run(
            [os.path.join(self.source, "scripts", "wine-run"), os.path.join(self.bin, "zbStopPeers.exe"), windows_path(self.marker)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        output = result.stdout.decode(errors="replace").strip()
        log("zbStopPeers: %s" % output)
        expect(result.returncode == 0, "Zerbaloc.exe did not stop when asked (exit code %d)" % result.returncode)

    def check_nothing_left(self):
        if not wait_until(lambda: not tagged_processes(self.tag), PROCESS_END_S):
            raise Failure("processes of the test still running: %r" % tagged_processes(self.tag))
        log("no process of the test is left")

    def close(self, failed):
        """Whatever happened: peers stopped, browser ended, processes gone, files removed."""
        try:
            try:
                self.stop_peers()
            except Exception as error:  # the cleanup goes on; the test has failed already
                log("stopping Zerbaloc.exe: %s" % error)
            if failed:
                log("reports received: %s" % [item.get("stage") for item in self.reports.items])
                log("Zerbaloc.exe started: %r; host launches: %r" % (self.reports.peers(), self.launches()))
                log("processes of the test: %r" % tagged_processes(self.tag))
            if self.browser is not None:
                stop_browser(self.browser)
            kill_tagged(self.tag)
            self.server.shutdown()
            if failed and os.path.exists(self.log_file):
                with open(self.log_file, "rb") as f:
                    # Without the complaints about the missing session bus, which say nothing here.
                    lines = [line for line in f.read().decode(errors="replace").splitlines() if "dbus" not in line.lower()]
                tail = "\n".join(lines[-60:])
                log("--- end of the browser's output ---\n%s\n---" % tail)
        finally:
            if self.args.keep:
                log("kept %s" % self.root)
            else:
                shutil.rmtree(self.root, ignore_errors=True)


def expect(condition, message):
    if not condition:
        raise Failure(message)


def expect_pairs(what, text, expected_pairs):
    got = ordered(text)
    expect(got == expected_pairs, "%s: got %s, expected %s" % (what, text, json.dumps(expected_pairs)))


def version_pairs(request_pairs, version):
    return request_pairs + [["version", version]]


def echo_pairs(connection, request_number, request_pairs):
    """The reference application's echo of a request, as the browser parsed it."""
    length = len(js_json(dict(request_pairs)).encode("utf-8"))
    return [["connection", connection], ["request", request_number], ["length", length], ["echo", request_pairs]]


def check_limit_replies(limit, connection, request_number):
    """What limitReplies (common.js) received: a reply of exactly the browsers'
    limit, whole; then, on the same port, the reply to the request after one
    whose reply was a byte longer, which the host must have dropped."""
    at_limit = limit["atLimit"]
    size = len(at_limit.encode("utf-8"))
    expect(size == REPLY_LIMIT, "the reply at the limit has %d bytes, expected %d" % (size, REPLY_LIMIT))
    got = ordered(at_limit)
    pad = got[3][1][2][1] if len(got) == 4 and len(got[3][1]) == 3 else None
    expect(isinstance(pad, str) and pad == "x" * len(pad) and got == echo_pairs(
        connection, request_number, [["cmd", "zbSizeTest"], ["request", request_number], ["pad", pad]]),
           "the reply at the limit came back changed: %s...%s" % (at_limit[:120], at_limit[-60:]))
    after = [["cmd", "zbSizeTest"], ["request", request_number + 2], ["pad", "after"]]
    expect_pairs("the reply after the one past the limit (which must not come)", limit["afterOver"],
                 echo_pairs(connection, request_number + 2, after))
    log("a reply of %d bytes arrived whole; one of a byte more was dropped, and the port went on" % REPLY_LIMIT)


# --- Chromium --------------------------------------------------------------------------

# Text the host must escape in every way it knows: quotation mark, reverse
# solidus, solidus, the short controls, another control, DEL (written as it
# is), Latin-1, the euro sign and two characters outside the BMP.
ESCAPED_TEXT = 'a/b "q" \\ \b\f\n\r\t \x01\x1f \x7f \u00e9 \u20ac \U0001F600 \U0001D11E end'


def find_chromium():
    explicit = os.environ.get("ZB_CHROMIUM")
    if explicit:
        return explicit
    # Debian's /usr/bin/chromium is a wrapper that adds flags of its own
    # (extension loading among them); the program itself takes ours as given.
    if os.access("/usr/lib/chromium/chromium", os.X_OK):
        return "/usr/lib/chromium/chromium"
    return shutil.which("chromium") or shutil.which("chromium-browser")


def probe(command, env, name):
    try:
        result = subprocess.run(command + ["--version"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=BROWSER_PROBE_S)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise Skip("%s cannot start: %s" % (name, error))
    if result.returncode != 0:
        raise Skip("%s cannot start (exit code %d): %s" % (name, result.returncode, result.stdout.decode(errors="replace").strip()))
    log("browser: %s" % result.stdout.decode(errors="replace").strip())


def run_chromium(session):
    program = find_chromium()
    if not program:
        raise Skip("chromium is not installed (scripts/bootstrap.sh installs it)")
    env = session.environment()
    profile = session.path("profile")
    os.makedirs(profile)
    probe([program, "--headless=new", "--no-sandbox", "--user-data-dir=" + profile], env, "chromium")
    shutil.rmtree(profile)
    os.makedirs(profile)

    extension = session.path("extension")
    manifest = session.write_extension(extension, {
        "escaped": {"cmd": "getVersion", "id": 2, "text": ESCAPED_TEXT},
        "relayed": {"cmd": "getLogins", "url": "https://example.com/login", "id": 5},
    })
    extension_id = chromium_extension_id(manifest["key"])
    origin = "chrome-extension://%s/" % extension_id

    def allow_test_extension(host_manifest):
        # Chromium ignores an origin it cannot use instead of refusing the
        # manifest, so the build's own ones are held to its rule here.
        for allowed in host_manifest["allowed_origins"]:
            expect(re.fullmatch(r"chrome-extension://[a-p]{32}/", allowed),
                   "the manifest allows %r, which Chromium cannot match to an extension" % allowed)
        # Linux copy only: the test extension's ID (pinned by the "key" in its
        # manifest) is not a store ID, so Chromium would refuse it the host.
        # The host itself still does not know it, which is what this test wants.
        host_manifest["allowed_origins"].append(origin)

    session.start_wine()
    session.write_launcher()
    hosts_folder = os.path.join(profile, "NativeMessagingHosts")
    session.install_manifest(hosts_folder, allow_test_extension)
    store_origin = "chrome-extension://%s/" % session.ids["ChromeExtensionId"]
    session.write_launcher(session.relaying_launcher, store_origin)

    def relaying(host_manifest):
        host_manifest["name"] = RELAYING_HOST_NAME
        host_manifest["allowed_origins"] = [origin]

    session.install_manifest(hosts_folder, relaying, session.relaying_launcher)

    session.start_browser([
        program, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--no-default-browser-check", "--no-proxy-server", "--disable-default-apps",
        "--user-data-dir=" + profile, "--load-extension=" + extension,
        "--disable-extensions-except=" + extension, "about:blank"], env)

    hello = session.wait("hello")
    expect(hello["id"] == extension_id, "the extension runs as %s, expected %s" % (hello["id"], extension_id))
    replies = session.wait("replies")
    session.check_host_runs_as_launched(replies)
    version = session.version
    expect_pairs("getVersion", replies["version"], version_pairs([["cmd", "getVersion"], ["id", 1]], version))
    # What the host wrote for the escaped request, parsed as a browser parses it.
    escaped_request = [["cmd", "getVersion"], ["id", 2], ["text", ESCAPED_TEXT]]
    host_text = host_version_reply(escaped_request, version)
    expect_pairs("getVersion with escaped text", replies["escaped"], ordered(host_text))
    expect(ordered(replies["escaped"])[2][1] == ESCAPED_TEXT, "the text came back changed")
    # Re-serialised by the browser as it would be from the value the host meant.
    expect(replies["escaped"] == js_json(json.loads(host_text)),
           "the browser re-serialised the reply as %s, expected %s" % (replies["escaped"], js_json(json.loads(host_text))))
    expect_pairs("the reply after a relayed message of an unknown extension", replies["afterRelay"],
                 version_pairs([["cmd", "getVersion"], ["id", 3]], version))
    expect_pairs("sendNativeMessage", replies["single"], version_pairs([["cmd", "getVersion"], ["id", 4]], version))
    # The relaying host is the application's first connection: nothing else relayed.
    check_limit_replies(replies["limit"], 1, 2)
    expect(replies["unclaimed"] == [], "messages nobody asked for: %r" % replies["unclaimed"])
    session.check_peer_started(1)

    session.wait("disconnected")
    session.check_hosts_end(3)  # the port's host, sendNativeMessage's and the relaying one
    session.stop_peers()
    session.check_nothing_left()


# --- Firefox ---------------------------------------------------------------------------

RELAYED_COUNT = 20
LARGE_INDEX = 13
LARGE_BYTES = 900 * 1000  # the host's reply adds its head: still below Firefox's 1 MiB per message


def relayed_messages():
    """Twenty requests for the reference application, one of about 900 KB. The
    text repeats multi-byte characters, so some of them straddle the pipe's
    64 KB chunks."""
    messages = []
    for i in range(RELAYED_COUNT):
        message = {"cmd": "zbRelayTest", "seq": i, "text": ESCAPED_TEXT + " #%d" % i}
        if i == LARGE_INDEX:
            unit = "0123456789abcdefghijklmnopqrstuvwxyz/\u00e9\u20ac\U0001F600"
            room = LARGE_BYTES - len(js_json(dict(message, blob="")).encode("utf-8"))
            message["blob"] = unit * (room // len(unit.encode("utf-8")))
        messages.append(message)
    return messages


FIREFOX_PREFS = {
    # The unsigned test add-on, found in the profile and enabled without asking.
    "xpinstall.signatures.required": False,
    "extensions.autoDisableScopes": 0,
    "extensions.enabledScopes": 15,
    "extensions.update.enabled": False,
    "extensions.getAddons.cache.enabled": False,
    "extensions.blocklist.enabled": False,
    "extensions.systemAddon.update.enabled": False,
    "extensions.webextensions.restrictedDomains": "",
    # No updates, telemetry, first-run pages or other network chatter: the
    # network is closed.
    "app.update.disabledForTesting": True,
    "app.update.auto": False,
    "app.normandy.enabled": False,
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.startup.page": 0,
    "browser.aboutwelcome.enabled": False,
    "browser.newtabpage.enabled": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "browser.safebrowsing.update.enabled": False,
    "browser.search.update": False,
    "browser.region.network.url": "",
    "browser.region.update.enabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "toolkit.telemetry.enabled": False,
    "toolkit.telemetry.unified": False,
    "toolkit.telemetry.archive.enabled": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "network.dns.disablePrefetch": True,
    "network.prefetch-next": False,
    "network.proxy.type": 0,
    "services.settings.server": "http://127.0.0.1:9/",
    "media.gmp-manager.updateEnabled": False,
    "toolkit.startup.max_resumed_crashes": -1,
}


def find_firefox():
    return os.environ.get("ZB_FIREFOX") or shutil.which("firefox-esr") or shutil.which("firefox")


def run_firefox(session):
    program = find_firefox()
    if not program:
        raise Skip("firefox-esr is not installed (scripts/bootstrap.sh installs it)")
    env = session.environment()
    env["MOZ_CRASHREPORTER_DISABLE"] = "1"
    os.makedirs(session.home)
    probe([program, "-headless"], env, "firefox")

    addon_id = "{%s}" % session.ids["FirefoxAddonId"]
    messages = relayed_messages()
    extension = session.path("extension")

    def set_addon_id(manifest):
        manifest["browser_specific_settings"]["gecko"]["id"] = addon_id

    session.write_extension(extension, {"relayed": messages}, set_addon_id)
    profile = session.path("profile")
    os.makedirs(os.path.join(profile, "extensions"))
    # An add-on sideloaded into the profile is a packed file named after its ID.
    with zipfile.ZipFile(os.path.join(profile, "extensions", addon_id + ".xpi"), "w", zipfile.ZIP_DEFLATED) as xpi:
        for name in sorted(os.listdir(extension)):
            xpi.write(os.path.join(extension, name), name)
    with open(os.path.join(profile, "user.js"), "w", encoding="utf-8") as f:
        for name, value in FIREFOX_PREFS.items():
            f.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))

    session.start_wine()
    session.write_launcher()
    session.install_manifest(os.path.join(session.home, ".mozilla", "native-messaging-hosts"), lambda manifest: None)

    session.start_browser([program, "-headless", "-no-remote", "-profile", profile, "about:blank"], env)

    hello = session.wait("hello")
    expect(hello["id"] == addon_id, "the add-on runs as %s, expected %s" % (hello["id"], addon_id))
    replies = session.wait("replies")
    session.check_host_runs_as_launched(replies)
    expect_pairs("getVersion", replies["version"], version_pairs([["cmd", "getVersion"], ["id", 1]], session.version))
    session.check_peer_started(1)

    relayed = replies["relayed"]
    expect(len(relayed) == RELAYED_COUNT, "%d relayed replies, expected %d" % (len(relayed), RELAYED_COUNT))
    for i, (message, reply) in enumerate(zip(messages, relayed)):
        sent = js_json(message)
        # The reference application's echo: its connection (the host's one), the
        # request's number on it, its length in bytes and the request itself.
        expected = [["connection", 1], ["request", i + 1], ["length", len(sent.encode("utf-8"))], ["echo", ordered(sent)]]
        if ordered(reply) != expected:
            shown = reply if len(reply) < 400 else reply[:200] + "..." + reply[-200:]
            raise Failure("relayed message %d came back as %s" % (i + 1, shown))
    largest = max(len(r.encode("utf-8")) for r in relayed)
    log("%d relayed messages came back in order and intact; the largest reply has %d bytes" % (len(relayed), largest))
    check_limit_replies(replies["limit"], 1, RELAYED_COUNT + 1)
    expect(replies["unclaimed"] == [], "messages nobody asked for: %r" % replies["unclaimed"])

    session.wait("disconnected")
    session.check_hosts_end(1)
    session.stop_peers()
    session.check_nothing_left()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("browser", choices=["chromium", "firefox"])
    parser.add_argument("--bin", required=True, help="build/windows/bin")
    parser.add_argument("--source", required=True, help="the repository")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder (profile, logs) for a look")
    args = parser.parse_args()

    session = None
    failed = True
    try:
        session = Session(args, args.browser)
        (run_chromium if args.browser == "chromium" else run_firefox)(session)
        failed = False
    except Skip as reason:
        failed = False
        log("SKIPPED: %s" % reason)
        return SKIP
    except Failure as error:
        log("FAILED: %s" % error)
        return 1
    finally:
        if session is not None:
            session.close(failed)
    log("PASSED")
    return 0


if __name__ == "__main__":
    sys.exit(main())
