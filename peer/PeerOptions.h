#pragma once
// What the environment asks of this run of the application (see
// PeerControl.h for the variables and their syntax).

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct TPeerBehaviour {
  static constexpr uint32_t kNoLimit = UINT32_MAX;

  DWORD DelayMs = 0;
  std::vector<DWORD> ReadLateMs;        // per request, round and round
  uint32_t DelayedRequests = kNoLimit;  // per connection
  bool Silent = false;
  bool PatternReply = false;  // PatternSize bytes instead of the echo
  size_t PatternSize = 0;
  bool Packets = false;
  bool Garbage = false;
  bool Hello = false;
  bool Unsolicited = false;
  uint32_t CloseAfter = kNoLimit;   // requests answered per connection
  uint32_t StopReading = kNoLimit;  // pipe messages read per connection
  uint32_t StallReply = kNoLimit;   // pipe messages written per reply
  std::wstring LogFile;             // empty: no log
  std::wstring SignalSemaphore;     // empty: nobody counts
  bool AnyClient = false;           // serve clients other than the host beside it

  // Unknown options and malformed numbers are ignored: the application then
  // behaves as without them.
  static TPeerBehaviour Parse(std::wstring_view text);
};

struct TPeerOptions {
  std::wstring MarkerFile;    // empty: no marker
  std::wstring StartedEvent;  // empty: nobody waits
  DWORD IdleTimeout = INFINITE;
  TPeerBehaviour Behaviour;

  static TPeerOptions FromEnvironment();
};
