/*
 * Runs a scripted named-pipe server: the constructor creates the pipe and starts a thread that
 * hands the script one TServerEnd, and the destructor sets the stop event, joins the thread and
 * closes the handles. Connects, reads and writes are overlapped, and a pending one goes through
 * Finish, which waits with both the time-out and the stop event. Framed transfers are built on the
 * single-message calls.
 */
#include "TestPipeServer.h"

#include <algorithm>

#include "pipes/PipePacket.h"
#include "tests/support/Overlapped.h"

std::wstring UniquePipeName(const wchar_t* tag) {
  static std::atomic<int> serial{0};
  // With tag srv in process 1234 the first name is zbtest.srv.1234.1; the atomic increment gives
  // concurrent callers different numbers.
  return L"zbtest." + std::wstring(tag) + L"." + std::to_wstring(GetCurrentProcessId()) + L"." +
         std::to_wstring(++serial);
}

bool TServerEnd::Finish(OVERLAPPED& o, DWORD& transferred, DWORD timeout) {
  const DWORD e = testing_support::FinishOverlapped(FPipe, o, transferred, timeout, FStop);
  if (e == ERROR_SUCCESS) return true;
  FLastError = e;
  return false;
}

bool TServerEnd::WaitForClient(DWORD timeout) {
  OVERLAPPED o{};
  o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool ok = ConnectNamedPipe(FPipe, &o) != FALSE;
  if (!ok) {
    const DWORD e = GetLastError();
    DWORD unused;
    // ERROR_NO_DATA: the client came and has gone already; it did connect,
    // and the next read tells how it left.
    ok = e == ERROR_PIPE_CONNECTED || e == ERROR_NO_DATA || (e == ERROR_IO_PENDING && Finish(o, unused, timeout));
    // For a pending connect Finish has already stored the real error, which ERROR_IO_PENDING must
    // not overwrite.
    if (!ok && e != ERROR_IO_PENDING) FLastError = e;
  }
  CloseHandle(o.hEvent);
  return ok;
}

std::optional<Bytes> TServerEnd::ReadMessage(DWORD timeout) {
  OVERLAPPED o{};
  o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Bytes message;
  Bytes buffer(4096);
  std::optional<Bytes> result;
  // A 10000-byte message takes two full buffers of 4096 and a last read of 1808; the time-out
  // applies to each read, not to the whole message.
  for (;;) {
    DWORD got = 0;
    DWORD e = 0;
    if (!ReadFile(FPipe, buffer.data(), static_cast<DWORD>(buffer.size()), &got, &o)) {
      e = GetLastError();
      if (e == ERROR_IO_PENDING) e = Finish(o, got, timeout) ? 0 : FLastError;
    }
    if (e == 0) {
      message.insert(message.end(), buffer.begin(), buffer.begin() + got);
      result = std::move(message);
      break;
    }
    if (e != ERROR_MORE_DATA) {
      FLastError = e;
      break;
    }
    // The buffer is full and the message goes on.
    message.insert(message.end(), buffer.begin(), buffer.end());
  }
  CloseHandle(o.hEvent);
  return result;
}

std::optional<Bytes> TServerEnd::ReadFramed(DWORD timeout) {
  std::optional<Bytes> first = ReadMessage(timeout);
  uint32_t kind = 0;
  if (!first || !IsControlPacket(first->data(), static_cast<int64_t>(first->size()), kind)) return first;
  // An end packet without a start is a framing error; it leaves FLastError as it was.
  if (kind != kPacketStart) return std::nullopt;
  Bytes joined;
  for (;;) {
    std::optional<Bytes> next = ReadMessage(timeout);
    if (!next) return std::nullopt;
    if (IsControlPacket(next->data(), static_cast<int64_t>(next->size()), kind))
      return kind == kPacketEnd ? std::optional<Bytes>(std::move(joined)) : std::nullopt;
    joined.insert(joined.end(), next->begin(), next->end());
  }
}

bool TServerEnd::WriteMessage(const void* data, size_t size, DWORD timeout) {
  OVERLAPPED o{};
  o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD done = 0;
  bool ok = WriteFile(FPipe, data, static_cast<DWORD>(size), &done, &o) != FALSE;
  if (!ok) {
    const DWORD e = GetLastError();
    if (e == ERROR_IO_PENDING)
      ok = Finish(o, done, timeout);
    else
      FLastError = e;
  }
  CloseHandle(o.hEvent);
  return ok;
}

bool TServerEnd::WriteFramed(const Bytes& data, DWORD timeout) {
  const TControlPacket start = MakeControlPacket(kPacketStart);
  const TControlPacket end = MakeControlPacket(kPacketEnd);
  if (!WriteMessage(&start, sizeof start, timeout)) return false;
  // 150000 bytes go out as chunks of 65534, 65534 and 18932; empty data sends only the two
  // packets.
  for (size_t offset = 0; offset < data.size(); offset += kPipeMaxChunk)
    if (!WriteMessage(data.data() + offset, std::min<size_t>(data.size() - offset, kPipeMaxChunk), timeout))
      return false;
  return WriteMessage(&end, sizeof end, timeout);
}

void TServerEnd::Close() {
  // The script may have closed the pipe already; the reset handle keeps the destructor from
  // closing it twice.
  if (FPipe != INVALID_HANDLE_VALUE) CloseHandle(FPipe);
  FPipe = INVALID_HANDLE_VALUE;
}

// Members initialise in declaration order: Path() needs FName, and FEnd needs FStop. The thread
// starts in the body, once everything it uses exists.
TTestPipeServer::TTestPipeServer(TScript script, DWORD bufferSize)
    : FName(UniquePipeName(L"srv")),
      FStop(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      FDone(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      FEnd(CreateNamedPipeW(Path().c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, bufferSize, bufferSize, 0,
                            nullptr),
           FStop) {
  FThread = std::thread([this, script = std::move(script)] {
    if (FEnd.Pipe() != INVALID_HANDLE_VALUE) script(FEnd);
    SetEvent(FDone);
  });
}

TTestPipeServer::~TTestPipeServer() {
  // Stop comes first, or a script in HangUntilStopped would block the join; the handles close only
  // once the thread no longer uses them.
  SetEvent(FStop);
  FThread.join();
  FEnd.Close();
  CloseHandle(FStop);
  CloseHandle(FDone);
}
