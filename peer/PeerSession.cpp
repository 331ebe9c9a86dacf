/*
 * Serves one client connection on its own thread. Run reads pipe messages, joins framed ones into
 * a request and passes it to Answer, which decrypts it, builds the reply and sends it through
 * SendPlaintext, SendPipeMessage and WriteMessage. The TNext that comes back decides whether the
 * loop goes on. Reads and writes are overlapped so that waiting for them can also watch the
 * server's quit event. The request and answer counters choose when the configured behaviours take
 * effect.
 */
#include "peer/PeerSession.h"

#include <string>

#include "crypto/CryptStream.h"
#include "host/Probes.h"
#include "peer/PeerControl.h"
#include "peer/PeerPackets.h"
#include "rtl/SecureZero.h"
#include "rtl/Streams.h"

namespace {

constexpr DWORD kReadBufferSize = 65536;

// Shorter than the smallest payload (32 bytes), so it can never decrypt.
constexpr char kUndecryptable[] = "not an encrypted payload";

}  // namespace

// Creating the events can fail; Run tests both before it touches the pipe.
TPeerSession::TPeerSession(const TPeerShared& shared, TUniqueFileHandle pipe, unsigned connection)
    : FShared(shared),
      FPipe(std::move(pipe)),
      FConnection(connection),
      FReadEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      FWriteEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      FReadBuffer(kReadBufferSize) {}

void TPeerSession::Run() noexcept {
  TNext next = TNext::Stop;
  try {
    next = TNext::Continue;
    std::vector<uint8_t> message;
    std::vector<uint8_t> joined;
    bool joining = false;
    if (!FReadEvent || !FWriteEvent) next = TNext::Stop;
    // Whoever opens the pipe learns nothing and can ask nothing unless it is
    // the host beside us: checked before the first byte either way, as the
    // host checks us.
    if (next == TNext::Continue && !FShared.Behaviour.AnyClient && !PipeClientIs(FPipe.Get(), FShared.TrustedClient)) {
      FShared.Log.Line(PeerLogLine("refused", {FConnection}));
      DisconnectNamedPipe(FPipe.Get());
      next = TNext::Stop;
    }
    if (next == TNext::Continue && FShared.Behaviour.Hello && !SendUnsolicited()) next = TNext::Stop;
    while (next == TNext::Continue) {
      // Counts pipe messages, not requests: with a limit of 2, a framed request is left after its
      // start packet and first data message. A limit of 0 holds before the first read.
      if (FMessagesRead == FShared.Behaviour.StopReading) {
        Hold();
        next = TNext::Stop;
        break;
      }
      // A request begins with its first pipe message; the rest of it is
      // read at once.
      const std::vector<DWORD>& late = FShared.Behaviour.ReadLateMs;
      // FRequests is the number of requests so far, so with pauses of 100 and 0 the first request
      // waits 100 ms, the second not at all and the third 100 ms again.
      if (!joining && !late.empty() && !Pause(late[FRequests % late.size()])) {
        next = TNext::Stop;
        break;
      }
      if (!ReadMessage(message)) {
        next = TNext::Stop;
        break;
      }
      ++FMessagesRead;
      FBytesRead += message.size();
      switch (ClassifyPeerMessage(message.data(), message.size())) {
        case TPeerPacketKind::Start:
          // A message still being joined is dropped, as every reader does.
          SecureZero(joined.data(), joined.size());
          joined.clear();
          joining = true;
          break;
        case TPeerPacketKind::End:
          // An end packet without a start packet is ignored.
          if (joining) {
            joining = false;
            next = Answer(joined);
            joined.clear();
          }
          break;
        case TPeerPacketKind::OtherControl:
          // Gives up the message being joined; data messages that follow count as requests of
          // their own until the next start packet.
          joining = false;
          joined.clear();
          break;
        case TPeerPacketKind::Data:
          if (joining) {
            joined.insert(joined.end(), message.begin(), message.end());
          } else {
            next = Answer(message);
          }
          break;
      }
    }
  } catch (...) {
    // Out of memory: the connection ends like any other failure.
    next = TNext::Stop;
  }
  FShared.Log.Line(PeerLogLine("end", {FConnection, FMessagesRead, FBytesRead}));
  // Only a close asked for by the behaviour waits for the client. After Stop, the pipe is closed
  // by the destructor without a flush.
  if (next == TNext::Close) {
    // Closing discards what the client has not read yet: wait for it.
    FlushFileBuffers(FPipe.Get());
    FPipe.Reset();
    // Comes on top of the release SendPipeMessage makes for each message sent, and only after the
    // pipe is closed, so a counter can tell the close from the last reply.
    if (FShared.Signal != nullptr) ReleaseSemaphore(FShared.Signal, 1, nullptr);
  }
}

bool TPeerSession::AwaitIo(OVERLAPPED& overlapped) {
  // The I/O event comes first because the lowest signalled index is reported: I/O that completes
  // together with the stop still counts as done.
  const HANDLE waits[2] = {overlapped.hEvent, FShared.Quit};
  if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) return true;
  // The system writes into the record and the buffer until the cancelled
  // I/O has completed.
  CancelIo(FPipe.Get());
  DWORD ignored = 0;
  GetOverlappedResult(FPipe.Get(), &overlapped, &ignored, TRUE);
  return false;
}

// Collects one whole pipe message, however long. A message of 100000 bytes takes two rounds: 65536
// bytes with ERROR_MORE_DATA, then the remaining 34464. On false the content may be partial and
// must not be used.
bool TPeerSession::ReadMessage(std::vector<uint8_t>& message) {
  message.clear();
  for (;;) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = FReadEvent.Get();
    ResetEvent(overlapped.hEvent);
    if (!ReadFile(FPipe.Get(), FReadBuffer.data(), kReadBufferSize, nullptr, &overlapped)) {
      const DWORD error = GetLastError();
      if (error == ERROR_IO_PENDING) {
        if (!AwaitIo(overlapped)) return false;
      } else if (error != ERROR_MORE_DATA) {
        return false;  // the client has gone
      }
    }
    DWORD read = 0;
    // Reached after immediate success, a finished wait or ERROR_MORE_DATA; the overlapped record
    // holds the byte count in each case.
    const bool complete = GetOverlappedResult(FPipe.Get(), &overlapped, &read, FALSE) != FALSE;
    const DWORD error = complete ? ERROR_SUCCESS : GetLastError();
    message.insert(message.end(), FReadBuffer.begin(), FReadBuffer.begin() + read);
    if (complete) return true;
    if (error != ERROR_MORE_DATA) return false;
  }
}

bool TPeerSession::WriteMessage(const uint8_t* data, size_t size, uint32_t& written) {
  // Tested before writing, so a limit of 1 with packets lets the start packet out and stalls
  // before the data. Without packets only 0 has an effect, as there is just one message.
  if (written == FShared.Behaviour.StallReply) {
    Hold();
    return false;
  }
  OVERLAPPED overlapped{};
  overlapped.hEvent = FWriteEvent.Get();
  ResetEvent(overlapped.hEvent);
  if (!WriteFile(FPipe.Get(), data, static_cast<DWORD>(size), nullptr, &overlapped)) {
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING || !AwaitIo(overlapped)) return false;
  }
  DWORD count = 0;
  if (!GetOverlappedResult(FPipe.Get(), &overlapped, &count, FALSE) || count != size) return false;
  ++written;
  return true;
}

bool TPeerSession::SendPipeMessage(const std::vector<uint8_t>& message) {
  uint32_t written = 0;
  // A payload of 70000 bytes goes out as four messages: start, 65534 bytes, 4466 bytes, end.
  if (FShared.Behaviour.Packets) {
    const auto start = PeerControlPacket(kPeerPacketStart);
    if (!WriteMessage(start.data(), start.size(), written)) return false;
    for (size_t offset = 0; offset < message.size(); offset += kPeerChunkSize) {
      const size_t chunk = std::min(kPeerChunkSize, message.size() - offset);
      if (!WriteMessage(message.data() + offset, chunk, written)) return false;
    }
    const auto end = PeerControlPacket(kPeerPacketEnd);
    if (!WriteMessage(end.data(), end.size(), written)) return false;
  } else if (!WriteMessage(message.data(), message.size(), written)) {
    return false;
  }
  // Once per complete message sent, not once per packet.
  SignalRead();
  return true;
}

// Zeroes the caller's plaintext once it is encrypted, so pass a buffer that is not needed
// afterwards.
bool TPeerSession::SendPlaintext(std::vector<uint8_t>& plaintext) {
  TBytesStream source(plaintext);
  TBytesStream encrypted;
  encrypted.Bytes().reserve(16 * (plaintext.size() / 16 + 2));  // the payload's exact size
  CryptStream(source, encrypted, FShared.Key.data(), static_cast<int32_t>(FShared.Key.size()), true);
  SecureZero(plaintext.data(), plaintext.size());
  return SendPipeMessage(encrypted.Bytes());
}

// Does not touch FAnswered, so these messages do not count towards CloseAfter.
bool TPeerSession::SendUnsolicited() {
  const std::string text = PeerUnsolicited(FConnection);
  std::vector<uint8_t> own(text.begin(), text.end());
  return SendPlaintext(own);
}

void TPeerSession::SignalRead() {
  // Without a semaphore there is no flush either, and the session does not wait for the client to
  // read. The flush does not watch the quit event; TPeerServer::Stop ends it with
  // CancelSynchronousIo.
  if (FShared.Signal == nullptr) return;
  // Returns once the client has read everything written so far.
  FlushFileBuffers(FPipe.Get());
  ReleaseSemaphore(FShared.Signal, 1, nullptr);
}

// Keeps the pipe open without reading or writing until the server stops. Signalling first tells
// whoever counts that the stall has been reached.
void TPeerSession::Hold() {
  SignalRead();
  WaitForSingleObject(FShared.Quit, INFINITE);
}

// True when the full time has passed, false when the server stops meanwhile.
bool TPeerSession::Pause(DWORD ms) { return WaitForSingleObject(FShared.Quit, ms) == WAIT_TIMEOUT; }

TPeerSession::TNext TPeerSession::Answer(std::vector<uint8_t>& payload) {
  const TPeerBehaviour& behaviour = FShared.Behaviour;
  // Numbered from 1 and counted even if decryption fails, unlike FAnswered, which grows only after
  // a reply was sent.
  const uint32_t request = ++FRequests;
  SetEvent(FShared.Activity);

  TBytesStream source(payload);
  TBytesStream decrypted;
  decrypted.Bytes().reserve(payload.size());  // more than the plaintext needs
  try {
    CryptStream(source, decrypted, FShared.Key.data(), static_cast<int32_t>(FShared.Key.size()), false);
  } catch (const ECipherException&) {
    FShared.Log.Line(PeerLogLine("undecryptable", {FConnection, request}));
    return TNext::Continue;
  }
  std::vector<uint8_t>& plaintext = decrypted.Bytes();
  FShared.Log.Line(PeerLogLine("request", {FConnection, request, plaintext.size()}));

  std::vector<uint8_t> reply;
  if (behaviour.PatternReply) {
    const std::string text = PeerPattern(behaviour.PatternSize);
    reply.assign(text.begin(), text.end());
  } else if (!behaviour.Silent && !behaviour.Garbage) {
    // The echo is built in place: the request is copied once.
    const std::string head = PeerEchoHead(plaintext.size(), FConnection, request);
    // The extra byte is for the closing brace.
    reply.reserve(head.size() + plaintext.size() + 1);
    reply.assign(head.begin(), head.end());
    reply.insert(reply.end(), plaintext.begin(), plaintext.end());
    reply.push_back('}');
  }
  SecureZero(plaintext.data(), plaintext.size());
  // Silent wins over the other reply options, but the request has been counted and logged by now.
  if (behaviour.Silent) return TNext::Continue;

  // With DelayedRequests at 2, requests 1 and 2 are delayed and request 3 is not.
  if (behaviour.DelayMs > 0 && request <= behaviour.DelayedRequests && !Pause(behaviour.DelayMs)) return TNext::Stop;
  // Logged before it goes out, so that the line comes before anything the
  // client does once it has the reply.
  FShared.Log.Line(PeerLogLine("reply", {FConnection, request, reply.size()}));
  bool sent = false;
  if (behaviour.Garbage) {
    // Skips encryption but not the framing; the terminating null is left out.
    sent = SendPipeMessage(std::vector<uint8_t>(kUndecryptable, kUndecryptable + sizeof(kUndecryptable) - 1));
  } else {
    sent = SendPlaintext(reply);
  }
  if (!sent) return TNext::Stop;
  ++FAnswered;

  // FAnswered is 1 only after the first reply, so this goes out once per connection, and before
  // the close check, so that CloseAfter at 1 still lets it through.
  if (behaviour.Unsolicited && FAnswered == 1 && !SendUnsolicited()) return TNext::Stop;
  // FAnswered is at least 1 here, so a CloseAfter of 0 does not close the connection.
  return FAnswered == behaviour.CloseAfter ? TNext::Close : TNext::Continue;
}
