#pragma once
// How tests, tools and the demo observe, steer and stop Zerbaloc.exe. Shared
// by the application and by whoever controls it; the application inherits
// the variables from the host that starts it.
//
//  - ZB_PEER_MARKER=<file>: once the application serves its pipe it appends
//    one line "<pid> <full path of its executable>\r\n" to the file.
//  - ZB_PEER_STARTED_EVENT=<name>: then it sets that named event (if it
//    exists), so a test can wait for the start without polling.
//  - ZB_PEER_IDLE_MS=<ms>: it ends by itself after that long without a
//    connection or a request; without the variable it runs until it is told
//    to stop.
//  - It stops when the event named by PeerStopEventName(its pid) is set.
//  - ZB_PEER_BEHAVIOUR=<option>[;<option>...]: how it answers (below).
//    Without it, every request gets PeerEcho at once.
//
// Behaviour options:
//   delay=MS          wait MS before each reply
//   delay-requests=N  only the first N requests of a connection are delayed
//   read-late=MS[,MS...]  before reading each request, wait the next of
//                     these times (the list is used round and round), as an
//                     application busy elsewhere reads late
//   silent            never reply
//   reply=N           reply with PeerPattern(N) instead of the echo
//   packets           send every message as start packet, chunks, end packet
//   garbage           reply with a message that cannot be decrypted
//   hello             on connecting, before reading anything, send
//                     PeerUnsolicited on its own
//   unsolicited       after the first reply of a connection, send
//                     PeerUnsolicited on its own
//   close-after=N     close the connection after answering N requests
//   stop-reading=N    read N pipe messages of a connection, then nothing more
//                     (the connection stays open)
//   stall-reply=N     write only the first N pipe messages of a reply, then
//                     nothing more (the connection stays open)
//   log=<file>        append one line per event (see PeerLog* below)
//   signal=<name>     release that named semaphore once whenever a message
//                     it wrote has been read by the other end, when it stops
//                     reading or writing, and when it has closed a connection
//                     (a semaphore, so that a test can count them)
//   any-client        serve any client of this user, not only
//                     zbMessagingHost.exe from the application's own folder
//                     (for tests and tools that connect directly); without
//                     it every other client is disconnected before a byte
//                     is read or written
//
// Log lines, each ended by "\r\n":
//   connect <connection>
//   refused <connection>    (the client is not the host beside it)
//   request <connection> <request> <plaintext length>
//   undecryptable <connection> <request>
//   reply <connection> <request> <plaintext length>
//   end <connection> <pipe messages read> <bytes read>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

inline constexpr wchar_t kPeerMarkerVariable[] = L"ZB_PEER_MARKER";
inline constexpr wchar_t kPeerStartedEventVariable[] = L"ZB_PEER_STARTED_EVENT";
inline constexpr wchar_t kPeerIdleVariable[] = L"ZB_PEER_IDLE_MS";
inline constexpr wchar_t kPeerBehaviourVariable[] = L"ZB_PEER_BEHAVIOUR";

inline std::wstring PeerStopEventName(unsigned long processId) {
  return L"Local\\Zerbaloc.Stop." + std::to_wstring(processId);
}

// The default answer: the request's bytes as they came, behind the numbers
// of the connection (counted from 1 since the application started) and of
// the request on that connection (from 1), and its length.
inline std::string PeerEchoHead(size_t requestLength, unsigned connection, unsigned requestNumber) {
  return "{\"connection\":" + std::to_string(connection) + ",\"request\":" + std::to_string(requestNumber) +
         ",\"length\":" + std::to_string(requestLength) + ",\"echo\":";
}
inline std::string PeerEcho(std::string_view request, unsigned connection, unsigned requestNumber) {
  std::string reply = PeerEchoHead(request.size(), connection, requestNumber);
  reply.append(request);
  reply += '}';
  return reply;
}

// The message of its own that "unsolicited" sends.
inline std::string PeerUnsolicited(unsigned connection) {
  return "{\"unsolicited\":true,\"connection\":" + std::to_string(connection) + "}";
}

// The reply of "reply=N": N bytes cycling through the letters and digits.
inline std::string PeerPattern(size_t size) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = kAlphabet[i % (sizeof(kAlphabet) - 1)];
  return bytes;
}

// One line of the event log, without its line end: "<event> <value>...".
inline std::string PeerLogLine(const char* event, std::initializer_list<uint64_t> values) {
  std::string line = event;
  for (const uint64_t value : values) line += " " + std::to_string(value);
  return line;
}
