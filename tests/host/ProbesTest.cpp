/*
 * Checks how the host derives its pipe name, reads version texts, identifies the calling browser
 * and decides whether the process at the other end of a pipe is the expected one. Rules over plain
 * values are tested with made-up names, command lines and user SIDs; the rest asks Windows about
 * the test process itself, its files and a pipe it opens to itself. User name sources are passed
 * in as functions, so a failing one can be played without touching the machine. The tests need
 * Zerbaloc.exe beside the test executable, with the version they expect, and an ordinary user
 * account.
 */
#include "host/Probes.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <string>

#include "rtl/Handles.h"

namespace {

TEST(Probes, PipeNameFromUserName) {
  EXPECT_EQ(PipeNameFromUserName(L"CORP\\jdoe"), L"CORP.jdoe.zb19");
  EXPECT_EQ(PipeNameFromUserName(L"WS01\\anna"), L"WS01.anna.zb19");
  // Every backslash is replaced, not just the first, since a pipe name must not contain one after
  // its prefix.
  EXPECT_EQ(PipeNameFromUserName(L"a\\b\\c"), L"a.b.c.zb19");
}

TEST(Probes, BuildPipeNameFallsBackToComputerAndAccount) {
  const auto fails = [](std::wstring&) { return false; };
  const auto corp = [](std::wstring& name) {
    name = L"CORP\\jdoe";
    return true;
  };
  const auto local = [](std::wstring& name) {
    name = L"WS01\\anna";
    return true;
  };
  // The first source wins when it succeeds, even though the second would give a different name.
  EXPECT_EQ(BuildPipeName({corp, local}), L"CORP.jdoe.zb19");
  EXPECT_EQ(BuildPipeName({fails, local}), L"WS01.anna.zb19");
  EXPECT_EQ(BuildPipeName({fails, fails}), L"") << "no user name: the pipe name's validation refuses it";
  // Fills in the name and still reports failure, so a fallback that looked at the text instead of
  // the result would take "garbage".
  const auto partial = [](std::wstring& name) {
    name = L"garbage";
    return false;
  };
  EXPECT_EQ(BuildPipeName({partial, local}), L"WS01.anna.zb19") << "a failed call's output is not used";
}

TEST(Probes, BothUserNameSourcesAgreeOnThisMachine) {
  const TUserNameSource system = TUserNameSource::System();
  std::wstring sam, fallback;
  ASSERT_TRUE(system.SamCompatible(sam));
  ASSERT_TRUE(system.ComputerAndAccount(fallback));
  // Same form and the same account; the first part may differ (a domain
  // account names its domain, the fallback always the computer).
  const auto account = [](const std::wstring& name) {
    EXPECT_EQ(std::count(name.begin(), name.end(), L'\\'), 1) << "one separator";
    return name.substr(name.find(L'\\') + 1);
  };
  // Only the account part is compared, ignoring case, because the two sources need not spell it
  // alike.
  EXPECT_EQ(_wcsicmp(account(sam).c_str(), account(fallback).c_str()), 0);
  const std::wstring pipeName = BuildPipeName();
  // With the system's own sources, the name comes from the SAM-compatible one as long as that call
  // succeeds.
  EXPECT_EQ(pipeName, PipeNameFromUserName(sam));
  EXPECT_EQ(pipeName.find(L'\\'), std::wstring::npos);
}

std::wstring OwnPath() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring(path, length);
}

// Keeps the trailing backslash, so a file name can be appended directly.
std::wstring BinDirectory() {
  std::wstring path = OwnPath();
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

bool LooksLikeVersion(const std::wstring& text) {
  int dots = 0;
  for (wchar_t c : text) {
    if (c == L'.') {
      ++dots;
    } else if (c < L'0' || c > L'9') {
      return false;
    }
  }
  return dots == 2;
}

TEST(Probes, FileVersionText) {
  EXPECT_EQ(GetFileVersionText(BinDirectory() + L"Zerbaloc.exe"), L"17.0.3");
  // The test executable's own version resource is the sample here, so changing its file version
  // means changing this line too.
  EXPECT_EQ(GetFileVersionText(OwnPath()), L"1.2.0") << "file version, not product version";
  EXPECT_EQ(HostDirectoryFile(L"Zerbaloc.exe"), BinDirectory() + L"Zerbaloc.exe");
  EXPECT_EQ(GetAppVersionString(), L"17.0.3");

  wchar_t temp[MAX_PATH + 1];
  ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
  const std::wstring noRecord =
      std::wstring(temp) + L"zb-no-version-" + std::to_wstring(GetCurrentProcessId()) + L".exe";
  // A file that exists but carries no version resource fails differently from one that is missing;
  // both kinds go through the loop below.
  HANDLE file = CreateFileW(noRecord.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(file, "not a program", 13, &written, nullptr);
  // The file was opened without sharing, so it must be closed before anything else can open it to
  // look for a version.
  CloseHandle(file);

  for (const std::wstring& path : {BinDirectory() + L"NoSuchFile.exe", noRecord}) {
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    const std::wstring text = GetFileVersionText(path);
    EXPECT_FALSE(LooksLikeVersion(text));
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // the prefix.
    EXPECT_EQ(text.rfind(L"Cannot read the version of " + path + L": ", 0), 0u);
    // The fixed wording is 29 characters, 27 before the path and the colon and space after it, so
    // anything longer includes at least one character of the reason.
    EXPECT_GT(text.size(), path.size() + 29) << "the reason follows";
  }
  DeleteFileW(noRecord.c_str());
}

TEST(Probes, IdentifyBrowser) {
  struct TCase {
    const char* what;
    std::wstring commandLine;
    std::wstring browser;
  };
  // An identifier counts wherever it occurs, even inside a directory name with another letter
  // attached, but its letter case must match. When the Chrome identifier shares the line with
  // another, the other one wins; no row puts Edge and Firefox together.
  const TCase cases[] = {
      {"Chrome origin", L"\"C:\\zb\\zbMessagingHost.exe\" chrome-extension://kdmbpfhlaneogcjibjogmaekflpnhdci/",
       L"Google Chrome"},
      {"Edge origin", L"host.exe chrome-extension://hnacfjolbekmgdpiphcnmfaoldkbgjei/ --parent-window=0",
       L"Microsoft Edge"},
      {"Firefox add-on id", L"host.exe C:\\zb\\manifest.json 5c1e9a37-8b2d-4f60-a914-7d3b0e62c8f5", L"Mozilla Firefox"},
      {"Edge wins over Chrome", L"host.exe kdmbpfhlaneogcjibjogmaekflpnhdci hnacfjolbekmgdpiphcnmfaoldkbgjei",
       L"Microsoft Edge"},
      {"Firefox wins over Chrome", L"kdmbpfhlaneogcjibjogmaekflpnhdci 5c1e9a37-8b2d-4f60-a914-7d3b0e62c8f5",
       L"Mozilla Firefox"},
      {"anywhere in the line", L"C:\\hnacfjolbekmgdpiphcnmfaoldkbgjeiX\\host.exe", L"Microsoft Edge"},
      {"other letter case", L"host.exe chrome-extension://KDMBPFHLANEOGCJIBJOGMAEKFLPNHDCI/", L"Unknown"},
      {"other extension", L"host.exe chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh/", L"Unknown"},
      {"no arguments", L"host.exe", L"Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IdentifyBrowser(c.commandLine), c.browser);
    // The identifier that named the browser, for the diagnostic log.
    const TCaller caller = IdentifyCaller(c.commandLine);
    EXPECT_EQ(caller.Browser, c.browser);
    // The identifier is empty exactly when the browser is unknown, so either one can be used to
    // tell whether the caller was recognised.
    EXPECT_EQ(caller.ExtensionId.empty(), c.browser == kUnknownBrowser);
    if (!caller.ExtensionId.empty()) {
      // What is reported is a piece of the command line itself, in the same spelling.
      EXPECT_NE(c.commandLine.find(caller.ExtensionId), std::wstring::npos);
    }
  }
}

// The test serves a pipe itself and is its client too: either end is this
// executable, whose path the checks are given in several spellings.
TEST(Probes, BothEndsOfAPipeAreComparedByPathIgnoringCase) {
  // The process id keeps test programs running at the same time from meeting on one pipe name.
  const std::wstring name = L"\\\\.\\pipe\\zb-probe-test-" + std::to_wstring(GetCurrentProcessId());
  TUniqueFileHandle server(
      CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_WAIT, 1, 0, 0, 0, nullptr));
  ASSERT_TRUE(server.Valid());
  // The server end must exist before this open, which also connects the two ends. Both now belong
  // to this process, so its id and path are the right answer from either side.
  TUniqueFileHandle client(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OVERLAPPED, nullptr));
  ASSERT_TRUE(client.Valid());
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  const std::wstring self(path, length);
  std::wstring upper = self, lower = self;
  for (wchar_t& c : upper) c = static_cast<wchar_t>(towupper(c));
  for (wchar_t& c : lower) c = static_cast<wchar_t>(towlower(c));
  const std::wstring other = self.substr(0, self.find_last_of(L'\\') + 1) + L"Zerbaloc.exe";
  struct TCase {
    const char* what;
    std::wstring expected;
    bool accepted;
  };
  // The rows one character longer and shorter rule out a comparison that stops at the end of the
  // shorter path, and the empty path must not match everything.
  const TCase cases[] = {
      {"the same path", self, true},
      {"upper case", upper, true},
      {"lower case", lower, true},
      {"another file in the same directory", other, false},
      {"one character more", self + L"x", false},
      {"one character less", self.substr(0, self.size() - 1), false},
      {"empty", L"", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PipeServedBy(client.Get(), c.expected), c.accepted) << "the server";
    EXPECT_EQ(PipeClientIs(server.Get(), c.expected), c.accepted) << "the client";
    // And why: the server found, and what it was held against.
    const TServerCheck check = CheckPipeServer(client.Get(), c.expected);
    // A mismatch is a verdict, not an error: the process was found, so its id and path are filled
    // in and Error stays at success even when the path is refused.
    EXPECT_EQ(check.Verdict, c.accepted ? TServerVerdict::Trusted : TServerVerdict::OtherImage);
    EXPECT_EQ(check.ProcessId, GetCurrentProcessId());
    EXPECT_EQ(check.ImagePath, self);
    EXPECT_EQ(check.Error, static_cast<DWORD>(ERROR_SUCCESS));
  }
  EXPECT_FALSE(PipeServedBy(INVALID_HANDLE_VALUE, self)) << "no pipe, no server";
  EXPECT_FALSE(PipeClientIs(INVALID_HANDLE_VALUE, self)) << "no pipe, no client";
  const TServerCheck none = CheckPipeServer(INVALID_HANDLE_VALUE, self);
  // With no process found the verdict is Unidentified rather than OtherImage, the id stays 0 and
  // Error says why, so a failed lookup can be told from a wrong program.
  EXPECT_EQ(none.Verdict, TServerVerdict::Unidentified);
  EXPECT_EQ(none.ProcessId, 0u);
  EXPECT_NE(none.Error, static_cast<DWORD>(ERROR_SUCCESS)) << "the system's reason is kept";
}

// The server's user decides as much as its executable: another user's copy
// of the same application must not serve our pipe.
TEST(Probes, IsTrustedServerWantsTheExecutableAndOurOwnUser) {
  std::vector<uint8_t> self;
  ASSERT_TRUE(CurrentUserSid(self));
  // Allocated at the largest size a SID can have, then cut to the size the call reports. Left at
  // full length, the trailing bytes would be compared as part of the SID.
  std::vector<uint8_t> system(SECURITY_MAX_SID_SIZE);
  DWORD systemSize = static_cast<DWORD>(system.size());
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system.data(), &systemSize));
  system.resize(systemSize);
  // Under the LocalSystem account both SIDs would be equal, and the row for another user would
  // wrongly expect a refusal.
  ASSERT_NE(system, self) << "the tests run as an ordinary user";
  const std::wstring app = L"C:\\Programs\\Zerbaloc\\Zerbaloc.exe";
  struct TCase {
    const char* what;
    std::wstring image;
    std::vector<uint8_t> sid;
    bool trusted;
  };
  // Neither path has to exist, since the identity is handed over as plain data. The shortened SID
  // matches ours in every byte it has, so the lengths must be compared as well, and the right file
  // name in another directory is not enough.
  const TCase cases[] = {
      {"our application, our user", app, self, true},
      {"other letter case, our user", L"c:\\PROGRAMS\\zerbaloc\\ZERBALOC.EXE", self, true},
      {"our application, another user", app, system, false},
      {"our application, no user known", app, {}, false},
      {"our application, a user cut short", app, std::vector<uint8_t>(self.begin(), self.end() - 1), false},
      {"another executable, our user", L"C:\\Other\\Zerbaloc.exe", self, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsTrustedServer(TProcessIdentity{c.image, c.sid}, app, self), c.trusted);
  }
  // An unknown user on our side must refuse too, even when the server's executable and SID are
  // both known.
  EXPECT_FALSE(IsTrustedServer(TProcessIdentity{app, self}, app, {})) << "our own user unknown";
}

TEST(Probes, QueryProcessIdentity) {
  TProcessIdentity identity;
  ASSERT_TRUE(QueryProcessIdentity(GetCurrentProcessId(), identity));
  // The path must come back in the same form as ModuleFileName gives it; this comparison does not
  // ignore case.
  EXPECT_EQ(identity.ImagePath, ModuleFileName());
  std::vector<uint8_t> self;
  ASSERT_TRUE(CurrentUserSid(self));
  EXPECT_EQ(identity.UserSid, self);
  // Process ids are multiples of four and never this large: nothing to open.
  EXPECT_FALSE(QueryProcessIdentity(0x7FFFFFFC, identity)) << "a process that cannot be opened";
}

}  // namespace
