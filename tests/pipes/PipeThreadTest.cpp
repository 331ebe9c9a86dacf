#include "pipes/PipeThread.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "PipeTestSupport.h"
#include "TestPipeServer.h"
#include "TestSupport.h"
#include "pipes/Finally.h"
#include "pipes/PipePacket.h"
#include "pipes/PipesUnit.h"
#include "pipes/ThreadCounter.h"
#include "pipes/WriteQueue.h"

using namespace testing_support;
using pipe_testing::TPrivateTemp;
using pipe_testing::TResources;

namespace {

Bytes Packet(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  const uint32_t words[4] = {w0, w1, w2, w3};
  Bytes b(16);
  std::memcpy(b.data(), words, 16);
  return b;
}
const Bytes kStart = Packet(16, kPacketMagic, kPacketStart, kPacketMagic);
const Bytes kEnd = Packet(16, kPacketMagic, kPacketEnd, kPacketMagic);

HANDLE OpenClientEnd(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (h != INVALID_HANDLE_VALUE) SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
  return h;
}

// One notification as the notify window saw it.
struct TNote {
  UINT Msg;
  HPIPE Pipe;
  int64_t LParam;
  Bytes Data;              // WM_PIPE_MESSAGE: the stream's content
  uint32_t BufferSize;     // WM_PIPE_MESSAGE: the worker's read buffer at that moment
  int64_t StreamPosition;  // WM_PIPE_MESSAGE: where the stream stood
  int TempFiles;           // WM_PIPE_MESSAGE: files in the temporary directory while it was handled
};

// A worker on a real pipe, notifying a window of the test's thread.
class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    FWnd = CreateObjWindow(TWindowMethod::Of<&Worker::NotifyProc>(this));
    ASSERT_NE(FWnd, nullptr);
    FKill.Reset(CreateEventW(nullptr, TRUE, TRUE, nullptr));  // set: the worker must reset it
  }

  void TearDown() override {
    Stop();
    DestroyObjWindow(FWnd);
    FKill.Reset();
    DrainMessages();
    EXPECT_EQ(ToString(TResources()), ToString(FBefore)) << "everything the worker had is released";
  }

  void NotifyProc(TWindowMessage& m) {
    switch (m.Msg) {
      case WM_PIPE_MESSAGE: {
        auto& stream = *reinterpret_cast<TStream*>(m.LParam);
        TNote note{m.Msg,
                   reinterpret_cast<HPIPE>(m.WParam),
                   m.LParam,
                   {},
                   FWorker->ReceiveBufferSize(),
                   stream.Position(),
                   FTemp ? static_cast<int>(testing_support::FilesIn(FTemp->Dir()).size()) : 0};
        note.Data.resize(static_cast<size_t>(stream.Size()));
        stream.Read(note.Data.data(), static_cast<int32_t>(note.Data.size()));
        FNotes.push_back(std::move(note));
        break;
      }
      case WM_PIPE_ERROR:
      case WM_PIPE_SENT:
      case WM_PIPE_CONTEXT:
        FNotes.push_back({m.Msg, reinterpret_cast<HPIPE>(m.WParam), m.LParam, {}, 0, 0, 0});
        break;
      default:
        m.Result = DefWindowProcW(FWnd, m.Msg, m.WParam, m.LParam);
    }
  }

  // Starts a server with the script, connects to it and starts a worker on
  // the client end.
  void Start(TTestPipeServer::TScript script, DWORD bufferSize = 65536, bool notifySent = true) {
    FNotes.clear();
    FEnded = false;
    FServer = std::make_unique<TTestPipeServer>(std::move(script), bufferSize);
    FPipe = OpenClientEnd(FServer->Path());
    ASSERT_NE(FPipe, INVALID_HANDLE_VALUE);
    FWorker = new TPipeThread(false, FWnd, GetCurrentThreadId(), FQueue, &FCounter, FPipe, FKill.Get(), notifySent);
    EXPECT_FALSE(Signalled(FKill.Get(), 0)) << "a new worker resets the kill event";
    FWorker->SetOnTerminate([this](TThread*) {
      FEnded = true;
      FWorker = nullptr;
    });
    FWorker->Run();
  }

  // Stops the worker if it still runs, waits until it is gone and stops the
  // server.
  void Stop() {
    if (FWorker != nullptr) {
      SetEvent(FKill.Get());
      EXPECT_TRUE(WaitEnded());
    }
    {
      TWatchdog watchdog(10000, "the worker's destruction");
      FCounter.WaitForEmpty();
    }
    FServer.reset();
    FQueue.Clear();
  }

  // Stop() when the scope ends: a script may capture the test's locals, and
  // an assertion that fails leaves the scope long before TearDown.
  auto StopAtScopeEnd() {
    return TFinally([this] {
      Stop();
      FTemp = nullptr;
    });
  }

  bool WaitEnded(DWORD ms = 10000) {
    return PumpUntil([this] { return FEnded; }, ms);
  }
  size_t Count(UINT msg) const {
    size_t n = 0;
    for (const TNote& note : FNotes) n += note.Msg == msg;
    return n;
  }
  std::vector<Bytes> Messages() const {
    std::vector<Bytes> out;
    for (const TNote& note : FNotes)
      if (note.Msg == WM_PIPE_MESSAGE) out.push_back(note.Data);
    return out;
  }
  bool PumpUntilMessages(size_t n, DWORD ms = 10000) {
    return PumpUntil([&] { return Count(WM_PIPE_MESSAGE) >= n || FEnded; }, ms);
  }
  void Enqueue(size_t size, uint8_t seed) {
    const Bytes data = Pattern(size, seed);
    FQueue.Enqueue(AllocPipeWrite(data.data(), static_cast<int32_t>(size)));
  }

  HWND FWnd = nullptr;
  TUniqueHandleNull FKill;
  TWriteQueue FQueue;
  TThreadCounter FCounter;
  TResources FBefore;  // after the fixture's own counted handles
  std::unique_ptr<TTestPipeServer> FServer;
  HPIPE FPipe = INVALID_HANDLE_VALUE;
  TPipeThread* FWorker = nullptr;
  bool FEnded = false;
  std::vector<TNote> FNotes;
  TPrivateTemp* FTemp = nullptr;
};

// Every message arrives whole in one notification, however it had to be
// read; the read buffer grows to the longest remainder and never shrinks.
TEST_F(Worker, MessagesOfAnySizeArriveWholeWithTheBufferGrownAsNeeded) {
  struct Row {
    const char* what;
    size_t size;
    uint32_t bufferAfter;
  };
  // The next read of a message is sized to what its previous read left, so
  // each connection ends with the one message that leaves a short read
  // size behind; the buffer sizes below are then exact.
  const std::vector<std::vector<Row>> connections = {
      {
          {"zero-length message is an empty stream", 0, 65534},
          {"fits the buffer exactly", 65534, 65534},
          {"one byte over: a second read of 1 byte", 65535, 65534},
      },
      {
          {"remainder above 65534 grows the buffer to it", 200000, 200000 - 65534},
          {"multi-megabyte message", 3 * 1024 * 1024, 3 * 1024 * 1024 - (200000 - 65534)},
          {"a later short message keeps the grown buffer", 10, 3 * 1024 * 1024 - (200000 - 65534)},
      },
  };
  for (const std::vector<Row>& rows : connections) {
    Start([&rows](TServerEnd& end) {
      if (!end.WaitForClient()) return;
      for (const Row& row : rows)
        if (!end.WriteMessage(Pattern(row.size, static_cast<uint8_t>(row.size)))) return;
      end.HangUntilStopped();
    });
    ASSERT_TRUE(PumpUntilMessages(rows.size()));
    ASSERT_EQ(Count(WM_PIPE_MESSAGE), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i].what);
      const TNote& note = FNotes[i];
      EXPECT_EQ(note.Pipe, FPipe);
      EXPECT_EQ(note.StreamPosition, 0);
      EXPECT_TRUE(note.Data == Pattern(rows[i].size, static_cast<uint8_t>(rows[i].size)))
          << "got " << note.Data.size() << " bytes";
      EXPECT_EQ(note.BufferSize, rows[i].bufferAfter);
    }
    EXPECT_EQ(Count(WM_PIPE_ERROR), 0u);
    Stop();
  }
}

// Packets are recognised by their exact shape only, and joined as the
// framing says.
TEST_F(Worker, ControlPacketsFrameMessagesAndLookAlikesAreData) {
  const uint32_t other = 0x58585858;  // "XXXX"
  const Bytes ten = Pattern(10, 1), twenty = Pattern(20, 2), five = Pattern(5, 3), seven = Pattern(7, 4);
  Bytes thirty = ten;
  thirty.insert(thirty.end(), twenty.begin(), twenty.end());
  const Bytes wrongSize = Packet(17, kPacketMagic, kPacketStart, kPacketMagic);
  const Bytes wrongMagic1 = Packet(16, other, kPacketStart, kPacketMagic);
  const Bytes wrongMagic2 = Packet(16, kPacketMagic, kPacketStart, other);
  const Bytes shortStart(kStart.begin(), kStart.end() - 1);
  Bytes longStart = kStart;
  longStart.push_back(0);
  struct Row {
    const char* what;
    std::vector<Bytes> sent;
    std::vector<Bytes> delivered;
  };
  const Row rows[] = {
      {"start, 10, 20, end: one message of 30 bytes", {kStart, ten, twenty, kEnd}, {thirty}},
      {"a second start drops the first join", {kStart, ten, kStart, five, kEnd}, {five}},
      {"a lone end packet delivers nothing", {kEnd, seven}, {seven}},
      {"a control packet of another kind drops the join",
       {kStart, ten, Packet(16, kPacketMagic, other, kPacketMagic), seven},
       {seven}},
      {"an empty join is an empty message", {kStart, kEnd}, {Bytes{}}},
      {"look-alikes are data, also inside a join",
       {wrongSize, wrongMagic1, wrongMagic2, shortStart, longStart, kStart, wrongMagic2, kEnd},
       {wrongSize, wrongMagic1, wrongMagic2, shortStart, longStart, wrongMagic2}},
  };
  // Each row ends with a marker, so a missing delivery is not mistaken for a
  // slow one.
  const Bytes marker = Pattern(3, 99);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Start([&row, &marker](TServerEnd& end) {
      if (!end.WaitForClient()) return;
      for (const Bytes& m : row.sent)
        if (!end.WriteMessage(m)) return;
      end.WriteMessage(marker);
      end.HangUntilStopped();
    });
    ASSERT_TRUE(PumpUntil([&] { return !Messages().empty() && Messages().back() == marker; }, 10000));
    std::vector<Bytes> expected = row.delivered;
    expected.push_back(marker);
    EXPECT_EQ(Messages(), expected);
    Stop();
  }
}

// Joining happens in memory, never in a file: not one is made while the
// message is joined or handled, even with a temporary directory at hand. A
// join the worker never finishes goes with the worker.
TEST_F(Worker, MultiPacketMessagesAreJoinedInMemory) {
  const Bytes payload = Pattern(3 * 65534 + 100, 7);
  TPrivateTemp temp;
  ASSERT_TRUE(temp.Created());
  FTemp = &temp;
  const auto stop = StopAtScopeEnd();
  Start([&payload](TServerEnd& end) {
    if (!end.WaitForClient()) return;
    end.WriteFramed(payload);
    const Bytes start = kStart;
    end.WriteMessage(start);
    end.WriteMessage(Pattern(1000));
    end.HangUntilStopped();
  });
  ASSERT_TRUE(PumpUntilMessages(1));
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_TRUE(Messages()[0] == payload);
  EXPECT_EQ(FNotes[0].TempFiles, 0);
  Stop();
  EXPECT_EQ(testing_support::FilesIn(temp.Dir()), std::vector<std::wstring>{});
}

// Records queued while a write is in flight go out after it, one message
// each and in order, each reported once with its size.
TEST_F(Worker, WritesQueuedDuringAPendingWriteGoOutInOrder) {
  TUniqueHandleNull goRead(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::vector<Bytes> received;
  const std::vector<size_t> sizes = {30000, 100, 200, 70000};
  // The last record is split: start packet, 65534 and 4466 bytes, end.
  const std::vector<int64_t> sent = {30000, 100, 200, 16, 65534, 70000 - 65534, 16};
  const auto stop = StopAtScopeEnd();
  // The server's buffer is far smaller than the first record, so its write
  // stays pending until the server reads.
  Start(
      [&](TServerEnd& end) {
        if (!end.WaitForClient()) return;
        WaitForSingleObject(goRead.Get(), 10000);
        for (size_t i = 0; i < sent.size(); ++i) {
          std::optional<Bytes> m = end.ReadMessage();
          if (!m) break;
          received.push_back(std::move(*m));
        }
        end.HangUntilStopped();
      },
      4096);
  Enqueue(sizes[0], 0);
  // The worker has taken the first record once the queue is empty.
  ASSERT_TRUE(Signalled(FQueue.EmptyEvent(), 10000));
  for (size_t i = 1; i < sizes.size(); ++i) Enqueue(sizes[i], static_cast<uint8_t>(i));
  SetEvent(goRead.Get());
  ASSERT_TRUE(PumpUntil([&] { return Count(WM_PIPE_SENT) == sent.size(); }, 10000));
  FServer.reset();  // joins the server thread: received is complete

  std::vector<int64_t> reported;
  for (const TNote& note : FNotes) {
    ASSERT_EQ(note.Msg, WM_PIPE_SENT);
    EXPECT_EQ(note.Pipe, FPipe);
    reported.push_back(note.LParam);
  }
  EXPECT_EQ(reported, sent);
  ASSERT_EQ(received.size(), sent.size());
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(received[i] == Pattern(sizes[i], static_cast<uint8_t>(i))) << i;
  EXPECT_EQ(received[3], kStart);
  Bytes joined = received[4];
  joined.insert(joined.end(), received[5].begin(), received[5].end());
  EXPECT_TRUE(joined == Pattern(sizes[3], 3));
  EXPECT_EQ(received[6], kEnd);
}

// A worker told that nobody handles WM_PIPE_SENT writes without sending it.
TEST_F(Worker, WithoutSentNotificationsRecordsStillGoOutInOrder) {
  TUniqueHandleNull allRead(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::vector<Bytes> received;
  const std::vector<size_t> sizes = {10, 70000, 20};
  const auto stop = StopAtScopeEnd();
  Start(
      [&](TServerEnd& end) {
        if (!end.WaitForClient()) return;
        // 10 bytes, then start packet, two chunks, end packet, then 20 bytes.
        for (int i = 0; i < 6; ++i) {
          std::optional<Bytes> m = end.ReadMessage();
          if (!m) break;
          received.push_back(std::move(*m));
        }
        SetEvent(allRead.Get());
        end.HangUntilStopped();
      },
      65536, false);
  for (size_t i = 0; i < sizes.size(); ++i) Enqueue(sizes[i], static_cast<uint8_t>(i));
  ASSERT_TRUE(Signalled(allRead.Get(), 10000));
  // Stopping pumps this thread until the worker has gone: a notification it
  // had sent would be handled on the way.
  Stop();
  EXPECT_EQ(Count(WM_PIPE_SENT), 0u);
  ASSERT_EQ(received.size(), 6u);
  EXPECT_TRUE(received[0] == Pattern(sizes[0], 0));
  EXPECT_EQ(received[1], kStart);
  EXPECT_EQ(received[2].size() + received[3].size(), sizes[1]);
  EXPECT_EQ(received[4], kEnd);
  EXPECT_TRUE(received[5] == Pattern(sizes[2], 2));
}

// The server ending the connection, however it does it, ends the worker
// without an error report; other I/O errors are reported once, with their
// code.
TEST_F(Worker, ThePeerEndingTheConnectionIsNoErrorButOtherFailuresAre) {
  struct Row {
    const char* what;
    std::function<void(TServerEnd&)> end;
    bool pendingWrite;
  };
  const Row rows[] = {
      {"server closes", [](TServerEnd& e) { e.Close(); }, false},
      {"server disconnects", [](TServerEnd& e) { e.Disconnect(); }, false},
      {"server closes during a pending write", [](TServerEnd& e) { e.Close(); }, true},
      {"server disconnects during a pending write", [](TServerEnd& e) { e.Disconnect(); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TUniqueHandleNull go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const auto stop = StopAtScopeEnd();
    Start(
        [&](TServerEnd& end) {
          if (!end.WaitForClient()) return;
          WaitForSingleObject(go.Get(), 10000);
          row.end(end);
          end.HangUntilStopped();
        },
        4096);
    if (row.pendingWrite) {
      // Larger than the server's buffer and sent as one message: pending.
      Enqueue(30000, 1);
      ASSERT_TRUE(Signalled(FQueue.EmptyEvent(), 10000));
    }
    SetEvent(go.Get());
    EXPECT_TRUE(WaitEnded());
    EXPECT_EQ(Count(WM_PIPE_ERROR), 0u);
    Stop();
  }

  // A handle that is no pipe at all fails the first read.
  FNotes.clear();
  FEnded = false;
  HANDLE notAPipe = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  FWorker = new TPipeThread(false, FWnd, GetCurrentThreadId(), FQueue, &FCounter, notAPipe, FKill.Get());
  FWorker->SetOnTerminate([this](TThread*) {
    FEnded = true;
    FWorker = nullptr;
  });
  FWorker->Run();
  ASSERT_TRUE(WaitEnded());
  ASSERT_EQ(Count(WM_PIPE_ERROR), 1u);
  EXPECT_EQ(FNotes[0].Pipe, notAPipe);
  EXPECT_NE(FNotes[0].LParam, 0);
  EXPECT_EQ(GetHandleInformation(notAPipe, nullptr), FALSE) << "the worker closed the handle";
}

// A stop request ends a worker that waits for a message at once: it waits
// for the read in flight no longer than its short grace.
TEST_F(Worker, KillDuringAPendingReadEndsTheWorkerPromptlyWithoutError) {
  Start([](TServerEnd& end) {
    if (!end.WaitForClient()) return;
    end.WriteMessage(Pattern(5));
    // Keeps the server's end open, and sends nothing more, until the worker's
    // end goes or the bound passes: only the kill can end the worker's read.
    end.ReadMessage(10000);
  });
  // After delivering a message the worker issues the next read at once, and
  // nothing more comes: that read is pending.
  ASSERT_TRUE(PumpUntilMessages(1));
  const ULONGLONG before = GetTickCount64();
  SetEvent(FKill.Get());
  ASSERT_TRUE(WaitEnded());
  const ULONGLONG took = GetTickCount64() - before;
  EXPECT_LT(took, 2000u) << "the worker must not wait for the read to complete";
  EXPECT_EQ(Count(WM_PIPE_ERROR), 0u);
  ASSERT_TRUE(FServer->WaitDone());
}

// A worker constructed on another thread than its notify window's owner
// does no I/O: it posts one WM_PIPE_CONTEXT and closes the pipe.
TEST_F(Worker, AWorkerStartedForAnotherThreadPostsOneContextMessageAndClosesThePipe) {
  DWORD serverError = 0;
  bool readSomething = true;
  FServer = std::make_unique<TTestPipeServer>([&](TServerEnd& end) {
    if (!end.WaitForClient()) return;
    end.WriteMessage(Pattern(10));
    readSomething = end.ReadMessage(10000).has_value();
    serverError = end.LastError();
  });
  HPIPE pipe = OpenClientEnd(FServer->Path());
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  const DWORD testThread = GetCurrentThreadId();
  RunOnOwnThread([&] {
    auto* worker = new TPipeThread(false, FWnd, testThread, FQueue, &FCounter, pipe, FKill.Get());
    worker->Run();
  });
  // That thread's synchronisation window went with the thread; its record
  // stays, as for any base thread that ends without looking at its messages.
  FBefore.SyncWindows += 1;
  {
    TWatchdog watchdog(10000, "the wrong-thread worker");
    FCounter.WaitForEmpty();  // also dispatches what was posted to our window
  }
  ASSERT_TRUE(FServer->WaitDone());
  DrainMessages();
  EXPECT_EQ(Count(WM_PIPE_CONTEXT), 1u);
  EXPECT_EQ(Count(WM_PIPE_MESSAGE), 0u) << "no I/O at all";
  EXPECT_FALSE(readSomething);
  EXPECT_TRUE(serverError == ERROR_BROKEN_PIPE || serverError == ERROR_PIPE_NOT_CONNECTED) << serverError;
}

}  // namespace
