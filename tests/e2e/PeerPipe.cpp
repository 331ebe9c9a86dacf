/*
 * Acts as a client of the application's pipe: it encrypts a request, writes it as one or more pipe
 * messages, then reads the answer, joins its packets and decrypts it. SendRequest runs through
 * EncryptForPeer and WriteMessage, ReadReply through ReadMessage and DecryptFromPeer. Reads and
 * writes share one event, so a TPeerPipe carries one operation at a time. The constructor reports
 * failure only through an empty handle, so Valid() comes before any traffic.
 */
#include "tests/e2e/PeerPipe.h"

#include <vector>

#include "crypto/CryptStream.h"
#include "crypto/KeyHash.h"
#include "host/Probes.h"
#include "peer/PeerPackets.h"
#include "rtl/Encoding.h"
#include "rtl/Streams.h"
#include "tests/support/Overlapped.h"

namespace {

TKey256 UserKey() {
  TKey256 key{};
  // Only UserPipeName() goes in: a TPeerPipe opened under another pipeName still uses this key.
  DeriveTransportKey(key.data(), 32, FromWide(UserPipeName()));
  return key;
}

}  // namespace

std::wstring UserPipeName() { return BuildPipeName(); }

std::string EncryptForPeer(std::string_view plaintext) {
  static const TKey256 key = UserKey();
  std::vector<uint8_t> bytes(plaintext.begin(), plaintext.end());
  TBytesStream source(bytes);
  TBytesStream payload;
  CryptStream(source, payload, key.data(), 32, true);
  return std::string(payload.Bytes().begin(), payload.Bytes().end());
}

bool DecryptFromPeer(std::string_view payload, std::string& plaintext) {
  static const TKey256 key = UserKey();
  std::vector<uint8_t> bytes(payload.begin(), payload.end());
  TBytesStream source(bytes);
  TBytesStream decrypted;
  // Only a cipher failure becomes false, with plaintext left untouched; other exceptions pass
  // through.
  try {
    CryptStream(source, decrypted, key.data(), 32, false);
  } catch (const ECipherException&) {
    return false;
  }
  plaintext.assign(decrypted.Bytes().begin(), decrypted.Bytes().end());
  return true;
}

TPeerPipe::TPeerPipe(DWORD waitMs, const std::wstring& pipeName) : FEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  const std::wstring path = L"\\\\.\\pipe\\" + pipeName;
  // Fails at once when no such pipe exists; waitMs only bounds the wait for a free instance.
  if (!WaitNamedPipeW(path.c_str(), waitMs)) return;
  // The server may identify this client but not act as it; without SECURITY_SQOS_PRESENT the level
  // would be ignored.
  FPipe.Reset(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!FPipe) return;
  // A client handle opens in byte mode, where message boundaries are lost; ReadMessage depends on
  // them.
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(FPipe.Get(), &mode, nullptr, nullptr)) FPipe.Reset();
}

bool TPeerPipe::WriteMessage(std::string_view bytes, DWORD timeoutMs) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = FEvent.Get();
  ResetEvent(overlapped.hEvent);
  if (!WriteFile(FPipe.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &overlapped) &&
      GetLastError() != ERROR_IO_PENDING) {
    return false;
  }
  DWORD written = 0;
  return testing_support::FinishOverlapped(FPipe.Get(), overlapped, written, timeoutMs) == ERROR_SUCCESS &&
         written == bytes.size();
}

bool TPeerPipe::SendRequest(std::string_view plaintext, bool packets) {
  const std::string payload = EncryptForPeer(plaintext);
  if (!packets) return WriteMessage(payload);
  const auto start = PeerControlPacket(kPeerPacketStart);
  const auto end = PeerControlPacket(kPeerPacketEnd);
  if (!WriteMessage(std::string_view(reinterpret_cast<const char*>(start.data()), start.size()))) return false;
  // With chunks of 65534 bytes, a payload of 70000 goes out as 65534 and 4466.
  for (size_t offset = 0; offset < payload.size(); offset += kPeerChunkSize) {
    if (!WriteMessage(std::string_view(payload).substr(offset, kPeerChunkSize))) return false;
  }
  return WriteMessage(std::string_view(reinterpret_cast<const char*>(end.data()), end.size()));
}

TPipeRead TPeerPipe::ReadMessage(std::string& message, DWORD timeoutMs) {
  message.clear();
  std::vector<char> buffer(65536);
  for (;;) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = FEvent.Get();
    ResetEvent(overlapped.hEvent);
    if (!ReadFile(FPipe.Get(), buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &overlapped)) {
      const DWORD error = GetLastError();
      // ERROR_MORE_DATA means the buffer filled before the message ended: 100000 bytes arrive as
      // 65536, then 34464 on the next pass.
      if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) return TPipeRead::Gone;
    }
    // A read cancelled too late still delivers its message; the rest of a
    // message that has begun gets the same bound as its start.
    DWORD read = 0;
    const DWORD error = testing_support::FinishOverlapped(FPipe.Get(), overlapped, read, timeoutMs);
    const bool complete = error == ERROR_SUCCESS;
    // Appended before the result is checked, since a partial read also brings bytes; after Timeout
    // or Gone, message may hold a fragment.
    message.append(buffer.data(), read);
    if (complete) return TPipeRead::Message;
    if (error == WAIT_TIMEOUT) return TPipeRead::Timeout;
    if (error != ERROR_MORE_DATA) return TPipeRead::Gone;
  }
}

TPeerPipe::TReply TPeerPipe::ReadReply(std::string& plaintext, DWORD timeoutMs) {
  std::string message;
  std::string joined;
  bool joining = false;
  for (;;) {
    // The timeout applies to each read anew, so a reply in many packets may take longer than
    // timeoutMs in total.
    const TPipeRead read = ReadMessage(message, timeoutMs);
    if (read == TPipeRead::Timeout) return TReply::Timeout;
    if (read == TPipeRead::Gone) return TReply::Gone;
    const auto kind = ClassifyPeerMessage(reinterpret_cast<const uint8_t*>(message.data()), message.size());
    if (kind == TPeerPacketKind::Start) {
      joining = true;
      // A second start packet discards the chunks gathered so far.
      joined.clear();
      continue;
    }
    if (kind == TPeerPacketKind::Data && joining) {
      joined += message;
      continue;
    }
    if (kind == TPeerPacketKind::End && joining) {
      message = joined;
    } else if (kind != TPeerPacketKind::Data) {
      // An end packet with no start before it is skipped, while data outside a start and end pair
      // falls through as a whole reply.
      continue;
    }
    if (DecryptFromPeer(message, plaintext)) return TReply::Reply;
    plaintext = message;
    return TReply::Undecryptable;
  }
}
