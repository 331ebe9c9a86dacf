#include "host/DiagLog.h"

#include <shellapi.h>
#include <shlobj.h>
#include <winternl.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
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

// ERROR_OPLOCK_BREAK_IN_PROGRESS, which the SDK we build with does not name.
constexpr DWORD kErrorOplockBreakInProgress = 742;
#ifndef STATUS_OPLOCK_BREAK_IN_PROGRESS
constexpr NTSTATUS STATUS_OPLOCK_BREAK_IN_PROGRESS = 0x00000108;
#endif

// What the browser would have done with a longer message: closed the port.
constexpr char kTooLongText[] = ", wiped and dropped (longer than the browser's limit of 1048576 B)";

bool IsIdChar(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' || c == L'.' ||
         c == L'_';
}

// Firefox's add-on IDs: "{GUID}" or "name@domain".
bool IsAddonId(std::wstring_view word) {
  if (word.size() >= 3 && word.front() == L'{' && word.back() == L'}') {
    for (const wchar_t c : word.substr(1, word.size() - 2)) {
      if (!iswxdigit(c) && c != L'-') return false;
    }
    return true;
  }
  const size_t at = word.find(L'@');
  if (at == std::wstring_view::npos || word.find(L'@', at + 1) != std::wstring_view::npos || at + 1 == word.size()) {
    return false;
  }
  for (const wchar_t c : word) {
    if (c != L'@' && !IsIdChar(c)) return false;
  }
  return true;
}

}  // namespace

// Who called, in the form the host looks for its callers in: an extension's
// origin (Chromium's browsers pass "chrome-extension://<id>/") or an add-on
// ID (Firefox). The rest of the command line is not the log's business:
// Firefox passes the path of the manifest, and whatever started the host
// may have passed anything at all. Empty when there is no such word.
std::string CallerForm(std::wstring_view commandLine) {
  constexpr size_t kMaxShown = 80;
  static constexpr std::wstring_view kOrigin = L"chrome-extension://";
  // Split as the program's own arguments are: a quoted path with blanks in
  // it is one word, and no piece of it can pass for an ID.
  int count = 0;
  const std::wstring text(commandLine);
  LPWSTR* words = text.empty() ? nullptr : CommandLineToArgvW(text.c_str(), &count);
  if (words == nullptr) return {};
  struct TFree {
    LPWSTR* Words;
    ~TFree() { LocalFree(Words); }
  } free{words};
  // The first word is the program itself.
  for (int i = 1; i < count; ++i) {
    const std::wstring_view word = words[i];
    std::wstring_view shown;
    if (word.rfind(kOrigin, 0) == 0) {
      size_t length = kOrigin.size();
      while (length < word.size() && IsIdChar(word[length])) ++length;
      if (length < word.size() && word[length] == L'/') ++length;
      shown = word.substr(0, length);
    } else if (IsAddonId(word)) {
      shown = word;
    } else {
      continue;
    }
    std::string form = Utf8(shown.substr(0, kMaxShown));
    if (shown.size() > kMaxShown) form += "...";
    return form;
  }
  return {};
}

namespace {

// Opens the file at `path` the way CreateFileW would, except that it never
// waits for another program. An open that would break another program's
// opportunistic lock (an indexer, a sync client or anyone else of the user
// can take one) waits for that program to acknowledge the break, and nothing
// bounds how long that takes: the open completes at once instead, and we
// close the handle again and count the file as busy (any I/O on a handle
// whose oplock break is still in progress may wait for it as well). The log
// paths are full paths of a drive or a share.
TUniqueFileHandle OpenWithoutWaiting(const std::wstring& path, ACCESS_MASK access, ULONG share, ULONG disposition,
                                     DWORD& error) {
  std::wstring ntPath;
  if (path.rfind(L"\\\\?\\", 0) == 0) {
    ntPath = L"\\??\\" + path.substr(4);
  } else if (path.rfind(L"\\\\", 0) == 0) {
    ntPath = L"\\??\\UNC\\" + path.substr(2);
  } else {
    ntPath = L"\\??\\" + path;
  }
  if (ntPath.size() * sizeof(wchar_t) > 0xFFFE) {
    error = ERROR_FILENAME_EXCED_RANGE;
    return {};
  }
  UNICODE_STRING name;
  name.Buffer = ntPath.data();
  name.Length = static_cast<USHORT>(ntPath.size() * sizeof(wchar_t));
  name.MaximumLength = name.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  const NTSTATUS status =
      NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                   FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_COMPLETE_IF_OPLOCKED, nullptr, 0);
  if (status < 0) {
    error = RtlNtStatusToDosError(status);
    return {};
  }
  TUniqueFileHandle file(handle);
  if (status == STATUS_OPLOCK_BREAK_IN_PROGRESS) {
    error = kErrorOplockBreakInProgress;
    return {};
  }
  error = ERROR_SUCCESS;
  return file;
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

std::string TLogFile::Line(std::string_view event) const {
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
  return line;
}

void TLogFile::Write(std::string_view event) noexcept {
  if (!FEnabled) return;
  try {
    Append(Line(event), 0);
  } catch (const std::bad_alloc&) {
    // A line that cannot be made is left out.
    ++FLeftOut;
  }
}

TLogFile::~TLogFile() {
  if (!FEnabled || FHeld.empty()) return;
  // What is still held goes out with the log's last words, if the lock
  // comes within a short while: the host has finished with the browser.
  try {
    Append(std::string(), kFinalLockWaitMs);
  } catch (const std::bad_alloc&) {
  }
}

TUniqueFileHandle TLogFile::OpenForAppending() const {
  // Append access only: every write lands at the end of the file, wherever
  // other hosts have taken it meanwhile. Shared for reading (people read it
  // while hosts run) and writing (the other hosts, and the one that empties
  // it); not for deleting, so that a log in use cannot be removed from under
  // the hosts that write it.
  DWORD error = ERROR_SUCCESS;
  const auto open = [&] {
    return OpenWithoutWaiting(FPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN_IF, error);
  };
  TUniqueFileHandle file = open();
  if (file || error != ERROR_PATH_NOT_FOUND) return file;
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
  DWORD error = ERROR_SUCCESS;
  TUniqueFileHandle source =
      OpenWithoutWaiting(FPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, error);
  TUniqueFileHandle target = OpenWithoutWaiting(FOlderPath, GENERIC_WRITE, FILE_SHARE_READ, FILE_OVERWRITE_IF, error);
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
  TUniqueFileHandle emptied =
      OpenWithoutWaiting(FPath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OVERWRITE, error);
}

bool TLogFile::Append(const std::string& line, DWORD waitMs) {
  // Another program of the user can take this lock and keep it: a line never
  // waits for it on the browser's path (waitMs is 0 there), it is kept for
  // the next line that finds the lock free.
  const DWORD waited = WaitForSingleObject(FLock.Get(), waitMs);
  // WAIT_ABANDONED: a process died holding the lock; the lock is ours now,
  // and the file has at worst its last line cut short.
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    Hold(line);
    return false;
  }
  struct TUnlock {
    HANDLE Lock;
    ~TUnlock() { ReleaseMutex(Lock); }
  } unlock{FLock.Get()};
  return WriteLocked(line);
}

void TLogFile::Hold(const std::string& line) {
  if (line.empty()) return;
  if (FHeld.size() + line.size() > kMaxHeldBytes) {
    ++FLeftOut;
    return;
  }
  FHeld += line;
}

std::string TLogFile::LeftOutLine() const {
  return Line("lines left out before this one: " + std::to_string(FLeftOut) +
              " (another program held the log's lock, or the file could not be written)");
}

bool TLogFile::WriteLocked(const std::string& line) {
  // What was held comes first, in its order, then the count of what was left
  // out after it, then this line: one write, so that they stay together.
  std::string text = std::move(FHeld);
  FHeld.clear();
  if (FLeftOut > 0) text += LeftOutLine();
  text += line;
  const auto failed = [&] {
    // The held lines and this one are lost with the write; they are counted.
    uint64_t lines = 0;
    for (const char c : text) lines += c == '\n';
    FLeftOut += lines - (FLeftOut > 0 ? 1 : 0);
    return false;
  };
  if (text.empty()) return true;
  // Opened at the first line and kept: a line then costs the lock, the
  // file's size and one write.
  if (!FHandle) FHandle = OpenForAppending();
  if (!FHandle) return failed();
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(FHandle.Get(), &size)) return failed();
  if (size.QuadPart > 0 && static_cast<uint64_t>(size.QuadPart) + text.size() > kMaxFileSize) StartAfresh();
  DWORD written = 0;
  if (!WriteFile(FHandle.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size()) {
    return failed();
  }
  FLeftOut = 0;
  return true;
}

THostLog::THostLog(TLogSettings settings) noexcept : FFile(std::move(settings)) {}

void THostLog::Started(std::wstring_view commandLine, std::wstring_view applicationVersion,
                       std::wstring_view pipePath) noexcept {
  Emit([&] {
    const TCaller caller = IdentifyCaller(commandLine);
    std::string line = "start: host " + Utf8(GetFileVersionText(ModuleFileName())) + ", " + Utf8(kApplicationFileName) +
                       " " + Utf8(applicationVersion) + ", pipe " + Utf8(pipePath) + ", caller ";
    if (caller.ExtensionId.empty()) {
      const std::string form = CallerForm(commandLine);
      line += "unknown: " +
              (form.empty() ? std::string("no extension origin or add-on ID on the command line")
                            : form + " is not a Zerbaloc extension") +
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
  FAnswerSize = 0;
  FAnswerWritten = true;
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

void THostLog::VersionAnswered(size_t replySize, bool written) noexcept {
  FOutcome = TOutcome::Version;
  FAnswerSize = replySize;
  FAnswerWritten = written;
}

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

void THostLog::WorkerNotStarted(bool hadWindow) noexcept {
  FOutcome = hadWindow ? TOutcome::NoWorker : TOutcome::NoWindow;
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
      if (FAnswerWritten) return "getVersion, answered";
      return "getVersion, its answer of " + std::to_string(FAnswerSize) + " B" + kTooLongText;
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
    case TOutcome::NoWindow:
      return "not relayed, the host could not make its window, so it would not hear the reply; the connection was "
             "closed unused";
    case TOutcome::NoWorker:
      return "not relayed, the host could not start the connection's thread; the connection was closed unused";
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
    case TReplyFate::TooLong:
      return kTooLongText;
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
