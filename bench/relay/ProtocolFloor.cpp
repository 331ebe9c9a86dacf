// The protocol floor: everything the host must do on the wire, and nothing
// else. One thread, no object model, no notifications between threads: it
// reads a framed message from standard input, encrypts it under the
// transport key, writes it to the desktop application's pipe as start
// packet, chunks of at most 65534 bytes and end packet, each flushed, reads
// the one reply (plain, or joined from packets), decrypts it and writes it
// to standard output as the host does: the length as four one-byte writes,
// then the payload.
//
// Options take single steps away, so that the cost of each can be read off
// against the full protocol side by side:
//   --length-with-payload  one write for length and payload
//   --no-flush             no FlushFileBuffers after the writes
// or add one:
//   --worker-thread        the pipe belongs to a second thread, as in the
//                          host: the main thread hands each request over
//                          and waits until the worker has taken it, then
//                          until the worker delivers the reply by a message
//                          sent to the main thread's window, which decrypts
//                          and writes it there
//   --overlapped           with --worker-thread: the worker's pipe is opened
//                          for overlapped I/O and keeps a read pending
//                          whenever it is quiet, as the host's worker does;
//                          the reply completes that read (a message longer
//                          than the read asks for is finished as the host
//                          does, after asking the pipe how much is left)
//   --pipe-client          the pipe is the host's own pipe client: its
//                          worker thread with overlapped reads and writes
//                          and a wait after each record, the write queue,
//                          the synchronous notifications; what the host adds
//                          around it (choosing local commands, the checks
//                          before each message, the log, the wiping) is left
//                          out
//
//   zbProtocolFloor.exe [options]
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/relay/FloorPipe.h"
#include "crypto/CryptStream.h"
#include "crypto/KeyHash.h"
#include "host/Probes.h"
#include "pipes/Finally.h"
#include "pipes/PipeClient.h"
#include "rtl/Encoding.h"
#include "rtl/Handles.h"
#include "rtl/Streams.h"

namespace {

constexpr DWORD kChunk = 65534;

struct TOptions {
  bool LengthWithPayload = false;
  bool Flush = true;
  bool WorkerThread = false;
  bool PipeClient = false;
  bool Overlapped = false;
};

uint32_t Word(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// 0 for data, else the kind word of a control packet.
uint32_t ControlKind(const std::vector<uint8_t>& m) {
  if (m.size() != 16 || Word(m.data()) != 16 || Word(m.data() + 4) != 0x4347414D || Word(m.data() + 12) != 0x4347414D)
    return 0;
  return Word(m.data() + 8);
}

bool WriteRecord(HANDLE pipe, const void* data, DWORD size, const TOptions& options) {
  DWORD written = 0;
  if (!WriteFile(pipe, data, size, &written, nullptr) || written != size) return false;
  if (options.Flush) FlushFileBuffers(pipe);
  return true;
}

// The same on a pipe opened for overlapped I/O, waiting for the write.
bool WriteRecordOverlapped(HANDLE pipe, HANDLE event, const void* data, DWORD size, const TOptions& options) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  DWORD written = 0;
  if (!WriteFile(pipe, data, size, &written, &overlapped)) {
    if (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(pipe, &overlapped, &written, TRUE)) return false;
  }
  if (options.Flush) FlushFileBuffers(pipe);
  return written == size;
}

constexpr uint32_t kStartPacket[4] = {16, 0x4347414D, 0x424D5453, 0x4347414D};
constexpr uint32_t kEndPacket[4] = {16, 0x4347414D, 0x424D5445, 0x4347414D};

// Start packet, chunks, end packet, each through write(data, size).
template <typename TWrite>
bool SendPackets(const std::vector<uint8_t>& payload, TWrite write) {
  if (!write(kStartPacket, 16)) return false;
  for (size_t offset = 0; offset < payload.size(); offset += kChunk) {
    const DWORD size = static_cast<DWORD>(std::min<size_t>(kChunk, payload.size() - offset));
    if (!write(payload.data() + offset, size)) return false;
  }
  return write(kEndPacket, 16);
}

bool SendRequest(HANDLE pipe, const std::vector<uint8_t>& payload, const TOptions& options) {
  return SendPackets(payload, [&](const void* data, DWORD size) { return WriteRecord(pipe, data, size, options); });
}

// The application's one reply: a plain message, or the chunks between a
// start and an end packet.
bool ReadReply(HANDLE pipe, std::vector<uint8_t>& reply) {
  if (!ReadPipeMessage(pipe, reply, kChunk)) return false;
  if (ControlKind(reply) != 0x424D5453) return true;
  reply.clear();
  std::vector<uint8_t> message;
  for (;;) {
    if (!ReadPipeMessage(pipe, message, kChunk)) return false;
    const uint32_t kind = ControlKind(message);
    if (kind == 0x424D5445) return true;
    if (kind != 0) return false;
    reply.insert(reply.end(), message.begin(), message.end());
  }
}

void WriteFrame(HANDLE output, const std::vector<uint8_t>& payload, const TOptions& options) {
  const auto n = static_cast<uint32_t>(payload.size());
  DWORD written = 0;
  if (options.LengthWithPayload) {
    std::vector<uint8_t> frame(4 + payload.size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(n >> (8 * i));
    std::memcpy(frame.data() + 4, payload.data(), payload.size());
    WriteFile(output, frame.data(), static_cast<DWORD>(frame.size()), &written, nullptr);
    return;
  }
  for (int i = 0; i < 4; ++i) {
    const auto byte = static_cast<uint8_t>(n >> (8 * i));
    WriteFile(output, &byte, 1, &written, nullptr);
  }
  WriteFile(output, payload.data(), n, &written, nullptr);
}

// What the main thread and the pipe's worker thread share.
struct THandOver {
  HANDLE Pipe = INVALID_HANDLE_VALUE;
  const TOptions* Options = nullptr;
  HANDLE RequestReady = nullptr;  // the main thread has put a request in Request
  HANDLE Taken = nullptr;         // the worker has taken it
  std::vector<uint8_t> Request;   // empty: no more requests
  HWND Window = nullptr;          // the main thread's, for the replies
  // Set by the main thread's window procedure.
  const uint8_t* Key = nullptr;
  HANDLE Output = nullptr;
  bool Replied = false;
  bool Failed = false;
};

constexpr UINT kReplyMessage = WM_APP + 1;

void Decrypt(const std::vector<uint8_t>& reply, const uint8_t* key, HANDLE output, const TOptions& options) {
  TBytesStream received(const_cast<std::vector<uint8_t>&>(reply));
  TBytesStream decrypted;
  decrypted.Bytes().reserve(reply.size());
  CryptStream(received, decrypted, key, 32, false);
  if (decrypted.Bytes().size() > 4) WriteFrame(output, decrypted.Bytes(), options);
}

LRESULT CALLBACK HandOverWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != kReplyMessage) return DefWindowProcW(window, message, wParam, lParam);
  auto& handOver = *reinterpret_cast<THandOver*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  handOver.Replied = true;
  if (wParam == 0)
    handOver.Failed = true;
  else
    Decrypt(*reinterpret_cast<const std::vector<uint8_t>*>(lParam), handOver.Key, handOver.Output, *handOver.Options);
  return 0;
}

DWORD WINAPI HandOverWorker(void* parameter) {
  auto& handOver = *static_cast<THandOver*>(parameter);
  std::vector<uint8_t> request;
  std::vector<uint8_t> reply;
  for (;;) {
    if (WaitForSingleObject(handOver.RequestReady, INFINITE) != WAIT_OBJECT_0) return 1;
    request.swap(handOver.Request);
    handOver.Request.clear();
    SetEvent(handOver.Taken);
    if (request.empty()) return 0;
    const bool ok = SendRequest(handOver.Pipe, request, *handOver.Options) && ReadReply(handOver.Pipe, reply);
    SendMessageW(handOver.Window, kReplyMessage, ok ? 1 : 0, reinterpret_cast<LPARAM>(&reply));
  }
}

// The worker of --overlapped: one wait for the next request or the pending
// read; the reply arrives into that read.
DWORD WINAPI OverlappedHandOverWorker(void* parameter) {
  auto& handOver = *static_cast<THandOver*>(parameter);
  const TUniqueHandleNull readEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const TUniqueHandleNull writeEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::vector<uint8_t> buffer(kChunk);
  std::vector<uint8_t> message;
  std::vector<uint8_t> reply;
  std::vector<uint8_t> request;
  OVERLAPPED read{};
  bool pending = false;
  // A read still in flight writes into read and buffer until it has been
  // cancelled and has completed: on every way out, before they go.
  TFinally cancel([&] {
    if (!pending) return;
    CancelIo(handOver.Pipe);
    DWORD unused = 0;
    GetOverlappedResult(handOver.Pipe, &read, &unused, TRUE);
  });
  DWORD asked = kChunk;
  bool joining = false;
  if (!readEvent || !writeEvent) {
    SendMessageW(handOver.Window, kReplyMessage, 0, 0);
    return 1;
  }
  const auto fail = [&] {
    SendMessageW(handOver.Window, kReplyMessage, 0, 0);
    return 1;
  };
  // After a read that ended with ERROR_MORE_DATA: the part read so far is
  // kept, and the next read asks for what is left.
  const auto more = [&]() {
    message.insert(message.end(), buffer.begin(), buffer.begin() + asked);
    DWORD left = 0;
    if (!PeekNamedPipe(handOver.Pipe, nullptr, 0, nullptr, nullptr, &left)) return false;
    if (left > buffer.size()) buffer.resize(left);
    asked = left;
    return true;
  };
  // A whole message has arrived: part of a reply, or all of one.
  const auto arrived = [&]() {
    const uint32_t kind = ControlKind(message);
    if (joining && kind == 0x424D5445) {
      joining = false;
      SendMessageW(handOver.Window, kReplyMessage, 1, reinterpret_cast<LPARAM>(&reply));
    } else if (joining) {
      reply.insert(reply.end(), message.begin(), message.end());
    } else if (kind == 0x424D5453) {
      joining = true;
      reply.clear();
    } else {
      reply.swap(message);
      SendMessageW(handOver.Window, kReplyMessage, 1, reinterpret_cast<LPARAM>(&reply));
    }
    message.clear();
    asked = kChunk;
  };
  // Reads until a read is pending; false on an error.
  const auto startRead = [&]() {
    for (;;) {
      read = OVERLAPPED{};
      read.hEvent = readEvent.Get();
      DWORD got = 0;
      if (ReadFile(handOver.Pipe, buffer.data(), asked, &got, &read)) {
        message.insert(message.end(), buffer.begin(), buffer.begin() + got);
        arrived();
        continue;
      }
      const DWORD error = GetLastError();
      if (error == ERROR_IO_PENDING) {
        pending = true;
        return true;
      }
      if (error != ERROR_MORE_DATA || !more()) return false;
    }
  };
  if (!startRead()) return fail();
  for (;;) {
    const HANDLE waits[2] = {handOver.RequestReady, readEvent.Get()};
    const DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0) {
      request.swap(handOver.Request);
      handOver.Request.clear();
      SetEvent(handOver.Taken);
      if (request.empty()) break;
      const bool sent = SendPackets(request, [&](const void* data, DWORD size) {
        return WriteRecordOverlapped(handOver.Pipe, writeEvent.Get(), data, size, *handOver.Options);
      });
      if (!sent) return fail();
    } else if (r == WAIT_OBJECT_0 + 1) {
      pending = false;
      DWORD got = 0;
      if (GetOverlappedResult(handOver.Pipe, &read, &got, TRUE)) {
        message.insert(message.end(), buffer.begin(), buffer.begin() + got);
        arrived();
      } else if (GetLastError() != ERROR_MORE_DATA || !more()) {
        return fail();
      }
      if (!startRead()) return fail();
    } else {
      return fail();
    }
  }
  return 0;
}

// Waits on the main thread, handling the messages the worker sends, until
// done() holds.
template <typename TDone>
void PumpUntil(HANDLE event, TDone done) {
  MSG msg;
  while (!done()) {
    if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      DispatchMessageW(&msg);
      continue;
    }
    if (done()) break;
    if (MsgWaitForMultipleObjects(event != nullptr ? 1 : 0, &event, FALSE, INFINITE, QS_SENDMESSAGE) == WAIT_OBJECT_0 &&
        event != nullptr)
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--length-with-payload")
      options.LengthWithPayload = true;
    else if (option == "--no-flush")
      options.Flush = false;
    else if (option == "--worker-thread")
      options.WorkerThread = true;
    else if (option == "--overlapped")
      options.Overlapped = true;
    else if (option == "--pipe-client")
      options.PipeClient = true;
    else
      return 2;
  }
  const std::wstring pipeName = BuildPipeName();
  TKey256 key{};
  DeriveTransportKey(key.data(), static_cast<int32_t>(key.size()), FromWide(pipeName));
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE pipe = INVALID_HANDLE_VALUE;
  std::vector<uint8_t> request;
  std::vector<uint8_t> reply;
  THandOver handOver;
  handOver.Options = &options;
  HANDLE worker = nullptr;
  std::unique_ptr<TPipeClient> client;
  if (options.PipeClient) {
    client = std::make_unique<TPipeClient>();
    client->SetPipeName(pipeName);
    client->OnPipeMessage = [&](TPipeClient&, HPIPE, TStream& stream) {
      std::vector<uint8_t> received(static_cast<size_t>(stream.Size()));
      stream.Read(received.data(), static_cast<int32_t>(received.size()));
      Decrypt(received, key.data(), output, options);
    };
  }
  for (;;) {
    uint8_t header[4];
    if (!ReadExactly(input, header, 4)) break;
    request.resize(Word(header));
    if (!ReadExactly(input, request.data(), static_cast<uint32_t>(request.size()))) break;
    if (client) {
      if (!client->Connected() && !client->Connect(0, true)) return 1;
      TBytesStream plaintext(request);
      TBytesStream ciphertext;
      ciphertext.Bytes().reserve(16 * (request.size() / 16 + 2));
      CryptStream(plaintext, ciphertext, key.data(), static_cast<int32_t>(key.size()), true);
      if (!client->SendStream(ciphertext) || !client->WaitForReply(10000)) break;
      continue;
    }
    // Connected with the first request, as the host does; the server check
    // is once per connection and not part of a round trip.
    if (pipe == INVALID_HANDLE_VALUE) {
      const std::wstring path = L"\\\\.\\pipe\\" + pipeName;
      if (!WaitNamedPipeW(path.c_str(), NMPWAIT_USE_DEFAULT_WAIT)) return 1;
      const DWORD overlapped = options.WorkerThread && options.Overlapped ? FILE_FLAG_OVERLAPPED : 0;
      pipe = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         overlapped | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
      if (pipe == INVALID_HANDLE_VALUE) return 1;
      DWORD mode = PIPE_READMODE_MESSAGE;
      SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    }
    TBytesStream plaintext(request);
    TBytesStream ciphertext;
    ciphertext.Bytes().reserve(16 * (request.size() / 16 + 2));
    CryptStream(plaintext, ciphertext, key.data(), static_cast<int32_t>(key.size()), true);
    if (!options.WorkerThread) {
      if (!SendRequest(pipe, ciphertext.Bytes(), options)) break;
      if (!ReadReply(pipe, reply)) break;
      Decrypt(reply, key.data(), output, options);
      continue;
    }
    if (worker == nullptr) {
      handOver.Pipe = pipe;
      handOver.Key = key.data();
      handOver.Output = output;
      handOver.RequestReady = CreateEventW(nullptr, FALSE, FALSE, nullptr);
      handOver.Taken = CreateEventW(nullptr, FALSE, FALSE, nullptr);
      WNDCLASSW windowClass{};
      windowClass.lpfnWndProc = HandOverWindowProc;
      windowClass.hInstance = GetModuleHandleW(nullptr);
      windowClass.lpszClassName = L"zbProtocolFloorHandOver";
      RegisterClassW(&windowClass);
      handOver.Window = CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        windowClass.hInstance, nullptr);
      SetWindowLongPtrW(handOver.Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&handOver));
      worker = CreateThread(nullptr, 0, options.Overlapped ? OverlappedHandOverWorker : HandOverWorker, &handOver, 0,
                            nullptr);
      if (handOver.Window == nullptr || worker == nullptr) return 1;
    }
    handOver.Request.swap(ciphertext.Bytes());
    handOver.Replied = false;
    SetEvent(handOver.RequestReady);
    PumpUntil(handOver.Taken, [] { return false; });
    PumpUntil(nullptr, [&handOver] { return handOver.Replied; });
    if (handOver.Failed) break;
  }
  if (worker != nullptr) {
    handOver.Request.clear();
    SetEvent(handOver.RequestReady);
    WaitForSingleObject(worker, 10000);
    CloseHandle(worker);
  }
  if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
  return 0;
}
