#include "tools/HostCheckLive.h"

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
  constexpr size_t kMaxShown = 200;
  std::wstring text = Wide(bytes.substr(0, kMaxShown));
  for (wchar_t& c : text) {
    if (c < L' ') c = L' ';
  }
  while (!text.empty() && text.back() == L' ') text.pop_back();
  if (bytes.size() > kMaxShown) text += L"...";
  return text;
}

}  // namespace

THostStart StartAsTheBrowserDoes(const TBrowserCheck& check) {
  THostStart start;
  if (check.Caller.starts_with(L"chrome-extension://")) {
    // Through the command processor, on two named pipes, in the manifest's
    // folder, with the window dialogs may belong to.
    start.CommandLine = L"\"" + check.Host + L"\" " + check.Caller + L" --parent-window=0";
    start.Style = TStartStyle::CommandProcessor;
    start.PipePrefix = check.Caller.find(kEdgeExtensionId) != std::wstring::npos ? L"LOCAL\\edge" : L"chrome";
    start.CurrentDirectory = FolderOf(check.Manifest);
  } else {
    // Directly, with the manifest's path and the add-on ID, in the host's
    // folder.
    start.CommandLine = L"\"" + check.Host + L"\" \"" + check.Manifest + L"\" " + check.Caller;
    start.CurrentDirectory = FolderOf(check.Host);
  }
  return start;
}

namespace {

THostAnswer AskForTheVersion(const TBrowserCheck& check) {
  THostAnswer answer;
  const auto started = std::chrono::steady_clock::now();
  try {
    TNMClient host(StartAsTheBrowserDoes(check));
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
        if (version != nullptr && version->Kind() == TJSONKind::String) {
          answer.Answered = true;
          answer.Version = ToWide(version->AsString());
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
      if (side.Error == ERROR_FILE_NOT_FOUND) {
        side.State = TApplicationState::NotRunning;
      } else if (side.Error == ERROR_SEM_TIMEOUT || side.Error == ERROR_PIPE_BUSY) {
        side.State = TApplicationState::Busy;
      } else {
        side.State = TApplicationState::Unreachable;
      }
      return side;
    }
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

std::wstring DescribeHost(const THostAnswer& host) {
  if (!host.Answered) return host.Problem;
  return L"the host answered getVersion in " + std::to_wstring(host.Milliseconds) + L" ms (version " + host.Version +
         L")";
}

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

bool Passed(const TLiveCheck& live) {
  return live.Host.Answered && live.Application.State == TApplicationState::Accepted;
}

TJSONValuePtr Boolean(bool value) {
  return value ? TJSONValuePtr(std::make_unique<TJSONTrue>()) : TJSONValuePtr(std::make_unique<TJSONFalse>());
}

TJSONValuePtr Number(uint64_t value) {
  return std::make_unique<TJSONNumber>(TJSONText(FromWide(std::to_wstring(value))));
}

// Appends the members of an object written as JSON text to `object`.
void Parse(TJSONObject& object, std::u16string_view json) {
  const std::string bytes = Utf16ToUtf8(json);
  object.Parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TJSONValuePtr LiveJSON(const TLiveCheck& live) {
  auto host = std::make_unique<TJSONObject>();
  host->AddPair(u"answered", Boolean(live.Host.Answered));
  if (live.Host.Answered) {
    host->AddPair(u"ms", Number(live.Host.Milliseconds));
    host->AddPair(u"version", FromWide(live.Host.Version));
  } else {
    host->AddPair(u"problem", FromWide(live.Host.Problem));
  }
  const TApplicationSide& side = live.Application;
  auto application = std::make_unique<TJSONObject>();
  application->AddPair(u"state", FromWide(StateName(side.State)));
  application->AddPair(u"pipe", FromWide(side.PipePath));
  application->AddPair(u"expected", FromWide(side.Expected));
  if (side.Server.ProcessId != 0) application->AddPair(u"pid", Number(side.Server.ProcessId));
  if (!side.Server.ImagePath.empty()) application->AddPair(u"image", FromWide(side.Server.ImagePath));
  if (side.State != TApplicationState::Accepted) application->AddPair(u"reason", FromWide(DescribeApplication(side)));
  auto entry = std::make_unique<TJSONObject>();
  entry->AddPair(u"host", std::move(host));
  entry->AddPair(u"application", std::move(application));
  entry->AddPair(u"ok", Boolean(Passed(live)));
  return entry;
}

}  // namespace

std::vector<TLiveCheck> CheckLive(const std::vector<TBrowserCheck>& checks) {
  std::vector<TLiveCheck> live(checks.size());
  for (size_t i = 0; i < checks.size(); ++i) {
    if (checks[i].State != TBrowserState::Works) continue;
    live[i].Checked = true;
    live[i].Host = AskForTheVersion(checks[i]);
    live[i].Application = LookAtTheApplication(checks[i]);
  }
  return live;
}

std::wstring FormatLiveChecks(const std::vector<TBrowserCheck>& checks, const std::vector<TLiveCheck>& live) {
  // The registration check's own report, each browser's line (the first
  // ones, in order) followed by what the live check found.
  const std::wstring registration = FormatChecks(checks);
  std::wstring text;
  size_t line = 0;
  for (size_t start = 0; start < registration.size(); ++line) {
    const size_t end = registration.find(L'\n', start);
    text += registration.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (line < live.size() && live[line].Checked) {
      text += L"; live: " + DescribeHost(live[line].Host) + L"; " + DescribeApplication(live[line].Application);
    }
    text += L"\n";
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
  for (size_t p = 0; p < registration.Count(); ++p) {
    const TJSONPair& pair = registration.Pairs(p);
    if (pair.Name == u"ok") {
      document.AddPair(u"ok", Boolean(LiveChecksExitCode(checks, live) == 0));
    } else if (pair.Name == u"browsers" && pair.Value->Kind() == TJSONKind::Array) {
      const auto& entries = static_cast<const TJSONArray&>(*pair.Value);
      auto browsers = std::make_unique<TJSONArray>();
      for (size_t i = 0; i < entries.Count(); ++i) {
        auto entry = std::make_unique<TJSONObject>();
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

int LiveChecksExitCode(const std::vector<TBrowserCheck>& checks, const std::vector<TLiveCheck>& live) {
  if (ChecksExitCode(checks) != 0) return 1;
  for (size_t i = 0; i < checks.size(); ++i) {
    if (checks[i].State == TBrowserState::Works && !Passed(live[i])) return 1;
  }
  return 0;
}
