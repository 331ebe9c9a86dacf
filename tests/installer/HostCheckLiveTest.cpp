// zbHostCheck --live: hosts registered for Chrome and Firefox in folders of
// the test's own, started as those browsers start them; the application's
// pipe looked at as the host would, and left to serve the next client.

#include <gtest/gtest.h>

#include <windows.h>
// after windows.h
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/Probes.h"
#include "peer/PeerControl.h"
#include "rtl/Encoding.h"
#include "rtl/Handles.h"
#include "rtl/Json.h"
#include "tests/installer/Installer.h"
#include "tests/support/Files.h"
#include "tests/support/Patterns.h"
#include "tools/HostCheckLive.h"
#include "tools/NMClient.h"
#include "tools/Peers.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Like;
using testing_support::ReadFileBytes;
using testing_support::TTempDirectory;
using testing_support::WriteFileBytes;

std::string Narrow(const std::wstring& text) { return WideToUtf8(text); }

// Processes running a program of that file name.
int RunningCopies(const wchar_t* name) {
  TUniqueFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return -1;
  int count = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.Get(), &entry); more; more = Process32NextW(snapshot.Get(), &entry)) {
    count += _wcsicmp(entry.szExeFile, name) == 0;
  }
  return count;
}

bool WaitForCopies(const wchar_t* name, int count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (RunningCopies(name) != count) {
    if (std::chrono::steady_clock::now() >= until) return false;
    Sleep(50);
  }
  return true;
}

// A host, its two manifests and Zerbaloc.exe in a folder of their own, as
// an installation lays them out; `host` is the program put there as the host.
class TFolder {
 public:
  explicit TFolder(const std::wstring& host = BuiltFile(L"zbMessagingHost.exe")) {
    const std::pair<std::wstring, std::wstring> files[] = {
        {host, L"zbMessagingHost.exe"},
        {BuiltFile(L"Zerbaloc.exe"), L"Zerbaloc.exe"},
        {BuiltFile(L"zbMessagingHost.chromium.json"), L"zbMessagingHost.chromium.json"},
        {BuiltFile(L"zbMessagingHost.firefox.json"), L"zbMessagingHost.firefox.json"},
    };
    for (const auto& [from, name] : files) EXPECT_TRUE(CopyFileW(from.c_str(), (Path() + name).c_str(), TRUE));
  }
  const std::wstring& Path() const { return FDirectory.Path(); }

 private:
  TTempDirectory FDirectory;
};

// The user's registration for one browser; removed, with every key it had
// to create, when this goes.
class TRegistration {
 public:
  TRegistration(const std::wstring& key, const std::wstring& manifest) {
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, key)) << "an earlier registration is in the way";
    for (size_t slash = key.find(L'\\'); slash != std::wstring::npos; slash = key.find(L'\\', slash + 1)) {
      if (!KeyExists(HKEY_CURRENT_USER, key.substr(0, slash))) FCreated.push_back(key.substr(0, slash));
    }
    FCreated.push_back(key);
    EXPECT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), nullptr, REG_SZ, manifest.c_str(),
                              static_cast<DWORD>((manifest.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  ~TRegistration() {
    for (auto key = FCreated.rbegin(); key != FCreated.rend(); ++key) RegDeleteKeyW(HKEY_CURRENT_USER, key->c_str());
  }
  TRegistration(const TRegistration&) = delete;
  TRegistration& operator=(const TRegistration&) = delete;

 private:
  std::vector<std::wstring> FCreated;
};

struct TLiveReport {
  long ExitCode = -1;
  std::string Chrome;   // what the live check says on Chrome's line
  std::string Edge;     // on Edge's
  std::string Firefox;  // and on Firefox's
};

// Run as a user runs it: not elevated (see below for an elevated run).
TLiveReport RunLiveCheck(bool elevated = false) {
  const std::wstring command = L"\"" + BuiltFile(L"zbHostCheck.exe") + L"\" --live";
  const TRun run = elevated ? RunProgram(command, 120000) : RunProgramAsUser(command, 120000);
  TLiveReport report;
  report.ExitCode = run.ExitCode;
  std::istringstream lines(run.Output);
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with('\r')) line.pop_back();
    const size_t live = line.find("; live: ");
    if (live == std::string::npos) continue;
    if (line.starts_with("Google Chrome")) report.Chrome = line.substr(live + 8);
    if (line.starts_with("Microsoft Edge")) report.Edge = line.substr(live + 8);
    if (line.starts_with("Mozilla Firefox")) report.Firefox = line.substr(live + 8);
  }
  return report;
}

class LiveCheck : public ::testing::Test {
 protected:
  // Chrome's and Firefox's keys name the manifests in their folders.
  void Register(const TFolder& chrome, const TFolder& firefox) {
    FChrome = std::make_unique<TRegistration>(Registrations()[0].Key, chrome.Path() + L"zbMessagingHost.chromium.json");
    FFirefox =
        std::make_unique<TRegistration>(Registrations()[3].Key, firefox.Path() + L"zbMessagingHost.firefox.json");
  }

  TPeerProcess& StartApplication(const std::wstring& executable) {
    FApplication = std::make_unique<TPeerProcess>(
        executable, TEnvironmentChanges{{kPeerBehaviourVariable, L"log=" + FPeerLog}, {kPeerIdleVariable, L"120000"}});
    EXPECT_TRUE(FApplication->WaitStarted()) << "Zerbaloc.exe does not serve its pipe";
    return *FApplication;
  }

  void TearDown() override {
    FApplication.reset();
    DeleteFileW(FPeerLog.c_str());
  }

  const std::string FPipe = "\\\\.\\pipe\\" + Narrow(BuildPipeName());
  const std::wstring FPeerLog = TemporaryFileName(L"zblivecheck");
  std::unique_ptr<TRegistration> FChrome, FEdge, FFirefox;
  std::unique_ptr<TPeerProcess> FApplication;
};

TEST_F(LiveCheck, AllWellAndTheApplicationServesTheNextClient) {
  TFolder folder;
  Register(folder, folder);
  // Edge as well: its pipes have names of their own. Its manifest lies in a
  // folder below and names the host by a path relative to itself, which the
  // host, finding itself, knows without the "..".
  const std::wstring below = folder.Path() + L"manifests\\";
  ASSERT_TRUE(CreateDirectoryW(below.c_str(), nullptr));
  std::string manifest = ReadFileBytes(folder.Path() + L"zbMessagingHost.chromium.json");
  const std::string path = R"("path": "zbMessagingHost.exe")";
  ASSERT_NE(manifest.find(path), std::string::npos);
  manifest.replace(manifest.find(path), path.size(), R"("path": "..\\zbMessagingHost.exe")");
  ASSERT_TRUE(WriteFileBytes(below + L"zbMessagingHost.chromium.json", manifest));
  FEdge = std::make_unique<TRegistration>(Registrations()[1].Key, below + L"zbMessagingHost.chromium.json");
  StartApplication(folder.Path() + L"Zerbaloc.exe");
  const TLiveReport report = RunLiveCheck();
  EXPECT_EQ(report.ExitCode, 0);
  // No policy chooses how the Chromium browsers start an .exe host, so the
  // check starts it both ways they may; Firefox starts it itself.
  const std::string host = Narrow(folder.Path()) + "zbMessagingHost.exe";
  const std::string answered = "the host answered getVersion in # ms (version 17.0.3)";
  const std::string accepted =
      Narrow(folder.Path()) + "Zerbaloc.exe (pid #) serves " + FPipe + " and would be accepted";
  const std::string bothWays = "through *cmd.exe, running " + host + ": " + answered + "; directly, running " + host +
                               ": " + answered + "; " + accepted;
  EXPECT_TRUE(Like(report.Chrome, bothWays)) << report.Chrome;
  EXPECT_TRUE(Like(report.Edge, bothWays)) << report.Edge;
  EXPECT_TRUE(Like(report.Firefox, "directly, running " + host + ": " + answered + "; " + accepted)) << report.Firefox;

  // The same for support tools.
  const TRun json = RunProgramAsUser(L"\"" + BuiltFile(L"zbHostCheck.exe") + L"\" --live --json", 120000);
  EXPECT_EQ(json.ExitCode, 0);
  TJSONObject document;
  ASSERT_GT(document.Parse(reinterpret_cast<const uint8_t*>(json.Output.data()), json.Output.size()), 0) << json.Output;
  // A member the output lacks fails the test with its name (EJSONException).
  const TJSONArray& browsers = document.FindValue(u"browsers")->AsArray();
  ASSERT_EQ(browsers.Count(), 7u) << json.Output;
  // Chrome, Edge, and Chromium, Brave and Vivaldi through Chrome's key;
  // Firefox last.
  for (const size_t i : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{6}}) {
    SCOPED_TRACE(i);
    const TJSONFound live = browsers.Items(i).FindValue(u"live");
    ASSERT_NE(live, nullptr) << json.Output;
    EXPECT_EQ(live.FindValue(u"host").FindValue(u"version")->AsString(), u"17.0.3");
    EXPECT_EQ(live.FindValue(u"application").FindValue(u"state")->AsString(), u"accepted");
    EXPECT_EQ(live.FindValue(u"ok")->Kind(), TJSONKind::True);
  }
  EXPECT_EQ(browsers.Items(5).FindValue(u"live"), nullptr) << "Opera's rules are not known: nothing to start";
  EXPECT_EQ(document.FindValue(u"ok")->Kind(), TJSONKind::True);

  // Run elevated, the check starts none of the hosts the user's keys lead
  // to (they would run with the administrator's rights) and says why.
  const TLiveReport elevated = RunLiveCheck(true);
  EXPECT_EQ(elevated.ExitCode, 1);
  for (const std::string& line : {elevated.Chrome, elevated.Edge, elevated.Firefox}) {
    EXPECT_TRUE(line.starts_with("not started: this check runs with administrator rights, and the host was found "
                                 "through the user's key HKCU\\"))
        << line;
  }

  // Each check opened the pipe once for the one folder every browser
  // reaches, read and wrote nothing; the application goes on serving the
  // next client, a host as Chrome starts it.
  {
    TNMClient host({L"\"" + folder.Path() + L"zbMessagingHost.exe\" chrome-extension://" +
                        std::wstring(kChromeExtensionId) + L"/ --parent-window=0",
                    {},
                    nullptr,
                    folder.Path(),
                    TStartStyle::CommandProcessor});
    ASSERT_TRUE(host.SendFrame("after the check"));
    std::string reply;
    ASSERT_EQ(host.ReadFrame(reply, 30s), TReadResult::Frame);
    EXPECT_EQ(reply, PeerEcho("after the check", 3, 1));
  }
  ASSERT_TRUE(FApplication->Stop());
  std::vector<std::string> log = ReadPeerLog(FPeerLog);
  std::sort(log.begin(), log.end());
  for (const char* line :
       {"end 1 0 0", "end 2 0 0", "request 3 1 15"}) {
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
  }
}

// Each browser's host started as that browser starts it: the Chromium
// family through the command processor from two named pipes (Edge's pipes
// are session-local and named for Edge), Firefox directly with the
// manifest's path and the add-on ID; all in the host's folder.
TEST(LiveCheckStart, AsEachBrowserStartsTheHost) {
  const std::wstring host = L"C:\\Zb\\zbMessagingHost.exe";
  const std::wstring manifests = L"C:\\Manifests\\";
  struct TCase {
    const char* what;
    std::wstring caller;
    std::wstring manifest;
    std::wstring commandLine;
    TStartStyle style;
    std::wstring prefix;  // for the command processor's pipes
    std::wstring folder;
  };
  const std::wstring chrome = L"chrome-extension://" + std::wstring(kChromeExtensionId) + L"/";
  const std::wstring edge = L"chrome-extension://" + std::wstring(kEdgeExtensionId) + L"/";
  const std::wstring firefox = L"{" + std::wstring(kFirefoxAddonId) + L"}";
  const TCase cases[] = {
      {"Chrome", chrome, manifests + L"zbMessagingHost.chromium.json",
       L"\"" + host + L"\" " + chrome + L" --parent-window=0", TStartStyle::CommandProcessor, L"chrome", L"C:\\Zb\\"},
      {"Edge", edge, manifests + L"zbMessagingHost.chromium.json", L"\"" + host + L"\" " + edge + L" --parent-window=0",
       TStartStyle::CommandProcessor, L"LOCAL\\edge", L"C:\\Zb\\"},
      {"Firefox", firefox, manifests + L"zbMessagingHost.firefox.json",
       L"\"" + host + L"\" \"" + manifests + L"zbMessagingHost.firefox.json\" " + firefox, TStartStyle::AnonymousPipes,
       L"", L"C:\\Zb\\"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TBrowserCheck check;
    check.State = TBrowserState::Works;
    check.Manifest = c.manifest;
    check.Host = host;
    check.Caller = c.caller;
    check.Chromium = c.style == TStartStyle::CommandProcessor;
    check.PipePrefix = c.prefix;
    check.Launch.Style = TLaunchStyle::CommandProcessor;
    const THostStart start = StartAsTheBrowserDoes(check);
    EXPECT_EQ(Narrow(start.CommandLine), Narrow(c.commandLine));
    EXPECT_EQ(start.Style, c.style);
    if (c.style == TStartStyle::CommandProcessor) {
      EXPECT_EQ(Narrow(start.PipePrefix), Narrow(c.prefix));
    }
    EXPECT_EQ(Narrow(start.CurrentDirectory), Narrow(c.folder));
    EXPECT_TRUE(start.Environment.empty()) << "the user's own environment";
  }
}

// A host that does not end when its input ends (a hung one, or the wrong
// program in the manifest) goes with the check that started it, although
// what the check started was the command processor.
TEST(LiveCheckStart, AHostThatOutlivesItsInputGoesWithTheCheck) {
  TTempDirectory folder;
  const wchar_t* const name = L"zbOutlivesItsInput.exe";
  ASSERT_TRUE(CopyFileW(BuiltFile(L"zbSilentHost.exe").c_str(), (folder.Path() + name).c_str(), TRUE));
  TBrowserCheck check;
  check.State = TBrowserState::Works;
  check.Manifest = folder.Path() + L"zbMessagingHost.chromium.json";
  check.Host = folder.Path() + name;
  check.Caller = L"chrome-extension://" + std::wstring(kChromeExtensionId) + L"/";
  check.Launch.Style = TLaunchStyle::CommandProcessor;
  THostStart start = StartAsTheBrowserDoes(check);
  start.Environment = {{L"ZB_SILENT_HOST_STAYS", L"1"}};
  {
    TNMClient host(start);
    ASSERT_TRUE(host.SendFrame(R"({"cmd":"getVersion"})"));
    // The command processor starts it after it opened the pipes.
    ASSERT_TRUE(WaitForCopies(name, 1));
  }
  EXPECT_TRUE(WaitForCopies(name, 0));
}

// Each fault on the line of the browser it affects, and exit code 1.
TEST_F(LiveCheck, WhatKeepsABrowserFromTheApplication) {
  TFolder folder;
  TFolder elsewhere;
  TFolder silent(BuiltFile(L"zbSilentHost.exe"));
  const std::string reached = "the host answered getVersion in # ms (version 17.0.3); ";
  struct TCase {
    const char* what;
    const TFolder* chrome;       // where Chrome's registration leads
    const TFolder* application;  // where the running Zerbaloc.exe is; none when null
    std::string chromeLine;
    std::string firefoxLine;
  };
  const std::string notRunning = "*" + reached + "Zerbaloc.exe is not running: no pipe " + FPipe;
  const std::string refused = "*" + reached + FPipe + " is served by " + Narrow(elsewhere.Path()) +
                              "Zerbaloc.exe (pid #), which the host refuses: it accepts only " + Narrow(folder.Path()) +
                              "Zerbaloc.exe";
  const TCase cases[] = {
      {"the application is not running", &folder, nullptr, notRunning, notRunning},
      {"a server from another folder", &folder, &elsewhere, refused, refused},
      {"a host that does not answer", &silent, &folder, "*: the host did not answer getVersion within 10 s; *",
       "*" + reached + "* would be accepted"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    FChrome.reset();
    FFirefox.reset();
    FApplication.reset();
    Register(*c.chrome, folder);
    if (c.application != nullptr) StartApplication(c.application->Path() + L"Zerbaloc.exe");
    const TLiveReport report = RunLiveCheck();
    EXPECT_EQ(report.ExitCode, 1);
    EXPECT_TRUE(Like(report.Chrome, c.chromeLine)) << report.Chrome;
    EXPECT_TRUE(Like(report.Firefox, c.firefoxLine)) << report.Firefox;
  }
}

}  // namespace
