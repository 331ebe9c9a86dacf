#include "host/DiagLog.h"

#include <shlobj.h>

#include <cstdio>
#include <new>
#include <vector>

#include "host/Launch.h"
#include "host/Probes.h"
#include "pipes/PipeClient.h"
#include "pipes/PipeMessages.h"
#include "rtl/Encoding.h"
#include "rtl/SystemError.h"

namespace {

std::wstring EnvironmentVariable(const wchar_t* name) {
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(name, buffer, MAX_PATH);
  if (length == 0) return {};
  if (length < MAX_PATH) return std::wstring(buffer, length);
  std::wstring value(length, L'\0');  // length counts the terminating null here
  const DWORD written = GetEnvironmentVariableW(name, value.data(), length);
  if (written == 0 || written >= length) return {};
  value.resize(written);
  return value;
}

std::wstring LocalAppDataFolder() {
  // The variable first: it is what the user's programs see, and what a
  // browser hands on to the host.
  std::wstring folder = EnvironmentVariable(L"LOCALAPPDATA");
  if (folder.empty()) {
    wchar_t* known = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DONT_VERIFY, nullptr, &known))) folder = known;
    CoTaskMemFree(known);
  }
  if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
  return folder;
}

bool TurnedOnInRegistry() {
  DWORD value = 0;
  DWORD size = sizeof(value);
  return RegGetValueW(HKEY_CURRENT_USER, kLogKey, kLogValue, RRF_RT_REG_DWORD, nullptr, &value, &size) ==
             ERROR_SUCCESS &&
         value != 0;
}

std::string Utf8(std::wstring_view text) { return WideToUtf8(text); }

// A command line shown in a line of the log: not without end.
std::string Shown(std::wstring_view commandLine) {
  constexpr size_t kMaxShown = 400;
  std::string text = Utf8(commandLine.substr(0, kMaxShown));
  if (commandLine.size() > kMaxShown) text += "...";
  // The command processor leaves blanks at the end.
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

TLogSettings TLogSettings::FromUser() noexcept {
  TLogSettings settings;
  try {
    const std::wstring variable = EnvironmentVariable(kLogVariable);
    if (!(variable.empty() ? TurnedOnInRegistry() : variable != L"0")) return settings;
    const std::wstring folder = LocalAppDataFolder();
    if (folder.empty()) return settings;
    settings.Path = folder + kLogFolder + kLogFileName;
    settings.Enabled = true;
  } catch (const std::bad_alloc&) {
    // No memory for a path at start: the host runs without its log.
  }
  return settings;
}

TLogFile::TLogFile(TLogSettings settings) noexcept : FEnabled(settings.Enabled), FPath(std::move(settings.Path)) {
  if (!FEnabled) return;
  try {
    FOlderPath = OlderPath(FPath);
    FLock.Reset(CreateMutexW(nullptr, FALSE, LockName(FPath).c_str()));
  } catch (const std::bad_alloc&) {
  }
  if (!FLock) {
    FEnabled = false;
    return;
  }
  FILETIME created{}, exited{}, kernel{}, user{};
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  QueryPerformanceFrequency(&FFrequency);
  QueryPerformanceCounter(&FStartCounter);
  if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    const auto ticks = [](const FILETIME& t) {
      return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    if (ticks(now) > ticks(created)) FStartMs = (ticks(now) - ticks(created)) / 10000;
  }
}

std::wstring TLogFile::LockName(const std::wstring& path) {
  // As the file system compares names: without regard to case.
  std::wstring folded = path;
  CharUpperBuffW(folded.data(), static_cast<DWORD>(folded.size()));
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const wchar_t c : folded) {
    hash ^= static_cast<uint16_t>(c);
    hash *= 1099511628211ull;
  }
  wchar_t name[64];
  swprintf(name, 64, L"Local\\Zerbaloc.MessagingHost.Log.%016llx", static_cast<unsigned long long>(hash));
  return name;
}

std::wstring TLogFile::OlderPath(const std::wstring& path) {
  const size_t dot = path.find_last_of(L'.');
  const size_t slash = path.find_last_of(L'\\');
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return path + L".old";
  return path.substr(0, dot) + L".old" + path.substr(dot);
}

void TLogFile::Write(std::string_view event) noexcept {
  if (!FEnabled) return;
  try {
    SYSTEMTIME time;
    GetSystemTime(&time);
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    const uint64_t ms =
        FStartMs + static_cast<uint64_t>((counter.QuadPart - FStartCounter.QuadPart) * 1000 / FFrequency.QuadPart);
    char prefix[96];
    const int length = std::snprintf(prefix, sizeof(prefix), "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ [%lu] +%llu ms  ",
                                     time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond,
                                     time.wMilliseconds, GetCurrentProcessId(), static_cast<unsigned long long>(ms));
    std::string line(prefix, length > 0 ? static_cast<size_t>(length) : 0);
    // One event, one line: a line break inside it (a system text has them)
    // becomes a blank.
    for (const char c : event) line += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    line += "\r\n";
    Append(line);
  } catch (const std::bad_alloc&) {
    // A line that cannot be made is left out.
  }
}

TUniqueFileHandle TLogFile::OpenForAppending() const {
  // Append access only: every write lands at the end of the file, wherever
  // other hosts have taken it meanwhile. Shared for reading (people read it
  // while hosts run) and writing (the other hosts, and the one that empties
  // it); not for deleting, so that a log in use cannot be removed from under
  // the hosts that write it.
  const auto open = [this] {
    return TUniqueFileHandle(CreateFileW(FPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  };
  TUniqueFileHandle file = open();
  if (file) return file;
  const DWORD error = GetLastError();
  if (error != ERROR_PATH_NOT_FOUND) return file;
  // The first line of this user's log: make its folders.
  for (size_t slash = FPath.find(L'\\', 3); slash != std::wstring::npos; slash = FPath.find(L'\\', slash + 1)) {
    CreateDirectoryW(FPath.substr(0, slash).c_str(), nullptr);
  }
  return open();
}

void TLogFile::StartAfresh() const {
  // Copied aside and emptied rather than renamed: every host keeps the file
  // open for its whole run, and their appends simply go on at its new end.
  // A copy that fails (something holds the older file) costs the older
  // lines, never the bound.
  TUniqueFileHandle source(CreateFileW(FPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  TUniqueFileHandle target(CreateFileW(FOlderPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (source && target) {
    std::vector<char> buffer(65536);
    DWORD read = 0;
    while (ReadFile(source.Get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr) && read > 0) {
      DWORD written = 0;
      if (!WriteFile(target.Get(), buffer.data(), read, &written, nullptr) || written != read) break;
    }
  }
  source.Reset();
  target.Reset();
  TUniqueFileHandle emptied(CreateFileW(FPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool TLogFile::Append(const std::string& line) {
  const DWORD waited = WaitForSingleObject(FLock.Get(), kLockWaitMs);
  if (waited == WAIT_TIMEOUT) {
    // Another process holds the lock far longer than a line takes (it hangs,
    // or it is being debugged): waiting for it at every line would slow this
    // host down, so the log ends here.
    FEnabled = false;
    return false;
  }
  // WAIT_ABANDONED: a process died holding the lock; the lock is ours now,
  // and the file has at worst its last line cut short.
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return false;
  struct TUnlock {
    HANDLE Lock;
    ~TUnlock() { ReleaseMutex(Lock); }
  } unlock{FLock.Get()};

  // Opened at the first line and kept: a line then costs the lock, the
  // file's size and one write.
  if (!FHandle) FHandle = OpenForAppending();
  if (!FHandle) return false;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(FHandle.Get(), &size)) return false;
  if (size.QuadPart > 0 && static_cast<uint64_t>(size.QuadPart) + line.size() > kMaxFileSize) StartAfresh();
  DWORD written = 0;
  return WriteFile(FHandle.Get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
         written == line.size();
}

THostLog::THostLog(TLogSettings settings) noexcept : FFile(std::move(settings)) {}

void THostLog::Started(std::wstring_view commandLine, std::wstring_view applicationVersion,
                       std::wstring_view pipePath) noexcept {
  Emit([&] {
    const TCaller caller = IdentifyCaller(commandLine);
    std::string line = "start: host " + Utf8(GetFileVersionText(ModuleFileName())) + ", " + Utf8(kApplicationFileName) +
                       " " + Utf8(applicationVersion) + ", pipe " + Utf8(pipePath) + ", caller ";
    if (caller.ExtensionId.empty()) {
      line += "unknown: no Zerbaloc extension on the command line " + Shown(commandLine) +
              "; only getVersion and ShowZB are served, nothing is relayed";
    } else {
      line += Utf8(caller.Browser) + " (extension " + Utf8(caller.ExtensionId) + ")";
    }
    return line;
  });
}

void THostLog::Failed(std::string_view className, std::string_view message) noexcept {
  Emit([&] { return "failed: " + std::string(className) + ": " + std::string(message); });
}

void THostLog::ResetMessage() noexcept {
  FOutcome = TOutcome::None;
  FError = 0;
  FReplied = false;
  FReplySize = 0;
  FReplyMs = 0;
  FReplyFate = TReplyFate::Forwarded;
  FBrowserGone = false;
}

uint64_t THostLog::MessageMs() const noexcept {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return static_cast<uint64_t>((now.QuadPart - FBegin.QuadPart) * 1000 / frequency.QuadPart);
}

void THostLog::MessageBegins(uint32_t size) noexcept {
  if (!Enabled()) return;
  ResetMessage();
  FSize = size;
  QueryPerformanceCounter(&FBegin);
}

void THostLog::MessageSkipped(uint32_t size) noexcept {
  Emit([&] { return "message " + std::to_string(size) + " B: skipped, longer than the limit of 1048576 B"; });
}

void THostLog::VersionAnswered() noexcept { FOutcome = TOutcome::Version; }

void THostLog::ApplicationStarted(DWORD startError) noexcept {
  FOutcome = TOutcome::ShowZB;
  FError = startError;
}

void THostLog::CallerUnknown() noexcept { FOutcome = TOutcome::CallerUnknown; }

void THostLog::ConnectFailed(DWORD error) noexcept {
  // No pipe of that name: the application does not run (or does not serve
  // this user's name).
  FOutcome = error == ERROR_FILE_NOT_FOUND ? TOutcome::NotRunning : TOutcome::NoConnection;
  FError = error;
  Emit([&] {
    std::string line = "connect failed: " + SystemErrorDescription(error);
    if (error == ERROR_FILE_NOT_FOUND) line += ": no pipe, Zerbaloc.exe is not running";
    if (error == ERROR_SEM_TIMEOUT) line += ": every instance of the pipe stayed busy";
    return line;
  });
}

void THostLog::ServerChecked(const TServerCheck& check, std::wstring_view expected) noexcept {
  if (check.Verdict != TServerVerdict::Trusted) FOutcome = TOutcome::Refused;
  Emit([&] {
    const std::string process = "pid " + std::to_string(check.ProcessId);
    switch (check.Verdict) {
      case TServerVerdict::Trusted:
        return "connected to " + Utf8(check.ImagePath) + " (" + process + ")";
      case TServerVerdict::OtherImage:
        return "server refused: " + process + " runs " + Utf8(check.ImagePath) + ", expected " + Utf8(expected);
      case TServerVerdict::OtherUser:
        return "server refused: " + process + " runs " + Utf8(check.ImagePath) + " as another user";
      case TServerVerdict::Unidentified:
        break;
    }
    return "server refused: " + (check.ProcessId == 0 ? std::string("its process") : process) +
           " cannot be identified: " + SystemErrorDescription(check.Error);
  });
}

void THostLog::Sent(bool complete) noexcept { FOutcome = complete ? TOutcome::Sent : TOutcome::SendFailed; }

void THostLog::Reply(uint64_t size, TReplyFate fate) noexcept {
  if (!Enabled()) return;
  if (FOutcome == TOutcome::Sent && !FReplied) {
    FReplied = true;
    FReplySize = size;
    FReplyFate = fate;
    FReplyMs = MessageMs();
    return;
  }
  // Before this message went out: a reply that missed its own wait, or a
  // message the application sent on its own.
  Emit([&] {
    return "late reply of " + std::to_string(size) + " B" + std::string(FateText(fate, " delivered with this message"));
  });
}

void THostLog::BrowserGone() noexcept { FBrowserGone = true; }

std::string THostLog::Outcome(bool connected) const {
  switch (FOutcome) {
    case TOutcome::None:
      break;
    case TOutcome::Version:
      return "getVersion, answered";
    case TOutcome::ShowZB:
      if (FError == ERROR_SUCCESS) return "ShowZB, Zerbaloc.exe started";
      if (FError == kErrorElevationRequired) return "ShowZB, Zerbaloc.exe needs elevation, handed to the shell";
      return "ShowZB, Zerbaloc.exe could not be started: " + SystemErrorDescription(FError);
    case TOutcome::CallerUnknown:
      return "not relayed, the caller is unknown";
    case TOutcome::NotRunning:
      return "not relayed, Zerbaloc.exe is not running";
    case TOutcome::NoConnection:
      return "not relayed, no connection to Zerbaloc.exe: " + SystemErrorDescription(FError);
    case TOutcome::Refused:
      return "not relayed, the pipe's server was refused";
    case TOutcome::SendFailed:
      return FBrowserGone ? "not relayed whole, the browser went away while it was sent"
                          : "not relayed whole, the connection was lost while it was sent";
    case TOutcome::Sent: {
      const std::string after = " after " + std::to_string(MessageMs()) + " ms";
      if (FReplied)
        return "relayed, reply of " + std::to_string(FReplySize) + " B after " + std::to_string(FReplyMs) + " ms" +
               FateText(FReplyFate, "");
      if (FBrowserGone) return "relayed, the browser went away during the wait" + after;
      if (!connected) return "relayed, the connection closed before a reply" + after;
      return "relayed, no reply within the wait" + after;
    }
  }
  return "done";
}

const char* THostLog::FateText(TReplyFate fate, const char* forwarded) noexcept {
  switch (fate) {
    case TReplyFate::Forwarded:
      break;
    case TReplyFate::TooShort:
      return ", not passed on (shorter than 5 B)";
    case TReplyFate::Undecryptable:
      return ", could not be decrypted, dropped";
  }
  return forwarded;
}

void THostLog::MessageEnds(bool processed, const TPipeClient& client) noexcept {
  Emit([&] {
    const bool connected = client.Connected();
    return "message " + std::to_string(FSize) +
           " B: " + (processed ? Outcome(connected) : std::string("could not be processed, dropped"));
  });
  ResetMessage();
}

void THostLog::PipeError(int32_t error) noexcept {
  Emit([&] { return "pipe error: " + SystemErrorDescription(static_cast<DWORD>(error)); });
}

void THostLog::ConnectionClosed() noexcept { FFile.Write("connection to Zerbaloc.exe ended"); }

void THostLog::InputEnded(DWORD readError, TInputEnd where) noexcept {
  Emit([&] {
    std::string line = "end: ";
    if (readError == ERROR_SUCCESS)
      line += "end of input";
    else if (PeerGone(readError))
      line += "the browser closed the input, " + SystemErrorDescription(readError);
    else
      line += "reading the input failed: " + SystemErrorDescription(readError);
    if (where == TInputEnd::InsideMessage) line += ", inside a message";
    return line;
  });
}

void THostLog::Exited(int exitCode) noexcept {
  Emit([&] { return "exit code " + std::to_string(exitCode); });
}

THostLog& HostLog() noexcept {
  static THostLog log(TLogSettings::FromUser());
  return log;
}
