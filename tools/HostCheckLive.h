#pragma once
// The live check: beyond reading the registration, for each browser whose
// registration works, start the registered host as that browser does, ask
// it for its version and time the answer; then look at the desktop
// application's pipe as the host does (is it there, would the host accept
// its server) without reading or writing a byte of it.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "host/Probes.h"
#include "tools/HostCheck.h"
#include "tools/NMClient.h"

// What the registered host did when started as the browser starts it.
struct THostAnswer {
  bool Answered = false;      // with a getVersion reply
  uint64_t Milliseconds = 0;  // from starting the host to its reply
  std::wstring Version;       // the reply's "version"
  std::wstring Problem;       // when it did not answer: why
};

enum class TApplicationState {
  Accepted,     // the pipe is there and the host would accept its server
  NotRunning,   // no pipe of the user's name
  Busy,         // no instance of the pipe became free in time
  Unreachable,  // the pipe could not be opened for another reason
  Refused,      // the host would refuse the pipe's server
};

// The desktop application's side, as the host would find it.
struct TApplicationSide {
  TApplicationState State = TApplicationState::NotRunning;
  std::wstring PipePath;
  std::wstring Expected;  // the executable the host accepts: Zerbaloc.exe beside it
  DWORD Error = 0;        // NotRunning, Busy, Unreachable: the system's error opening the pipe
  TServerCheck Server;    // Accepted, Refused: what the host's check found
  std::wstring Problem;   // Unreachable without a system error: why
};

// One way the browser may start the host.
struct THostRun {
  std::wstring Style;    // "through <command processor>" or "directly"
  std::wstring Program;  // what really runs: through the command processor, after its %VAR% expansion
  THostStart Start;
  THostAnswer Answer;
};

struct TLiveCheck {
  bool Checked = false;  // only browsers whose registration works are
  // Set when the check would not start the host, and why.
  std::wstring Refused;
  // Each way the browser may start it: one, or both where no policy
  // chooses between the command processor and a direct start.
  std::vector<THostRun> Runs;
  TApplicationSide Application;
};

// The host's command line, current directory and standard handles as the
// browser of `check` gives them, once per way it may start the host.
std::vector<THostRun> StartsAsTheBrowserDoes(const TBrowserCheck& check);
THostStart StartAsTheBrowserDoes(const TBrowserCheck& check);

// Why an elevated check does not start the host `check` found: a host
// reached through a user's key, or lying where a user can write, would run
// with the administrator's rights. Empty when it may be started (or when
// `elevated` is false).
std::wstring ElevatedRefusal(const TBrowserCheck& check, bool elevated);
bool RunningElevated();

// How long a started host has to answer getVersion.
inline constexpr std::chrono::milliseconds kLiveAnswerTimeout{10000};

// One live check per browser of `checks`, in the same order.
std::vector<TLiveCheck> CheckLive(const std::vector<TBrowserCheck>& checks);

// The browser's line of the registration check, then what the live check
// found; the same as one JSON document.
std::wstring FormatLiveChecks(const std::vector<TBrowserCheck>& checks, const std::vector<TLiveCheck>& live);
std::string FormatLiveChecksJSON(const std::vector<TBrowserCheck>& checks, const std::vector<TLiveCheck>& live);

// 0 when at least one browser is registered and every registered one works,
// reaches its host, and would have the application's pipe accepted; 1
// otherwise.
int LiveChecksExitCode(const std::vector<TBrowserCheck>& checks, const std::vector<TLiveCheck>& live);
