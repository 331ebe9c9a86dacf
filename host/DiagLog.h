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
// whole under a lock shared by every process writing the same file. Any
// program of the user can take that lock, or hold the file open in ways that
// would make an open wait: the browser's path never waits for either. A line
// that finds the lock taken is kept for the next line that gets it (within a
// bound, beyond which lines are counted and left out, and the count said);
// the file is opened so that the open cannot wait. A log that cannot be
// written (no folder, no disk) is given up quietly; it never changes what
// the host does.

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
  // Lines kept while the lock is taken; further ones are left out and
  // counted.
  static constexpr size_t kMaxHeldBytes = 64 * 1024;
  // Only when the log goes, never on a message's path: how long the lines
  // still kept wait for the lock.
  static constexpr DWORD kFinalLockWaitMs = 1000;

  explicit TLogFile(TLogSettings settings) noexcept;
  ~TLogFile();
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;

  bool Enabled() const noexcept { return FEnabled; }
  const std::wstring& Path() const noexcept { return FPath; }
  // The older file: the path with ".old" before its extension.
  static std::wstring OlderPath(const std::wstring& path);
  // The lock every process writing the file at `path` takes: named after
  // the path, since a mutex name cannot hold the path itself.
  static std::wstring LockName(const std::wstring& path);

  // One line of UTF-8 text without its line end. Never waits for another
  // program.
  void Write(std::string_view event) noexcept;
  // Lines kept for want of the lock, and lines left out since the last line
  // that was written.
  size_t HeldBytes() const noexcept { return FHeld.size(); }
  uint64_t LeftOut() const noexcept { return FLeftOut; }

 private:
  // Writes what is held and `line` if the lock comes within waitMs.
  bool Append(const std::string& line, DWORD waitMs);
  bool WriteLocked(const std::string& line);
  void Hold(const std::string& line);
  std::string LeftOutLine() const;
  // The event behind time, process id and age, with its line end.
  std::string Line(std::string_view event) const;
  TUniqueFileHandle OpenForAppending() const;
  void StartAfresh() const;

  bool FEnabled;
  std::wstring FPath;
  std::wstring FOlderPath;
  TUniqueHandleNull FLock;
  TUniqueFileHandle FHandle;
  std::string FHeld;
  uint64_t FLeftOut = 0;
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

  enum class TReplyFate { Forwarded, TooShort, TooLong, Undecryptable };
  enum class TInputEnd { BetweenMessages, InsideMessage };

  void Started(std::wstring_view commandLine, std::wstring_view applicationVersion,
               std::wstring_view pipePath) noexcept;
  // An error that ended the host (its construction included).
  void Failed(std::string_view className, std::string_view message) noexcept;

  // A message, from its length to what became of it.
  void MessageBegins(uint32_t size) noexcept;
  void MessageSkipped(uint32_t size) noexcept;
  // The answer's size, and whether it went out (it does not when longer
  // than the browser takes).
  void VersionAnswered(size_t replySize, bool written) noexcept;
  // startError: ERROR_SUCCESS, or why the application could not be started.
  void ApplicationStarted(DWORD startError) noexcept;
  void CallerUnknown() noexcept;
  void ConnectFailed(DWORD error) noexcept;
  void ServerChecked(const TServerCheck& check, std::wstring_view expected) noexcept;
  // The server passed its check, but the connection could not be used:
  // without its window the host would never hear the application's replies,
  // and so starts no worker.
  void WorkerNotStarted(bool hadWindow) noexcept;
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
    NoWindow,
    NoWorker,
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
  size_t FAnswerSize = 0;
  bool FAnswerWritten = true;
  bool FReplied = false;
  uint64_t FReplySize = 0;
  uint64_t FReplyMs = 0;
  TReplyFate FReplyFate = TReplyFate::Forwarded;
  bool FBrowserGone = false;
};

// Who called, as the log shows an unknown caller: the extension origin or
// add-on ID on the command line, cut short; empty when there is none.
std::string CallerForm(std::wstring_view commandLine);

// The host's own log, from the user's settings; made on first use.
THostLog& HostLog() noexcept;
