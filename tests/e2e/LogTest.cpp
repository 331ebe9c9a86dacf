// The host's diagnostic log end to end: the real host with the log turned
// on, the real Zerbaloc.exe, real pipes; what the lines say, what they never
// hold, and that the log changes nothing the browser sees.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/KeyHash.h"
#include "host/DiagLog.h"
#include "peer/PeerControl.h"
#include "rtl/Encoding.h"
#include "rtl/Handles.h"
#include "tests/e2e/E2E.h"
#include "tests/e2e/PeerPipe.h"
#include "tests/support/LogLines.h"
#include "tests/support/Patterns.h"
#include "tools/Peers.h"

namespace {

using namespace std::chrono_literals;

const std::string kGetVersion = R"({"cmd":"getVersion"})";
const std::string kVersionReply = R"({"cmd":"getVersion","version":"17.0.3"})";
constexpr uint32_t kMaxMessageSize = 1048576;

using testing_support::Like;
using testing_support::TLogLine;

std::vector<TLogLine> ReadLogLines(const std::wstring& path) {
  std::vector<TLogLine> lines;
  std::string fault;
  EXPECT_TRUE(testing_support::ParseLogLines(testing_support::ReadFileBytes(path), lines, fault))
      << "not a whole line: " << fault;
  return lines;
}

// The events of the log's one host against their patterns, in order.
void ExpectEvents(const std::vector<TLogLine>& lines, const std::vector<std::string>& patterns) {
  std::string shown;
  for (const TLogLine& line : lines) shown += "\n  " + line.Event;
  ASSERT_EQ(lines.size(), patterns.size()) << shown;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].Pid, lines[0].Pid) << "one host";
    EXPECT_TRUE(Like(lines[i].Event, patterns[i])) << patterns[i] << shown;
  }
}

std::string Narrow(const std::wstring& text) { return WideToUtf8(text); }

class HostLog : public ::testing::Test {
 protected:
  void TearDown() override {
    FHosts.clear();
    FPeer.reset();
  }

  std::wstring LogPath() const { return FAppData.Path() + kLogFolder + kLogFileName; }

  // The environment of a host whose log, if on, goes to the test's own
  // folder; `log` is the value of ZB_HOST_LOG, which is left unset when
  // empty.
  TEnvironmentChanges Environment(const std::wstring& log = L"1") const {
    TEnvironmentChanges environment{
        {L"LOCALAPPDATA", FAppData.Path()}, {L"TMP", FTemp.Path()}, {L"TEMP", FTemp.Path()}};
    if (!log.empty()) environment.emplace_back(kLogVariable, log);
    return environment;
  }

  // A host as Chrome starts it: through cmd.exe, from two named pipes, in
  // its own folder.
  TNMClient& StartHost(const std::wstring& commandLine = HostCommandLine(),
                       const TEnvironmentChanges& environment = {}) {
    FHosts.push_back(std::make_unique<TNMClient>(THostStart{commandLine + L" --parent-window=0",
                                                            environment.empty() ? Environment() : environment, nullptr,
                                                            HostDirectoryFile(L""), TStartStyle::CommandProcessor}));
    return *FHosts.back();
  }

  TPeerProcess& StartPeer(const std::wstring& behaviour = L"",
                          const std::wstring& executable = HostDirectoryFile(L"Zerbaloc.exe")) {
    FPeer = std::make_unique<TPeerProcess>(
        executable, TEnvironmentChanges{{kPeerBehaviourVariable, behaviour}, {kPeerIdleVariable, L"120000"}});
    EXPECT_TRUE(FPeer->WaitStarted()) << "Zerbaloc.exe does not serve its pipe";
    return *FPeer;
  }

  static std::string NextFrame(TNMClient& host, std::chrono::milliseconds timeout = 30s) {
    std::string frame;
    EXPECT_EQ(host.ReadFrame(frame, timeout), TReadResult::Frame) << WhatItsProcessesDo(host);
    return frame;
  }

  // The browser closes the connection and the host ends: its log is whole.
  static void EndHost(TNMClient& host) {
    host.CloseInput();
    DWORD exitCode = 1;
    ASSERT_TRUE(host.WaitForExit(30s, exitCode)) << "the host did not end in time" << WhatItsProcessesDo(host);
    EXPECT_EQ(exitCode, 0u);
  }

  // How the log starts for a host that recognised Chrome.
  static std::string StartEvent() {
    return "start: host 1.#.#, Zerbaloc.exe 17.0.3, pipe \\\\.\\pipe\\" + Narrow(UserPipeName()) +
           ", caller Google Chrome (extension kdmbpfhlaneogcjibjogmaekflpnhdci)";
  }
  static constexpr const char* kBrowserClosed = "end: the browser closed the input, error # (*)";

  TTempDirectory FAppData;
  TTempDirectory FTemp;
  std::unique_ptr<TPeerProcess> FPeer;
  std::vector<std::unique_ptr<TNMClient>> FHosts;
};

TEST_F(HostLog, ASessionFromStartToEnd) {
  TNamedSemaphore signal;
  StartPeer(L"close-after=1;signal=" + signal.Name());
  TNMClient& host = StartHost();
  ASSERT_TRUE(host.SendFrame(kGetVersion));
  EXPECT_EQ(NextFrame(host), kVersionReply);
  ASSERT_TRUE(host.SendFrame("relayed"));
  EXPECT_EQ(NextFrame(host), PeerEcho("relayed", 1, 1));
  // Signalled once the reply was read, and once more when it has closed.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(signal.Wait(30s)) << "the application never closed the connection";
  ASSERT_TRUE(host.WriteRaw(TNMClient::LengthPrefix(kMaxMessageSize + 1) + std::string(kMaxMessageSize + 1, 'x')));
  ASSERT_TRUE(host.SendFrame("again"));
  EXPECT_EQ(NextFrame(host), PeerEcho("again", 2, 1));
  EndHost(host);
  const std::string connected = "connected to " + Narrow(HostDirectoryFile(L"Zerbaloc.exe")) + " (pid #)";
  const auto reply = [](const std::string& request, unsigned connection) {
    return "message " + std::to_string(request.size()) + " B: relayed, reply of " +
           std::to_string(PeerEcho(request, connection, 1).size()) + " B after # ms";
  };
  std::vector<TLogLine> lines = ReadLogLines(LogPath());
  // The application closes each connection right after its reply: the host
  // hears of it during that message's wait, or when it relays the next one,
  // or (the last connection) perhaps not before it ends.
  const auto closed = [](const TLogLine& line) { return line.Event == "connection to Zerbaloc.exe ended"; };
  const auto connection = [&](int n) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const TLogLine& line) { return Like(line.Event, "connected to *") && --n == 0; });
  };
  const auto second = connection(2);
  ASSERT_NE(second, lines.end()) << "the host connected again";
  EXPECT_EQ(std::count_if(connection(1), second, closed), 1);
  EXPECT_LE(std::count_if(second, lines.end(), closed), 1);
  lines.erase(std::remove_if(lines.begin(), lines.end(), closed), lines.end());
  ExpectEvents(lines, {StartEvent(), "message 20 B: getVersion, answered", connected, reply("relayed", 1),
                       "message 1048577 B: skipped, longer than the limit of 1048576 B", connected, reply("again", 2),
                       kBrowserClosed, "exit code 0"});
}

// Why a message did not reach the application, said where it happened.
TEST_F(HostLog, WhyAMessageWasNotRelayed) {
  TTempDirectory elsewhere;
  const std::wstring copy = elsewhere.Path() + L"Zerbaloc.exe";
  ASSERT_TRUE(CopyFileW(HostDirectoryFile(L"Zerbaloc.exe").c_str(), copy.c_str(), TRUE));
  struct TCase {
    const char* what;
    std::wstring peer;  // the executable serving the pipe; none when empty
    std::wstring origin;
    std::vector<std::string> events;
  };
  const TCase cases[] = {
      {"the application is not running",
       L"",
       kChromeOrigin,
       {StartEvent(), "connect failed: error 2 (*): no pipe, Zerbaloc.exe is not running",
        "message 1 B: not relayed, Zerbaloc.exe is not running"}},
      {"a server from another folder",
       copy,
       kChromeOrigin,
       {StartEvent(),
        "server refused: pid # runs " + Narrow(copy) + ", expected " + Narrow(HostDirectoryFile(L"Zerbaloc.exe")),
        "message 1 B: not relayed, the pipe's server was refused"}},
      // Its origin, nothing else of its command line: that may hold anything.
      {"an unknown caller",
       HostDirectoryFile(L"Zerbaloc.exe"),
       L"chrome-extension://someone-else/ \"C:\\Users\\Me\\Documents\\My passwords.txt\"",
       {"start: host 1.#.#, Zerbaloc.exe 17.0.3, pipe *, caller unknown: chrome-extension://someone-else/ is not a "
        "Zerbaloc extension; only getVersion and ShowZB are served, nothing is relayed",
        "message 1 B: not relayed, the caller is unknown"}},
      {"an unknown caller without an origin",
       HostDirectoryFile(L"Zerbaloc.exe"),
       L"C:\\Users\\Me\\Documents\\passwords.txt",
       {"start: host 1.#.#, Zerbaloc.exe 17.0.3, pipe *, caller unknown: no extension origin or add-on ID on the "
        "command line; only getVersion and ShowZB are served, nothing is relayed",
        "message 1 B: not relayed, the caller is unknown"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    FPeer.reset();
    DeleteFileW(LogPath().c_str());  // one host per log
    if (c.peer.empty()) {
      ASSERT_FALSE(PipeExists(UserPipeName()));
    } else {
      StartPeer(L"", c.peer);
    }
    TNMClient& host = StartHost(HostCommandLine(HostDirectoryFile(L"zbMessagingHost.exe"), c.origin));
    ASSERT_TRUE(host.SendFrame("x"));
    ASSERT_TRUE(host.SendFrame(kGetVersion));
    EXPECT_EQ(NextFrame(host, 5s), kVersionReply);
    EndHost(host);
    std::vector<std::string> events = c.events;
    events.insert(events.end(), {"message 20 B: getVersion, answered", kBrowserClosed, "exit code 0"});
    ExpectEvents(ReadLogLines(LogPath()), events);
  }
}

// A reply longer than the browser takes is not written; the log says what
// became of it, with its size.
TEST_F(HostLog, AReplyTooLongForTheBrowserIsLoggedWithItsSize) {
  const std::string dropped = "1048577 B after # ms, wiped and dropped (longer than the browser's limit of 1048576 B)";
  struct TCase {
    const char* what;
    std::wstring behaviour;
    std::vector<std::string> events;  // after the start
    bool late;
  };
  const TCase cases[] = {
      {"in its wait",
       L"",
       {"connected to * (pid #)", "message 1 B: relayed, reply of " + dropped,
        "message 1 B: relayed, reply of " + dropped},
       false},
      {"after its wait",
       L";delay=11000;delay-requests=1",
       {"connected to * (pid #)", "message 1 B: relayed, no reply within the wait after 1#### ms",
        "late reply of 1048577 B, wiped and dropped (longer than the browser's limit of 1048576 B)",
        "message 1 B: relayed, reply of " + dropped},
       true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    FHosts.clear();
    FPeer.reset();
    DeleteFileW(LogPath().c_str());  // one host per log
    TNamedSemaphore signal;
    StartPeer(L"reply=" + std::to_wstring(kMaxMessageSize + 1) + c.behaviour + L";signal=" + signal.Name());
    TNMClient& host = StartHost();
    ASSERT_TRUE(host.SendFrame("x"));
    // The late reply is in the host's pipe before the next request goes out.
    if (c.late) {
      ASSERT_TRUE(signal.Wait(30s)) << "the late reply was never read";
    }
    ASSERT_TRUE(host.SendFrame("y"));
    ASSERT_TRUE(host.SendFrame(kGetVersion));
    EXPECT_EQ(NextFrame(host), kVersionReply) << "nothing before it";
    EndHost(host);
    std::vector<std::string> events = {StartEvent()};
    events.insert(events.end(), c.events.begin(), c.events.end());
    events.insert(events.end(), {"message 20 B: getVersion, answered", kBrowserClosed, "exit code 0"});
    ExpectEvents(ReadLogLines(LogPath()), events);
  }
}

// Any program of the user can take the log's lock. The host does not wait
// for it, and the lines it could not write then go out with the first one
// it can.
TEST_F(HostLog, ALockHeldByAnotherProgramCostsNoWaitAndNoLine) {
  TUniqueHandleNull lock(CreateMutexW(nullptr, TRUE, TLogFile::LockName(LogPath()).c_str()));
  ASSERT_TRUE(lock.Valid());
  struct TRelease {
    HANDLE Lock;
    ~TRelease() {
      if (Lock != nullptr) ReleaseMutex(Lock);
    }
  } release{lock.Get()};
  TNMClient& host = StartHost();
  constexpr int kHeld = 3;
  for (int i = 0; i < kHeld; ++i) {
    ASSERT_TRUE(host.SendFrame(kGetVersion));
    EXPECT_EQ(NextFrame(host), kVersionReply);
  }
  EXPECT_EQ(GetFileAttributesW(LogPath().c_str()), INVALID_FILE_ATTRIBUTES) << "written under a lock";
  ASSERT_TRUE(ReleaseMutex(release.Lock));
  release.Lock = nullptr;
  ASSERT_TRUE(host.SendFrame(kGetVersion));
  EXPECT_EQ(NextFrame(host), kVersionReply);
  EndHost(host);
  ExpectEvents(ReadLogLines(LogPath()), {StartEvent(), "message 20 B: getVersion, answered",
                                         "message 20 B: getVersion, answered", "message 20 B: getVersion, answered",
                                         "message 20 B: getVersion, answered", kBrowserClosed, "exit code 0"});
}

// A reply that misses its wait is logged as missing, then as delivered
// with the next message; the browser going away ends a wait.
TEST_F(HostLog, ASlowReplyAndABrowserThatGoesAway) {
  StartPeer(L"delay=11000;delay-requests=1");
  TNMClient& host = StartHost();
  ASSERT_TRUE(host.SendFrame("late"));
  ASSERT_TRUE(host.SendFrame("next"));
  EXPECT_EQ(NextFrame(host), PeerEcho("late", 1, 1));
  EXPECT_EQ(NextFrame(host), PeerEcho("next", 1, 2));
  EndHost(host);
  const std::string reply = std::to_string(PeerEcho("late", 1, 1).size());
  ExpectEvents(ReadLogLines(LogPath()),
               {StartEvent(), "connected to * (pid #)", "message 4 B: relayed, no reply within the wait after 1#### ms",
                "late reply of " + reply + " B delivered with this message",
                "message 4 B: relayed, reply of " + reply + " B after # ms", kBrowserClosed, "exit code 0"});

  ASSERT_TRUE(DeleteFileW(LogPath().c_str()));  // one host per log
  StartPeer(L"silent");
  TNMClient& gone = StartHost();
  ASSERT_TRUE(gone.SendFrame("unanswered"));
  EndHost(gone);
  ExpectEvents(ReadLogLines(LogPath()), {StartEvent(), "connected to * (pid #)",
                                         "message 10 B: relayed, the browser went away during the wait after # ms",
                                         kBrowserClosed, "exit code 0"});
}

// Two hosts write at once while the file fills up and is copied aside:
// every line whole, none lost, the file within its bound.
TEST_F(HostLog, TwoHostsAtOnceAcrossACopyAside) {
  // A log nearly full already.
  ASSERT_TRUE(CreateDirectoryW((FAppData.Path() + L"Zerbaloc").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((FAppData.Path() + L"Zerbaloc\\MessagingHost").c_str(), nullptr));
  {
    TLogFile filler({true, LogPath()});
    WIN32_FILE_ATTRIBUTE_DATA data{};
    while (!GetFileAttributesExW(LogPath().c_str(), GetFileExInfoStandard, &data) ||
           data.nFileSizeLow < TLogFile::kMaxFileSize - 8000) {
      filler.Write("filler " + std::string(1000, '.'));
    }
  }
  StartPeer();
  constexpr int kMessages = 150;
  std::string input;
  for (int i = 0; i < kMessages; ++i) input += TNMClient::Frame(i % 2 ? kGetVersion : "relayed");
  TNMClient& first = StartHost();
  TNMClient& second = StartHost();
  ASSERT_TRUE(first.WriteRaw(input));
  ASSERT_TRUE(second.WriteRaw(input));
  for (TNMClient* host : {&first, &second}) {
    for (int i = 0; i < kMessages; ++i) {
      std::string frame;
      ASSERT_EQ(host->ReadFrame(frame, 30s), TReadResult::Frame) << i;
    }
  }
  EndHost(first);
  EndHost(second);
  const std::wstring older = TLogFile::OlderPath(LogPath());
  ASSERT_NE(GetFileAttributesW(older.c_str()), INVALID_FILE_ATTRIBUTES) << "the log was never copied aside";
  EXPECT_LE(testing_support::ReadFileBytes(LogPath()).size(), TLogFile::kMaxFileSize);
  std::vector<TLogLine> lines = ReadLogLines(older);
  for (TLogLine& line : ReadLogLines(LogPath())) lines.push_back(std::move(line));
  // Each host's lines, told apart by their process ids.
  std::map<unsigned long, std::map<std::string, int>> kinds;
  for (const TLogLine& line : lines) {
    if (line.Pid != GetCurrentProcessId()) ++kinds[line.Pid][line.Event.substr(0, line.Event.find(" B: ") + 4)];
  }
  ASSERT_EQ(kinds.size(), 2u);
  for (auto& [pid, counts] : kinds) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(counts["message 20 B: "], kMessages / 2);
    EXPECT_EQ(counts["message 7 B: "], kMessages / 2);
  }
}

// Every kind of message, both ways, carries a canary: no byte of it, and
// nothing of the transport key, reaches the log.
TEST_F(HostLog, NoMessageContentReachesTheLog) {
  // Letters and two Cyrillic ones: the log, in this setting, is ASCII.
  const std::string canary = "Qx7canaryZ\xD0\x96\xD0\x96";
  TPeerLaunches launched;
  TEnvironmentChanges environment = launched.Environment(L"120000");
  // Zerbaloc.exe as ShowZB starts it; its first reply misses the wait.
  environment.emplace_back(kPeerBehaviourVariable, L"delay=11000;delay-requests=1");
  for (auto& variable : Environment()) environment.push_back(variable);
  TNMClient& host = StartHost(HostCommandLine(), environment);
  ASSERT_TRUE(host.SendFrame(R"({"cmd":"getVersion","c":")" + canary + R"("})"));
  EXPECT_NE(NextFrame(host).find("Qx7canaryZ\\u0416\\u0416"), std::string::npos) << "the reply carries it";
  ASSERT_TRUE(host.SendFrame(R"({"cmd":"ShowZB","c":")" + canary + R"("})"));
  ASSERT_TRUE(launched.Started().Wait(30s));
  const std::string relayed[] = {R"({"cmd":"getLogins","c":")" + canary + R"("})", canary, R"({"cmd":)" + canary};
  for (const std::string& message : relayed) ASSERT_TRUE(host.SendFrame(message));
  std::string oversized;
  while (oversized.size() <= kMaxMessageSize) oversized += canary;
  ASSERT_TRUE(host.SendFrame(oversized));
  // The last one is cut short by the end of the input.
  ASSERT_TRUE(host.WriteRaw(TNMClient::LengthPrefix(100) + canary));
  for (size_t i = 0; i < std::size(relayed); ++i) {
    EXPECT_EQ(NextFrame(host), PeerEcho(relayed[i], 1, static_cast<unsigned>(i + 1))) << i;
  }
  EndHost(host);
  EXPECT_TRUE(launched.StopAll());

  const std::string log = testing_support::ReadFileBytes(LogPath());
  ASSERT_NE(log.find("late reply of"), std::string::npos) << "every kind of reply came by: " << log;
  for (const unsigned char c : log) ASSERT_LT(c, 0x80) << log;
  for (size_t i = 0; i + 3 <= canary.size(); ++i) EXPECT_EQ(log.find(canary.substr(i, 3)), std::string::npos) << i;
  TKey256 key{};
  DeriveTransportKey(key.data(), 32, FromWide(UserPipeName()));
  static constexpr char kHex[] = "0123456789abcdef0123456789ABCDEF";
  for (size_t i = 0; i + 4 <= key.size(); ++i) {
    EXPECT_EQ(log.find(std::string(key.begin() + i, key.begin() + i + 4)), std::string::npos) << i;
    for (const size_t letters : {0, 16}) {
      std::string hex;
      for (size_t j = i; j < i + 4; ++j) {
        hex += kHex[letters + (key[j] >> 4)];
        hex += kHex[letters + (key[j] & 15)];
      }
      EXPECT_EQ(log.find(hex), std::string::npos) << i;
    }
  }
}

// Off unless the user turns it on (in the registry) or a run does (its
// environment), and a run's 0 wins over the user's 1.
TEST_F(HostLog, OffByDefaultOnForTheUserOrForOneRun) {
  struct TCase {
    const char* what;
    const wchar_t* variable;  // ZB_HOST_LOG; unset when empty
    DWORD registry;           // the Log value; none when ~0
    bool logged;
  };
  constexpr DWORD kNone = ~0u;
  const TCase cases[] = {
      {"by default", L"", kNone, false},
      {"for one run", L"1", kNone, true},
      {"for the user", L"", 1, true},
      {"the user's 0", L"", 0, false},
      {"a run's 0 over the user's 1", L"0", 1, false},
  };
  HKEY existing = nullptr;
  const bool keyExisted = RegOpenKeyExW(HKEY_CURRENT_USER, kLogKey, 0, KEY_READ, &existing) == ERROR_SUCCESS;
  if (keyExisted) RegCloseKey(existing);
  HKEY parent = nullptr;
  const bool parentExisted =
      RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Zerbaloc", 0, KEY_READ, &parent) == ERROR_SUCCESS;
  if (parentExisted) RegCloseKey(parent);
  ASSERT_NE(RegGetValueW(HKEY_CURRENT_USER, kLogKey, kLogValue, RRF_RT_ANY, nullptr, nullptr, nullptr), ERROR_SUCCESS)
      << "the user has the log set already";
  // Whatever happens, the user's registry is left as it was.
  struct TRestore {
    bool KeyExisted, ParentExisted;
    ~TRestore() {
      RegDeleteKeyValueW(HKEY_CURRENT_USER, kLogKey, kLogValue);
      if (!KeyExisted) RegDeleteKeyW(HKEY_CURRENT_USER, kLogKey);
      if (!ParentExisted) RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Zerbaloc");
    }
  } restore{keyExisted, parentExisted};

  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.registry == kNone) {
      RegDeleteKeyValueW(HKEY_CURRENT_USER, kLogKey, kLogValue);
    } else {
      ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kLogKey, kLogValue, REG_DWORD, &c.registry, sizeof(DWORD)),
                ERROR_SUCCESS);
    }
    TNMClient& host = StartHost(HostCommandLine(), Environment(c.variable));
    ASSERT_TRUE(host.SendFrame("relayed"));
    ASSERT_TRUE(host.SendFrame(kGetVersion));
    EXPECT_EQ(NextFrame(host), kVersionReply);
    EndHost(host);
    if (c.logged) {
      EXPECT_FALSE(ReadLogLines(LogPath()).empty());
      testing_support::RemoveDirectoryTree(FAppData.Path() + L"Zerbaloc\\");
    }
    EXPECT_EQ(testing_support::FilesIn(FAppData.Path(), L"*"), std::vector<std::wstring>{});
    EXPECT_EQ(GetFileAttributesW((FAppData.Path() + L"Zerbaloc").c_str()), INVALID_FILE_ATTRIBUTES)
        << "nothing made in the user's folder";
  }
}

// The browser sees the same bytes with the log off, on, and on where it
// cannot be written.
TEST_F(HostLog, TheLogChangesNothingTheBrowserSees) {
  StartPeer(L"reply=5");
  TTempDirectory blocked;
  const std::wstring notAFolder = blocked.Path() + L"file";
  ASSERT_TRUE(testing_support::WriteFileBytes(notAFolder, "x"));
  struct TCase {
    const char* what;
    std::wstring log;
    std::wstring appData;
  };
  const TCase cases[] = {
      {"off", L"", FAppData.Path()},
      {"on", L"1", FAppData.Path()},
      {"on, but where no folder can be made", L"1", notAFolder + L"\\"},
  };
  std::string input;
  for (const std::string& message : {kGetVersion, std::string("relayed"), std::string(R"({"cmd":"x"})")})
    input += TNMClient::Frame(message);
  input += TNMClient::LengthPrefix(kMaxMessageSize + 1) + std::string(kMaxMessageSize + 1, 'x') +
           TNMClient::Frame(kGetVersion);
  const std::string expected = TNMClient::Frame(kVersionReply) + TNMClient::Frame("abcde") + TNMClient::Frame("abcde") +
                               TNMClient::Frame(kVersionReply);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TEnvironmentChanges environment = Environment(c.log);
    environment[0].second = c.appData;
    TNMClient& host = StartHost(HostCommandLine(), environment);
    ASSERT_TRUE(host.WriteRaw(input));
    host.CloseInput();
    EXPECT_TRUE(host.WaitForEndOfOutput(30s));
    DWORD exitCode = 1;
    ASSERT_TRUE(host.WaitForExit(30s, exitCode));
    EXPECT_EQ(exitCode, 0u);
    EXPECT_EQ(host.Pending(), expected);
  }
  EXPECT_FALSE(ReadLogLines(LogPath()).empty()) << "the log was on in one of them";
}

}  // namespace
