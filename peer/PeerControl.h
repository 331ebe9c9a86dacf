#pragma once
// How tests, tools and the demo observe and stop Zerbaloc.exe. Shared by the
// application and by whoever controls it.
//
//  - ZB_PEER_MARKER=<file>: on start the application appends one line
//    "<pid> <full path of its executable>\r\n" to the file.
//  - ZB_PEER_STARTED_EVENT=<name>: then it sets that named event (if it
//    exists), so a test can wait for the start without polling.
//  - ZB_PEER_IDLE_MS=<ms>: it ends by itself after that long without work;
//    without the variable it runs until it is told to stop.
//  - It stops when the event named by PeerStopEventName(its pid) is set.

#include <string>

inline constexpr wchar_t kPeerMarkerVariable[] = L"ZB_PEER_MARKER";
inline constexpr wchar_t kPeerStartedEventVariable[] = L"ZB_PEER_STARTED_EVENT";
inline constexpr wchar_t kPeerIdleVariable[] = L"ZB_PEER_IDLE_MS";

inline std::wstring PeerStopEventName(unsigned long processId) {
  return L"Local\\Zerbaloc.Stop." + std::to_wstring(processId);
}
