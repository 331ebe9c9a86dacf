#!/usr/bin/python3
"""What other people's software the shipped programs carry, found from what
the build actually put into them, and the two documents made from it:

  third-party.py notices --product NAME --output FILE PROGRAM.exe...
      the third-party notices: every component, the programs it is in, its
      licence and Debian package, then each package's copyright file and the
      full text of every licence those files refer to, all taken from the
      packages installed on this machine (never written by hand);
  third-party.py sbom --product NAME --version VERSION --build FOLDER
                      --shipped FOLDER --output FILE PROGRAM.exe...
      a CycloneDX 1.5 bill of materials: each program as shipped (in
      --shipped) with its SHA-256, the components linked into it with their
      Debian package versions and licences, and the toolchain of the build
      folder that made it;
  third-party.py components PROGRAM.exe...
      one line per program and component, for the tests.

A program is given by its path in the build's bin folder, beside which the
build leaves its link map (PROGRAM.exe.map) and debug information
(PROGRAM.exe.debug). The link map names every archive member and object
that went into the program; the debug information names the folders of the
headers it was compiled from, which is where a header-only library shows.
Each such file outside the build is looked up with dpkg: a file of a
package no rule below knows stops the command, so a new library cannot go
out without its notice and licence.

Output is the same whenever the inputs are: sorted, no time but
SOURCE_DATE_EPOCH, identifiers derived from the content.
"""
import argparse
import datetime
import glob
import hashlib
import json
import os
import re
import subprocess
import sys
import uuid

GCC_RUNTIME = "GPL-3.0-or-later WITH GCC-exception-3.1"
GCC_PACKAGES = {"gcc-mingw-w64-x86-64-posix", "g++-mingw-w64-x86-64-posix",
                "gcc-mingw-w64-x86-64-posix-runtime"}
MINGW_PACKAGES = {"mingw-w64-x86-64-dev"}


class Component:
    def __init__(self, name, description, licence, packages, files=None):
        self.name, self.description, self.licence = name, description, licence
        self.packages, self.files = packages, files and re.compile(files)

    def matches(self, package, path):
        return package in self.packages and (self.files is None or self.files.fullmatch(os.path.basename(path)))


# The first that matches a file's package and name is its component. The
# licences are those the packages' copyright files give for the sources of
# these parts (Debian's short names: Expat is MIT; the runtime's files that
# SPDX has no identifier for keep the copyright file's name).
COMPONENTS = [
    Component("RapidJSON", "JSON parser and generator for C++ (header-only)", "MIT", {"rapidjson-dev"}),
    Component("libstdc++", "GNU C++ standard library", GCC_RUNTIME, GCC_PACKAGES, r"lib(std|sup)c\+\+\.a"),
    Component("libssp", "GCC stack protection library", GCC_RUNTIME, GCC_PACKAGES, r"libssp(_nonshared)?\.a"),
    Component("libgcc", "GCC low-level runtime library", GCC_RUNTIME, GCC_PACKAGES,
              r"libgcc(_eh)?\.a|crt(begin|end|fastmath)\.o"),
    Component("winpthreads", "mingw-w64 POSIX threads library", "MIT AND BSD-3-Clause AND LicenseRef-public-domain",
              MINGW_PACKAGES, r"lib(win)?pthread\.a"),
    Component("mingw-w64 runtime", "mingw-w64 C runtime start-up code, support library and import libraries",
              "ZPL-2.1 AND BSD-2-Clause AND BSD-3-Clause AND ISC AND LicenseRef-public-domain"
              " AND LicenseRef-Lucent AND LicenseRef-David-Gay AND LicenseRef-Permissive-Sun"
              " AND LicenseRef-Keith-Marshall", MINGW_PACKAGES),
]
# The compiler's own header folders: their code belongs to the components
# linked from the same packages; only other system headers are looked up.
TOOLCHAIN_HEADERS = re.compile(r"/usr/(lib/gcc/x86_64-w64-mingw32/[^/]+/include|share/mingw-w64/include"
                               r"|x86_64-w64-mingw32/include)(/.*)?")


def fail(message):
    sys.exit("third-party.py: " + message)


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def owners(paths):
    """The Debian package of each path (a file, or a folder only one package has)."""
    found = {}
    if not paths:
        return found
    result = subprocess.run(["dpkg-query", "-S", *sorted(paths)], capture_output=True, text=True)
    for line in result.stdout.splitlines():
        if line.startswith("diversion ") or ": " not in line:
            continue
        packages, path = line.split(": ", 1)
        names = [p.strip().split(":")[0] for p in packages.split(",")]
        if len(names) == 1:
            found[path] = names[0]
    return found


def package_info(packages):
    """Version, architecture, source and copyright file of each package."""
    info = {}
    lines = run("dpkg-query", "-W", "-f", "${Package}\t${Version}\t${Architecture}\t${source:Package}\t"
                "${source:Version}\n", *sorted(packages))
    for line in lines.splitlines():
        name, version, arch, source, source_version = line.split("\t")
        copyright_file = os.path.realpath(f"/usr/share/doc/{name}/copyright")
        if not os.path.isfile(copyright_file):
            fail(f"{name} has no /usr/share/doc/{name}/copyright (does this machine leave out /usr/share/doc?)")
        info[name] = {"version": version, "arch": arch, "source": source, "source_version": source_version,
                      "copyright": copyright_file}
    if set(info) != set(packages):
        fail("not installed: " + ", ".join(sorted(set(packages) - set(info))))
    return info


def linked_files(program):
    """The system files a program was made of: archives a member was taken
    from, objects linked whole, folders of the headers it was compiled from."""
    link_map, debug = program + ".map", program + ".debug"
    for needed in (link_map, debug):
        if not os.path.isfile(needed):
            fail(f"{needed} is missing: the build leaves it beside each shipped program")
    files = set()
    with open(link_map, encoding="utf-8", errors="replace") as text:
        for line in text:
            member = re.match(r"(\S+\.a)\(.*\)$", line.rstrip("\n"))
            if member:
                files.add(member.group(1))
            loaded = re.match(r"LOAD (\S+\.o(bj)?)$", line.rstrip("\n"))
            if loaded:
                files.add(loaded.group(1))
    if not files:
        fail(f"{link_map} names nothing that was linked")
    # Folders named in the debug information's line tables.
    strings = run("strings", "-a", debug)
    folders = {s for s in strings.splitlines() if re.fullmatch(r"/usr/[A-Za-z0-9_.+/-]+", s)}
    if not any(TOOLCHAIN_HEADERS.fullmatch(f) for f in folders):
        fail(f"{debug} names no header folder: is the program built with debug information?")
    files |= {f for f in folders if f.startswith("/usr/include/")}
    return {os.path.normpath(f) for f in files if os.path.isabs(f)}


def components_of(programs):
    """{program name: {component name: {package, ...}}} and the packages' info."""
    found = {}
    paths = {p: linked_files(p) for p in programs}
    every = set().union(*paths.values())
    package_of = owners(every)
    missing = every - set(package_of)
    # A path dpkg knows by another spelling (a symbolic link on the way).
    package_of.update({p: q for p, q in ((p, owners({os.path.realpath(p)}).get(os.path.realpath(p)))
                                         for p in missing) if q})
    for program, files in paths.items():
        mine = found.setdefault(os.path.basename(program), {})
        for path in sorted(files):
            package = package_of.get(path)
            if package is None:
                if path.startswith("/usr/"):
                    fail(f"{program}: no package owns {path}")
                continue  # the build's own objects and libraries
            component = next((c for c in COMPONENTS if c.matches(package, path)), None)
            if component is None:
                fail(f"{program}: {path} (Debian package {package}) is no known component: "
                     "add it, with its licence, to installer/third-party.py")
            mine.setdefault(component.name, set()).add(package)
    packages = set()
    for per_program in found.values():
        for used in per_program.values():
            packages |= used
    return found, package_info(packages)


def by_component(found):
    """{component name: (sorted programs, sorted packages)}"""
    result = {}
    for program, components in found.items():
        for name, packages in components.items():
            programs, known = result.setdefault(name, (set(), set()))
            programs.add(program)
            known |= packages
    return {name: (sorted(p), sorted(k)) for name, (p, k) in sorted(result.items(), key=lambda i: i[0].lower())}


def component(name):
    return next(c for c in COMPONENTS if c.name == name)


def write(path, text):
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        out.write(text)


def notices(args):
    found, info = components_of(args.programs)
    rule = "-" * 78 + "\n"
    out = [f"Third-party software in {args.product}\n", "=" * 78 + "\n\n",
           "The programs of this product are linked statically with the software below.\n"
           "Each is listed with the programs that contain it, its licence (an SPDX\n"
           "expression) and the Debian package its code came from. The notices that\n"
           "follow are those packages' copyright files, unchanged, and then the full\n"
           "text of every licence the copyright files refer to.\n\n"]
    for name, (programs, packages) in by_component(found).items():
        c = component(name)
        out.append(f"{name}: {c.description}\n")
        out.append(f"  in:       {', '.join(programs)}\n")
        out.append(f"  licence:  {c.licence}\n")
        for package in packages:
            out.append(f"  package:  {package} {info[package]['version']} "
                       f"(source {info[package]['source']} {info[package]['source_version']})\n")
        out.append("\n")
    # One notice per copyright file (packages of one source share it).
    copyrights = {}
    for package in sorted(info):
        copyrights.setdefault(info[package]["copyright"], []).append(package)
    licences = set()
    for path, packages in copyrights.items():
        text = open(path, encoding="utf-8").read()
        licences |= {os.path.realpath("/usr/share/common-licenses/" + m.rstrip("."))
                     for m in re.findall(r"/usr/share/common-licenses/([A-Za-z0-9.+-]+)", text)}
        names = ", ".join(f"{p} {info[p]['version']}" for p in packages)
        out += [rule, f"Notice of {names}\n", f"(the package's {path.replace(os.sep, '/')})\n", rule, "\n", text]
        out.append("" if text.endswith("\n") else "\n")
        out.append("\n")
    texts = {path: p for path, p in owners(licences).items()}
    for path in sorted(licences):
        if not os.path.isfile(path):
            fail(f"{path}, which a copyright file refers to, is missing")
        source = texts.get(path, "")
        if source:
            source = f", from {source} {package_info({source})[source]['version']}"
        out += [rule, f"Licence text {os.path.basename(path)} ({path}{source})\n", rule, "\n",
                open(path, encoding="utf-8").read(), "\n"]
    write(args.output, "".join(out))


def program_version(path):
    rc = run(os.environ.get("WINDRES", "x86_64-w64-mingw32-windres"), "-J", "coff", "-O", "rc", "-i", path)
    match = re.search(r"^ *FILEVERSION +(\d+), *(\d+), *(\d+), *(\d+)", rc, re.M)
    if not match:
        fail(f"{path} has no version resource")
    return ".".join(match.groups())


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as data:
        for block in iter(lambda: data.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def purl(package, info, distro):
    version = info["version"].replace("+", "%2B").replace("~", "%7E").replace(":", "%3A")
    return f"pkg:deb/debian/{package}@{version}?arch={info['arch']}&distro=debian-{distro}"


def toolchain(build):
    """The compilers and tools the build folder was configured with."""
    tools = set()
    for cache in glob.glob(os.path.join(build, "CMakeFiles", "*", "CMake*Compiler.cmake")):
        for line in open(cache, encoding="utf-8"):
            match = re.match(r'set\(CMAKE_(C|CXX|RC)_COMPILER "(/[^"]+)"\)', line)
            if match:
                tools.add(match.group(2))
    for line in open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8"):
        match = re.match(r"CMAKE_(LINKER|OBJCOPY|STRIP|AR):FILEPATH=(/\S+)$", line.strip())
        if match:
            tools.add(match.group(2))
    if not tools:
        fail(f"{build} names no compiler")
    package_of = owners({os.path.realpath(t) for t in tools})
    missing = {os.path.realpath(t) for t in tools} - set(package_of)
    if missing:
        fail("no package owns " + ", ".join(sorted(missing)))
    return sorted(set(package_of.values()))


def sbom(args):
    found, info = components_of(args.programs)
    tools = toolchain(args.build)
    tool_info = package_info(set(tools))
    distro = re.search(r'^VERSION_ID="?([^"\n]+)', open("/etc/os-release").read(), re.M).group(1)
    components, dependencies = [], []
    libraries = by_component(found)
    refs = {}
    for name, (_, packages) in libraries.items():
        c = component(name)
        for package in packages:
            ref = f"component:{name}" + (f":{package}" if len(packages) > 1 else "")
            refs.setdefault(name, []).append(ref)
            components.append({
                "type": "library", "bom-ref": ref, "name": name, "version": info[package]["version"],
                "description": c.description, "licenses": [{"expression": c.licence}],
                "purl": purl(package, info[package], distro),
                "properties": [{"name": "debian:package", "value": package},
                               {"name": "debian:source",
                                "value": f"{info[package]['source']} {info[package]['source_version']}"}]})
    programs = []
    for program in args.programs:
        name = os.path.basename(program)
        shipped = os.path.join(args.shipped, name)
        producers = sorted({s for s in run("strings", "-a", program + ".debug").splitlines()
                            if re.match(r"GNU C(\+\+)?\d* \d", s)})
        ref = f"program:{name}"
        programs.append(ref)
        components.append({"type": "application", "bom-ref": ref, "name": name, "version": program_version(shipped),
                           "hashes": [{"alg": "SHA-256", "content": sha256(shipped)}],
                           "properties": [{"name": "compiler", "value": p} for p in producers]})
        dependencies.append({"ref": ref, "dependsOn": sorted(r for c in found[name] for r in refs[c])})
    for refs_of in refs.values():
        dependencies += [{"ref": r, "dependsOn": []} for r in refs_of]
    dependencies.append({"ref": "product", "dependsOn": programs})
    tool_components = [{"type": "application", "bom-ref": f"tool:{t}", "name": t, "version": tool_info[t]["version"],
                        "purl": purl(t, tool_info[t], distro)} for t in tools]
    workflows = [{"bom-ref": f"build:{os.path.basename(p)}", "uid": f"build:{os.path.basename(p)}",
                  "name": f"build {os.path.basename(p)}", "taskTypes": ["build"],
                  "resourceReferences": [{"ref": f"tool:{t}"} for t in tools],
                  "outputs": [{"type": "artifact", "resource": {"ref": f"program:{os.path.basename(p)}"}}]}
                 for p in args.programs]
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))
    bom = {
        "$schema": "http://cyclonedx.org/schema/bom-1.5.schema.json",
        "bomFormat": "CycloneDX", "specVersion": "1.5", "version": 1,
        "metadata": {
            "timestamp": datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
            "component": {"type": "application", "bom-ref": "product", "name": args.product, "version": args.version,
                          "supplier": {"name": "Zerbaloc"}},
        },
        "components": components,
        "dependencies": dependencies,
        "formulation": [{"bom-ref": "formula:build", "components": tool_components, "workflows": workflows}],
    }
    content = json.dumps(bom, sort_keys=True).encode()
    bom["serialNumber"] = "urn:uuid:" + str(uuid.uuid5(uuid.UUID("5d0c7b3e-2a41-4f86-9e1b-c8a47f3d6e20"),
                                                       hashlib.sha256(content).hexdigest()))
    write(args.output, json.dumps(bom, indent=2, sort_keys=True) + "\n")


def list_components(args):
    found, info = components_of(args.programs)
    for program in sorted(found):
        for name, packages in sorted(found[program].items()):
            for package in sorted(packages):
                print(f"{program}\t{name}\t{package}\t{info[package]['version']}\t{component(name).licence}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    n = commands.add_parser("notices")
    n.add_argument("--product", required=True)
    n.add_argument("--output", required=True)
    n.set_defaults(run=notices)
    s = commands.add_parser("sbom")
    for option in ("--product", "--version", "--build", "--shipped", "--output"):
        s.add_argument(option, required=True)
    s.set_defaults(run=sbom)
    c = commands.add_parser("components")
    c.set_defaults(run=list_components)
    for p in (n, s, c):
        p.add_argument("programs", nargs="+")
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
