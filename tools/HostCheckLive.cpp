/*
 * Starts the hosts that passed the registration check as their browsers would, asks them for their
 * version, and looks at who serves the application's pipe. CheckLive drives this: it first decides
 * whether an elevated run may start the host at all, then builds the start or starts, asks each
 * distinct one once, and looks at the application once per host folder. Its result runs parallel
 * to the registration checks, entry i belonging to check i. The text report, the JSON report and
 * the exit code rely on that, so they must get the same two vectors, unsorted and unfiltered.
 */
#include "tools/HostCheckLive.h"

#include <aclapi.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string_view>

#include "host/Extensions.h"
#include "pipes/PipeClient.h"
#include "rtl/Encoding.h"
#include "rtl/Exception.h"
#include "rtl/Json.h"
#include "rtl/SystemError.h"
#include "tools/NMClient.h"

namespace {

std::wstring FolderOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

std::wstring Wide(const std::string& utf8) { return Utf8ToWide(utf8); }

// What a host wrote instead of a frame, shown on one line and not without
// end (a host that cannot start writes its error as a line of text).
std::wstring Shown(const std::string& bytes) {
  // The limit counts bytes before conversion, not characters: of 250 bytes the first 200 are
  // converted, and the dots at the end tell that something was left out.
  constexpr size_t kMaxShown = 200;
  std::wstring text = Wide(bytes.substr(0, kMaxShown));
  // Line breaks and other control characters become blanks so the report keeps one line per
  // browser; trailing blanks then go, so "error\r\n" is shown as "error".
  for (wchar_t& c : text) {
    if (c < L' ') c = L' ';
  }
  while (!text.empty() && text.back() == L' ') text.pop_back();
  if (bytes.size() > kMaxShown) text += L"...";
  return text;
}

}  // namespace

namespace {

// The program cmd.exe runs for "/c <line>": the line's first word after cmd
// replaced every %NAME% of a variable that is set.
std::wstring ProgramAfterExpansion(const std::wstring& commandLine) {
  // 32768 characters exceed the longest command line Windows accepts for a new process. The call
  // returns the size it needs, so a failure (0) or a result too long for the buffer falls back to
  // the unexpanded line.
  std::vector<wchar_t> expanded(32768);
  const DWORD length = ExpandEnvironmentStringsW(commandLine.c_str(), expanded.data(), static_cast<DWORD>(expanded.size()));
  const std::wstring line = length == 0 || length > expanded.size() ? commandLine : std::wstring(expanded.data());
  // A quoted program ends at the next quote: with X set to zb, the line "C:\%X%\host.exe" origin
  // gives C:\zb\host.exe. If the closing quote is absent, the count is huge and substr takes the
  // rest of the line.
  if (!line.empty() && line.front() == L'"') return line.substr(1, line.find(L'"', 1) - 1);
  return line.substr(0, line.find(L' '));
}

}  // namespace

// Returns at least one run in either family. For Chromium, the two conditions on the launch style
// cannot both fail, and a style that is neither Direct nor CommandProcessor yields two runs,
// cmd.exe first. Callers that take front() rely on this.
std::vector<THostRun> StartsAsTheBrowserDoes(const TBrowserCheck& check) {
  std::vector<THostRun> runs;
  THostStart start;
  // Both families start the host in its own folder.
  start.CurrentDirectory = FolderOf(check.Host);
  if (check.Chromium) {
    // base::CommandLine quotes a program with a backslash in it; the origin
    // comes first, then the window dialogs may belong to.
    start.CommandLine = L"\"" + check.Host + L"\" " + check.Caller + L" --parent-window=0";
    // Part of the comparison CheckLive makes, so two Chromium browsers with the same command line
    // but different prefixes each get their own start.
    start.PipePrefix = check.PipePrefix.empty() ? L"chrome" : check.PipePrefix;
    // The shared fields of start must be complete here, because each run takes its own copy and
    // then sets only what differs: the style and the command processor.
    if (check.Launch.Style != TLaunchStyle::Direct) {
      THostRun run;
      run.Start = start;
      run.Start.Style = TStartStyle::CommandProcessor;
      run.Start.CommandProcessor = check.Launch.CommandProcessor;
      run.Style = L"through " + (check.Launch.CommandProcessor.empty() ? std::wstring(L"cmd.exe")
                                                                         : check.Launch.CommandProcessor);
      // What cmd.exe would really run can differ from check.Host when the path contains %NAME%, so
      // the report shows the expanded program here and the plain host path for direct starts.
      run.Program = ProgramAfterExpansion(start.CommandLine);
      runs.push_back(std::move(run));
    }
    if (check.Launch.Style != TLaunchStyle::CommandProcessor) {
      THostRun run;
      run.Start = start;
      run.Start.Style = TStartStyle::DirectNamedPipes;
      run.Style = L"directly";
      run.Program = check.Host;
      runs.push_back(std::move(run));
    }
  } else {
    // Firefox: directly, with the manifest's path and the add-on ID.
    start.CommandLine = L"\"" + check.Host + L"\" \"" + check.Manifest + L"\" " + check.Caller;
    // Start.Style is left at the default of THostStart; only the Chromium branch chooses named
    // pipes or cmd.exe.
    THostRun run;
    run.Start = start;
    run.Style = L"directly";
    run.Program = check.Host;
    runs.push_back(std::move(run));
  }
  return runs;
}

THostStart StartAsTheBrowserDoes(const TBrowserCheck& check) { return StartsAsTheBrowserDoes(check).front().Start; }

// Asks the process token whether it is elevated, which is not the same as belonging to an
// administrator: with UAC on, an administrator's ordinary processes run with a token that is not
// elevated.
bool RunningElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size) &&
                        elevation.TokenIsElevated != 0;
  CloseHandle(token);
  return elevated;
}

namespace {

// Who other than administrators and the system may change `path`: the name
// of an account or group its DACL lets write, or empty.
std::wstring WritableBy(const std::wstring& path, bool folder) {
  // dacl points into the memory of descriptor, so descriptor may be freed only after the last
  // entry has been looked at.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &descriptor) != ERROR_SUCCESS)
    return {};
  std::wstring who;
  // A missing DACL, unlike an empty one, grants everyone full access. The loop below is skipped in
  // that case, as there are no entries to read.
  if (dacl == nullptr) who = L"everyone (no access list)";
  // Rights that let their holder replace the content, directly or by first changing the access
  // list or the owner. For a folder that means adding or deleting entries, for a file writing its
  // data or deleting it.
  const DWORD writes = WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL |
                       (folder ? FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD : FILE_WRITE_DATA | DELETE);
  // Broad groups every user is in, and the user this check runs as.
  std::vector<BYTE> user(SECURITY_MAX_SID_SIZE * 2);
  // The current user counts as well as the broad groups: what the account may change without
  // elevation must not be run with it. userSid points into the buffer user, which therefore has to
  // outlive the loop.
  HANDLE token = nullptr;
  PSID userSid = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    DWORD size = 0;
    if (GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size))
      userSid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    CloseHandle(token);
  }
  const WELL_KNOWN_SID_TYPE broad[] = {WinWorldSid, WinAuthenticatedUserSid, WinBuiltinUsersSid, WinInteractiveSid};
  // Stops at the first entry that matches, since one name is enough for the refusal.
  for (DWORD i = 0; dacl != nullptr && who.empty() && i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header)) || header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    // An inherit-only entry applies to children of the folder and not to the folder itself, so it
    // says nothing about this path.
    if ((ace->Mask & writes) == 0 || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    PSID sid = const_cast<DWORD*>(&ace->SidStart);
    bool matches = userSid != nullptr && EqualSid(sid, userSid);
    for (const WELL_KNOWN_SID_TYPE type : broad) matches = matches || IsWellKnownSid(sid, type);
    if (!matches) continue;
    wchar_t name[256], domain[256];
    DWORD nameSize = 256, domainSize = 256;
    SID_NAME_USE use;
    // An account name that cannot be looked up still has to give a non-empty text, because the
    // caller takes empty to mean that nobody was found.
    who = LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use) ? std::wstring(name)
                                                                                       : L"a user";
  }
  LocalFree(descriptor);
  return who;
}

}  // namespace

// Returns why an elevated check must not start this host, or an empty string when it may. A host
// started from here would inherit the administrator rights, so neither its registration nor its
// file may be in the hands of an ordinary user.
std::wstring ElevatedRefusal(const TBrowserCheck& check, bool elevated) {
  if (!elevated) return {};
  const std::wstring because = L"not started: this check runs with administrator rights, and ";
  if (check.UserKey)
    return because + L"the host was found through the user's key " + check.Key +
           L", which the user can change; run the check without elevation";
  // The host file and every folder above it: whoever may replace one of
  // them chooses what would run.
  std::wstring path = check.Host;
  // Only the first path is a file; from the second round on the folder rights are tested.
  bool folder = false;
  while (!path.empty()) {
    const std::wstring who = WritableBy(path, folder);
    if (!who.empty())
      return because + path + L" can be changed by " + who + L"; run the check without elevation";
    const size_t slash = path.find_last_of(L'\\');
    // For C:\Apps\zb\host.exe the loop looks at the file, C:\Apps\zb and C:\Apps. The last
    // backslash is then at index 2, which ends the walk.
    if (slash == std::wstring::npos || slash < 3) break;
    path.resize(slash);
    folder = true;
  }
  return {};
}

namespace {

// A version as the host writes one: digits and dots. Anything else in its
// place is an error text, not a version.
bool LooksLikeAVersion(const std::wstring& text) {
  if (text.empty() || text.size() > 32) return false;
  for (const wchar_t c : text) {
    if (!((c >= L'0' && c <= L'9') || c == L'.')) return false;
  }
  return true;
}

// Runs one whole exchange with a fresh host and turns each outcome into an answer: either Answered
// with a version and a time, or a Problem text. An Exception from the client or the parser ends up
// as a Problem too, so one bad host does not stop the checks of the other browsers.
THostAnswer AskForTheVersion(const THostStart& start) {
  THostAnswer answer;
  // Taken before the client is created, so the reported time includes starting the host, and
  // cmd.exe where it is used, not only the reply.
  const auto started = std::chrono::steady_clock::now();
  try {
    TNMClient host(start);
    if (!host.SendFrame(R"({"cmd":"getVersion"})")) {
      answer.Problem = L"the host did not take the request: its input was closed";
      return answer;
    }
    std::string reply;
    switch (host.ReadFrame(reply, kLiveAnswerTimeout)) {
      case TReadResult::Frame: {
        answer.Milliseconds = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
        TJSONObject document;
        document.Parse(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
        const TJSONValue* version = document.FindValue(u"version").get();
        // A reply counts only if "version" is a string that has the form of a version. Other text
        // in that member is reported as what the host said instead, and a missing or non-string
        // member shows the whole reply.
        if (version != nullptr && version->Kind() == TJSONKind::String && LooksLikeAVersion(ToWide(version->AsString()))) {
          answer.Answered = true;
          answer.Version = ToWide(version->AsString());
        } else if (version != nullptr && version->Kind() == TJSONKind::String) {
          answer.Problem = L"the host answered getVersion with no version but: " + Shown(WideToUtf8(ToWide(version->AsString())));
        } else {
          answer.Problem = L"the host answered getVersion without a version: " + Shown(reply);
        }
        break;
      }
      case TReadResult::Timeout:
        answer.Problem =
            L"the host did not answer getVersion within " + std::to_wstring(kLiveAnswerTimeout.count() / 1000) + L" s";
        break;
      case TReadResult::EndOfOutput: {
        // Output that never formed a frame, such as an error line printed by cmd.exe, is often the
        // only hint why the host ended, so it goes into the problem text.
        const std::string written = host.Pending();
        answer.Problem = L"the host ended without answering getVersion";
        if (!written.empty()) answer.Problem += L"; it wrote: " + Shown(written);
        break;
      }
    }
  } catch (const Exception& e) {
    answer.Problem = L"the host could not be started: " + Wide(e.Message());
  }
  return answer;
}

// Sorts the application's side into one of five states. When the pipe opens, the server behind it
// decides between Accepted and Refused; when it does not, the Windows error decides among the
// rest.
TApplicationSide LookAtTheApplication(const TBrowserCheck& check) {
  TApplicationSide side;
  // The host relays only to Zerbaloc.exe beside itself.
  side.Expected = FolderOf(check.Host) + std::wstring(kApplicationFileName);
  try {
    // The host's own steps: open the user's pipe without a worker, so that
    // nothing is read or written, check its server, close it again. An
    // application that keeps a free instance serves its next client as
    // ever.
    TPipeClient client;
    client.SetPipeName(BuildPipeName());
    side.PipePath = client.PipePath();
    if (!client.Connect(0, false)) {
      side.Error = client.ConnectError();
      // No pipe of that name exists, so nothing is serving it. This is kept apart from other
      // errors because the report then says the application is not running.
      if (side.Error == ERROR_FILE_NOT_FOUND) {
        side.State = TApplicationState::NotRunning;
      } else if (side.Error == ERROR_SEM_TIMEOUT || side.Error == ERROR_PIPE_BUSY) {
        side.State = TApplicationState::Busy;
      } else {
        side.State = TApplicationState::Unreachable;
      }
      return side;
    }
    // The server is identified through the open pipe, so this has to come before Disconnect.
    side.Server = CheckPipeServer(client.Pipe(), side.Expected);
    client.Disconnect();
    side.State =
        side.Server.Verdict == TServerVerdict::Trusted ? TApplicationState::Accepted : TApplicationState::Refused;
  } catch (const Exception& e) {
    side.State = TApplicationState::Unreachable;
    side.Problem = Wide(e.Message());
  }
  return side;
}

// Gives one clause without a full stop, since DescribeRuns joins several of them with semicolons.
std::wstring DescribeHost(const THostAnswer& host) {
  if (!host.Answered) return host.Problem;
  return L"the host answered getVersion in " + std::to_wstring(host.Milliseconds) + L" ms (version " + host.Version +
         L")";
}

// Each way the host was started, what ran and what it answered.
std::wstring DescribeRuns(const TLiveCheck& live) {
  // A refusal replaces the list of runs, because CheckLive starts nothing for that browser.
  if (!live.Refused.empty()) return live.Refused;
  std::wstring text;
  for (const THostRun& run : live.Runs) {
    if (!text.empty()) text += L"; ";
    text += run.Style + L", running " + run.Program + L": " + DescribeHost(run.Answer);
  }
  return text;
}

// Works in two steps: the first switch returns for each state but Refused, and the rest explains a
// refusal by the verdict on the pipe's server.
std::wstring DescribeApplication(const TApplicationSide& side) {
  const std::wstring application(kApplicationFileName);
  const std::wstring process = L"pid " + std::to_wstring(side.Server.ProcessId);
  switch (side.State) {
    case TApplicationState::Accepted:
      return side.Server.ImagePath + L" (" + process + L") serves " + side.PipePath + L" and would be accepted";
    case TApplicationState::NotRunning:
      return application + L" is not running: no pipe " + side.PipePath;
    case TApplicationState::Busy:
      return L"no instance of " + side.PipePath + L" became free: " + Wide(SystemErrorDescription(side.Error));
    case TApplicationState::Unreachable:
      // Problem is filled only when an exception was caught, and then no Windows error was
      // recorded; otherwise the text comes from the error code.
      return side.PipePath + L" cannot be opened: " +
             (side.Problem.empty() ? Wide(SystemErrorDescription(side.Error)) : side.Problem);
    case TApplicationState::Refused:
      break;
  }
  std::wstring text = side.PipePath + L" is served by ";
  switch (side.Server.Verdict) {
    case TServerVerdict::OtherImage:
      text += side.Server.ImagePath + L" (" + process + L"), which the host refuses: it accepts only " + side.Expected;
      break;
    case TServerVerdict::OtherUser:
      text += side.Server.ImagePath + L" (" + process + L") run by another user, which the host refuses";
      break;
    default:
      // A process ID of 0 means none was obtained, so the text says "a process" rather than "pid
      // 0".
      text += (side.Server.ProcessId == 0 ? std::wstring(L"a process") : process) +
              L" that cannot be identified, which the host refuses: " + Wide(SystemErrorDescription(side.Server.Error));
      break;
  }
  return text;
}

std::wstring_view StateName(TApplicationState state) {
  switch (state) {
    case TApplicationState::Accepted:
      return L"accepted";
    case TApplicationState::NotRunning:
      return L"not running";
    case TApplicationState::Busy:
      return L"busy";
    case TApplicationState::Unreachable:
      return L"unreachable";
    case TApplicationState::Refused:
      break;
  }
  return L"refused";
}

// The verdict for one browser. A single unanswered run fails it, since the browser may use either
// way of starting. No runs at all is a failure too, which also covers browsers that were not
// checked, so callers must test for those first.
bool Passed(const TLiveCheck& live) {
  if (!live.Refused.empty() || live.Runs.empty()) return false;
  for (const THostRun& run : live.Runs) {
    if (!run.Answer.Answered) return false;
  }
  return live.Application.State == TApplicationState::Accepted;
}

TJSONValuePtr Boolean(bool value) {
  return value ? TJSONValuePtr(std::make_unique<TJSONTrue>()) : TJSONValuePtr(std::make_unique<TJSONFalse>());
}

// The digits are handed over as text, so a 64-bit value is not rounded on its way through a
// floating-point type.
TJSONValuePtr Number(uint64_t value) {
  return std::make_unique<TJSONNumber>(TJSONText(FromWide(std::to_wstring(value))));
}

// Appends the members of an object written as JSON text to `object`.
void Parse(TJSONObject& object, std::u16string_view json) {
  // The parser takes UTF-8 bytes while ToJSON yields UTF-16, hence the conversion.
  const std::string bytes = Utf16ToUtf8(json);
  object.Parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The members depend on the outcome: "ms" and "version" come only with an answer, "problem" only
// without one.
TJSONValuePtr AnswerJSON(const THostAnswer& answer) {
  auto host = std::make_unique<TJSONObject>();
  host->AddPair(u"answered", Boolean(answer.Answered));
  if (answer.Answered) {
    host->AddPair(u"ms", Number(answer.Milliseconds));
    host->AddPair(u"version", FromWide(answer.Version));
  } else {
    host->AddPair(u"problem", FromWide(answer.Problem));
  }
  return host;
}

TJSONValuePtr LiveJSON(const TLiveCheck& live) {
  auto entry = std::make_unique<TJSONObject>();
  // This must stay ahead of the use of Runs.front() below: a refused check has no runs, and
  // front() on an empty vector is undefined. An entry that was checked and not refused has at
  // least one.
  if (!live.Refused.empty()) {
    entry->AddPair(u"refused", FromWide(live.Refused));
    entry->AddPair(u"ok", Boolean(false));
    return entry;
  }
  // The first way the browser may start the host, then each way.
  entry->AddPair(u"host", AnswerJSON(live.Runs.front().Answer));
  auto runs = std::make_unique<TJSONArray>();
  for (const THostRun& run : live.Runs) {
    auto item = std::make_unique<TJSONObject>();
    item->AddPair(u"style", FromWide(run.Style));
    item->AddPair(u"program", FromWide(run.Program));
    item->AddPair(u"commandLine", FromWide(run.Start.CommandLine));
    item->AddPair(u"folder", FromWide(run.Start.CurrentDirectory));
    item->AddPair(u"host", AnswerJSON(run.Answer));
    runs->Add(std::move(item));
  }
  entry->AddPair(u"runs", std::move(runs));
  const TApplicationSide& side = live.Application;
  auto application = std::make_unique<TJSONObject>();
  application->AddPair(u"state", FromWide(StateName(side.State)));
  application->AddPair(u"pipe", FromWide(side.PipePath));
  application->AddPair(u"expected", FromWide(side.Expected));
  // The process ID and image are left out when unknown, so a reader of the JSON does not take 0 or
  // an empty string for a finding.
  if (side.Server.ProcessId != 0) application->AddPair(u"pid", Number(side.Server.ProcessId));
  if (!side.Server.ImagePath.empty()) application->AddPair(u"image", FromWide(side.Server.ImagePath));
  if (side.State != TApplicationState::Accepted) application->AddPair(u"reason", FromWide(DescribeApplication(side)));
  entry->AddPair(u"application", std::move(application));
  entry->AddPair(u"ok", Boolean(Passed(live)));
  return entry;
}

}  // namespace

// Returns one entry per browser, in the order of the checks. Browsers whose state is not Works
// keep a default entry with Checked false, and the reports add nothing for them.
std::vector<TLiveCheck> CheckLive(const std::vector<TBrowserCheck>& checks) {
  std::vector<TLiveCheck> live(checks.size());
  const bool elevated = RunningElevated();
  // Browsers that would start the same host the same way share one start,
  // and those that reach the same folder one look at the application.
  std::vector<THostRun> started;
  // Keyed by the host's folder, on which the expected application path alone depends. The
  // comparison is exact, so the same folder in another spelling merely costs a second look.
  std::vector<std::pair<std::wstring, TApplicationSide>> looked;
  for (size_t i = 0; i < checks.size(); ++i) {
    if (checks[i].State != TBrowserState::Works) continue;
    live[i].Checked = true;
    live[i].Refused = ElevatedRefusal(checks[i], elevated);
    if (!live[i].Refused.empty()) continue;
    // run is a copy, so its answer can be filled in before it is moved into the result.
    for (THostRun run : StartsAsTheBrowserDoes(checks[i])) {
      // Compares the fields of the start that StartsAsTheBrowserDoes sets. A field added there has
      // to be added here as well, or two different starts would share one answer.
      const auto same = std::find_if(started.begin(), started.end(), [&run](const THostRun& earlier) {
        return earlier.Start.CommandLine == run.Start.CommandLine && earlier.Start.Style == run.Start.Style &&
               earlier.Start.CurrentDirectory == run.Start.CurrentDirectory &&
               earlier.Start.PipePrefix == run.Start.PipePrefix &&
               earlier.Start.CommandProcessor == run.Start.CommandProcessor;
      });
      if (same != started.end()) {
        run.Answer = same->Answer;
      } else {
        run.Answer = AskForTheVersion(run.Start);
        // Has to copy before the move below, which leaves run without usable content. The answer
        // is stored with it, failures included, so a host that timed out is not waited for again.
        started.push_back(run);
      }
      live[i].Runs.push_back(std::move(run));
    }
    const std::wstring folder = FolderOf(checks[i].Host);
    const auto seen = std::find_if(looked.begin(), looked.end(), [&folder](const auto& entry) { return entry.first == folder; });
    if (seen != looked.end()) {
      live[i].Application = seen->second;
    } else {
      live[i].Application = LookAtTheApplication(checks[i]);
      looked.emplace_back(folder, live[i].Application);
    }
  }
  return live;
}

std::wstring FormatLiveChecks(const std::vector<TBrowserCheck>& checks, const std::vector<TLiveCheck>& live) {
  // The registration check's own report, each browser's line (the first
  // ones, in order) followed by what the live check found.
  const std::wstring registration = FormatChecks(checks);
  std::wstring text;
  size_t line = 0;
  // Each round takes one line, and line numbers it to match an entry of live. The report's later
  // lines, about faults of the application, have numbers past the end of live and are copied
  // unchanged.
  for (size_t start = 0; start < registration.size(); ++line) {
    const size_t end = registration.find(L'\n', start);
    text += registration.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (line < live.size() && live[line].Checked) {
      text += L"; live: " + DescribeRuns(live[line]);
      if (live[line].Refused.empty()) text += L"; " + DescribeApplication(live[line].Application);
    }
    text += L"\n";
    // A last line without a line break sets start to the full size and ends the loop: for "a\nb"
    // start goes 0, 2, 3. Such a line gains a break in the output.
    start = end == std::wstring::npos ? registration.size() : end + 1;
  }
  return text;
}

std::string FormatLiveChecksJSON(const std::vector<TBrowserCheck>& checks, const std::vector<TLiveCheck>& live) {
  // The registration check's own document, each browser's entry with what
  // the live check found added to it, and the verdict of both.
  const std::string registrationText = FormatChecksJSON(checks);
  TJSONObject registration;
  registration.Parse(reinterpret_cast<const uint8_t*>(registrationText.data()), registrationText.size());
  TJSONObject document;
  // Rebuilds the document member by member in the original order, replacing "ok" by the joint
  // verdict and extending "browsers". Members added to the registration report later pass through
  // without a change here.
  for (size_t p = 0; p < registration.Count(); ++p) {
    const TJSONPair& pair = registration.Pairs(p);
    if (pair.Name == u"ok") {
      document.AddPair(u"ok", Boolean(LiveChecksExitCode(checks, live) == 0));
    } else if (pair.Name == u"browsers" && pair.Value->Kind() == TJSONKind::Array) {
      const auto& entries = static_cast<const TJSONArray&>(*pair.Value);
      auto browsers = std::make_unique<TJSONArray>();
      for (size_t i = 0; i < entries.Count(); ++i) {
        auto entry = std::make_unique<TJSONObject>();
        // The entry is written out and parsed again to get a copy that can be added to, as the
        // parsed document is only read here.
        Parse(*entry, entries.Items(i).ToJSON());
        if (i < live.size() && live[i].Checked) entry->AddPair(u"live", LiveJSON(live[i]));
        browsers->Add(std::move(entry));
      }
      document.AddPair(u"browsers", std::move(browsers));
    } else {
      // As it stands: the member, read back into this document.
      Parse(document, u"{" + TJSONString(pair.Name).ToJSON() + u":" + pair.Value->ToJSON() + u"}");
    }
  }
  return Utf16ToUtf8(document.ToJSON());
}

// Returns 0 only if the registration check passes and each browser in state Works also passed
// live. A refusal because of elevation therefore gives 1, although no host was found at fault.
int LiveChecksExitCode(const std::vector<TBrowserCheck>& checks, const std::vector<TLiveCheck>& live) {
  if (ChecksExitCode(checks) != 0) return 1;
  for (size_t i = 0; i < checks.size(); ++i) {
    // The state is tested first, because Passed is false for browsers that were never checked.
    // live needs an entry for each check, as the index is not tested.
    if (checks[i].State == TBrowserState::Works && !Passed(live[i])) return 1;
  }
  return 0;
}
