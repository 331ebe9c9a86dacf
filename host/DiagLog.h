#pragma once
// The host's diagnostic log, for when an extension cannot reach the desktop
// application and nobody can see why: the host is silent towards the
// browser by design. Off unless the user turns it on; then one file per user
// with one line per event (the host starting, each message and what became
// of it, each connection to the application, the end).
//
// What it never holds: message content in either direction, key material,
// or any user name beyond what the pipe name shows. Lines say sizes, times,
// outcomes, paths and system error codes.
//
// Several hosts (one per browser) may write at once: each line is written
// whole under a lock shared by every process writing the same file. A log
// that cannot be written (no folder, no disk, a lock held too long) is given
// up quietly; it never changes what the host does.

#include <windows.h>

#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "rtl/Handles.h"

struct TServerCheck;
class TPipeClient;

// Where the log goes and whether it is on.
struct TLogSettings {
  bool Enabled = false;
  std::wstring Path;

  // The registry value and the environment variable that turn it on, and
  // where the file lives:
  //  - ZB_HOST_LOG=1 for one run (=0 keeps it off whatever the registry says);
  //  - otherwise HKCU\Software\Zerbaloc\MessagingHost, Log (REG_DWORD) not 0;
  //  - %LOCALAPPDATA%\Zerbaloc\MessagingHost\zbMessagingHost.log.
  static TLogSettings FromUser() noexcept;
};

inline constexpr wchar_t kLogVariable[] = L"ZB_HOST_LOG";
inline constexpr wchar_t kLogKey[] = L"Software\\Zerbaloc\\MessagingHost";
inline constexpr wchar_t kLogValue[] = L"Log";
inline constexpr wchar_t kLogFolder[] = L"Zerbaloc\\MessagingHost\\";
inline constexpr wchar_t kLogFileName[] = L"zbMessagingHost.log";

// The file: appends whole lines, each behind the time (UTC), the process id
// and the milliseconds since the process started; keeps it under
// kMaxFileSize by copying it aside (one older file kept) and emptying it.
class TLogFile {
 public:
  static constexpr uint64_t kMaxFileSize = 1 << 20;
  // How long a line waits for another process's line; a lock held longer
  // than this turns the log off for the rest of the run.
  static constexpr DWORD kLockWaitMs = 2000;

  explicit TLogFile(TLogSettings settings) noexcept;
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;

  bool Enabled() const noexcept { return FEnabled; }
  const std::wstring& Path() const noexcept { return FPath; }
  // The older file: the path with ".old" before its extension.
  static std::wstring OlderPath(const std::wstring& path);
  // The lock every process writing the file at `path` takes: named after
  // the path, since a mutex name cannot hold the path itself.
  static std::wstring LockName(const std::wstring& path);

  // One line of UTF-8 text without its line end.
  void Write(std::string_view event) noexcept;

 private:
  bool Append(const std::string& line);
  TUniqueFileHandle OpenForAppending() const;
  void StartAfresh() const;

  bool FEnabled;
  std::wstring FPath;
  std::wstring FOlderPath;
  TUniqueHandleNull FLock;
  TUniqueFileHandle FHandle;
  // Milliseconds from the process's start to FStartCounter.
  uint64_t FStartMs = 0;
  LARGE_INTEGER FStartCounter{};
  LARGE_INTEGER FFrequency{};
};

// The events of one host, each a thin call at the place it happens. While
// the log is off every call returns at once.
class THostLog {
 public:
  explicit THostLog(TLogSettings settings) noexcept;
  THostLog(const THostLog&) = delete;
  THostLog& operator=(const THostLog&) = delete;

  bool Enabled() const noexcept { return FFile.Enabled(); }
  const TLogFile& File() const noexcept { return FFile; }

  enum class TReplyFate { Forwarded, TooShort, Undecryptable };
  enum class TInputEnd { BetweenMessages, InsideMessage };

  void Started(std::wstring_view commandLine, std::wstring_view applicationVersion,
               std::wstring_view pipePath) noexcept;
  // An error that ended the host (its construction included).
  void Failed(std::string_view className, std::string_view message) noexcept;

  // A message, from its length to what became of it.
  void MessageBegins(uint32_t size) noexcept;
  void MessageSkipped(uint32_t size) noexcept;
  void VersionAnswered() noexcept;
  // startError: ERROR_SUCCESS, or why the application could not be started.
  void ApplicationStarted(DWORD startError) noexcept;
  void CallerUnknown() noexcept;
  void ConnectFailed(DWORD error) noexcept;
  void ServerChecked(const TServerCheck& check, std::wstring_view expected) noexcept;
  void Sent(bool complete) noexcept;
  // A message from the application; before Sent it is a late one.
  void Reply(uint64_t size, TReplyFate fate) noexcept;
  void BrowserGone() noexcept;
  // The client tells whether a relayed message's wait ended with the
  // connection; it is asked only while the log is on.
  void MessageEnds(bool processed, const TPipeClient& client) noexcept;

  void PipeError(int32_t error) noexcept;
  void ConnectionClosed() noexcept;

  void InputEnded(DWORD readError, TInputEnd where) noexcept;
  void Exited(int exitCode) noexcept;

 private:
  enum class TOutcome {
    None,
    Version,
    ShowZB,
    CallerUnknown,
    NotRunning,
    NoConnection,
    Refused,
    SendFailed,
    Sent,
  };

  void ResetMessage() noexcept;
  uint64_t MessageMs() const noexcept;
  // What became of the message in hand.
  std::string Outcome(bool connected) const;
  static const char* FateText(TReplyFate fate, const char* forwarded) noexcept;
  // Writes the line `make` returns; a line that cannot be made for want of
  // memory is left out.
  template <class TMake>
  void Emit(TMake&& make) noexcept {
    if (!Enabled()) return;
    try {
      FFile.Write(make());
    } catch (const std::bad_alloc&) {
    }
  }

  TLogFile FFile;
  // The message in hand.
  uint32_t FSize = 0;
  LARGE_INTEGER FBegin{};
  TOutcome FOutcome = TOutcome::None;
  DWORD FError = 0;
  bool FReplied = false;
  uint64_t FReplySize = 0;
  uint64_t FReplyMs = 0;
  TReplyFate FReplyFate = TReplyFate::Forwarded;
  bool FBrowserGone = false;
};

// The host's own log, from the user's settings; made on first use.
THostLog& HostLog() noexcept;
