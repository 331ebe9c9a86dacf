#include "pipes/PipeClient.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "PipeTestSupport.h"
#include "TestPipeServer.h"
#include "TestSupport.h"
#include "pipes/Finally.h"
#include "pipes/PipeException.h"
#include "pipes/PipePacket.h"
#include "pipes/PipesUnit.h"

using namespace testing_support;
using pipe_testing::TResources;

namespace {

const char kConnectedText[] = "Cannot change property when client is connected!";
const char kInvalidNameText[] = "Invalid pipe name specified!";

// How a server's read learns that the client has closed its end.
bool PeerGone(DWORD code) {
  return code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA || code == ERROR_PIPE_NOT_CONNECTED;
}

// A server that answers every framed request with the reply the test sets,
// until the client goes.
TTestPipeServer::TScript EchoServer(std::vector<Bytes>* requests = nullptr) {
  return [requests](TServerEnd& end) {
    if (!end.WaitForClient()) return;
    while (std::optional<Bytes> request = end.ReadFramed()) {
      Bytes reply = *request;
      reply.insert(reply.begin(), {'R', ':'});
      if (requests != nullptr) requests->push_back(std::move(*request));
      if (!end.WriteMessage(reply)) return;
    }
  };
}

// A server that serves client after client, answering every framed request
// with it, until it is stopped.
TTestPipeServer::TScript EveryClientServer(std::vector<Bytes>* requests) {
  return [requests](TServerEnd& end) {
    while (end.WaitForClient()) {
      while (std::optional<Bytes> request = end.ReadFramed()) {
        requests->push_back(*request);
        if (!end.WriteMessage(*request)) break;
      }
      end.Disconnect();
    }
  };
}

// Records the client's events.
struct TEvents {
  std::vector<Bytes> Messages;
  std::vector<uint32_t> Sent;
  std::vector<int32_t> Errors;
  int Disconnects = 0;
  HPIPE DisconnectPipe = nullptr;

  void Attach(TPipeClient& client) {
    client.OnPipeMessage = [this](TPipeClient&, HPIPE, TStream& stream) {
      Bytes b(static_cast<size_t>(stream.Size()));
      stream.Read(b.data(), static_cast<int32_t>(b.size()));
      Messages.push_back(std::move(b));
    };
    client.OnPipeSent = [this](TPipeClient&, HPIPE, uint32_t size) { Sent.push_back(size); };
    client.OnPipeError = [this](TPipeClient&, HPIPE, TPipeContext context, int32_t code) {
      EXPECT_EQ(context, pcWorker);
      Errors.push_back(code);
    };
    client.OnPipeDisconnect = [this](TPipeClient&, HPIPE pipe) {
      ++Disconnects;
      DisconnectPipe = pipe;
    };
  }
};

class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    FClient = std::make_unique<TPipeClient>();
    FEvents.Attach(*FClient);
  }
  void TearDown() override {
    {
      TWatchdog watchdog(10000, "the client's destruction");
      FClient.reset();
      FServers.clear();
    }
    // The worker's last removal of its synchronisation record is posted.
    DrainMessages();
    EXPECT_EQ(ToString(TResources()), ToString(FBefore)) << "everything the client had is released";
  }

  TTestPipeServer& Serve(TTestPipeServer::TScript script, DWORD bufferSize = 65536) {
    FServers.push_back(std::make_unique<TTestPipeServer>(std::move(script), bufferSize));
    FClient->SetPipeName(FServers.back()->Name());
    return *FServers.back();
  }
  // Ends the connection and stops the servers when the scope ends. Scripts
  // and handlers capture the test's locals, and an assertion that fails
  // leaves the scope long before TearDown.
  auto StopAtScopeEnd() {
    return TFinally([this] {
      TWatchdog watchdog(10000, "stopping the client and the servers");
      if (FClient) FClient->Disconnect();
      FServers.clear();
    });
  }
  bool SendBytes(const Bytes& data) {
    Bytes copy = data;
    TBytesStream stream(copy);
    return FClient->SendStream(stream);
  }

  TResources FBefore;
  std::unique_ptr<TPipeClient> FClient;
  TEvents FEvents;
  std::vector<std::unique_ptr<TTestPipeServer>> FServers;
};

TEST_F(Client, SendsAStreamAndRaisesTheReplyOnItsOwnThread) {
  std::vector<Bytes> requests;
  const DWORD thread = GetCurrentThreadId();
  DWORD handlerThread = 0;
  auto recorder = FClient->OnPipeMessage;
  const auto stop = StopAtScopeEnd();
  Serve(EchoServer(&requests));
  ASSERT_TRUE(FClient->Connect(0, true));
  EXPECT_TRUE(FClient->Connected());
  EXPECT_EQ(FClient->PipePath(), L"\\\\.\\pipe\\" + FServers[0]->Name());

  FClient->OnPipeMessage = [&](TPipeClient& sender, HPIPE pipe, TStream& stream) {
    handlerThread = GetCurrentThreadId();
    EXPECT_EQ(&sender, FClient.get());
    EXPECT_EQ(pipe, FClient->Pipe());
    EXPECT_EQ(stream.Position(), 0);
    recorder(sender, pipe, stream);
  };
  const Bytes request = Pattern(200000, 5);
  ASSERT_TRUE(SendBytes(request));
  EXPECT_TRUE(FClient->WaitForReply(10000));
  EXPECT_EQ(handlerThread, thread);
  ASSERT_EQ(FEvents.Messages.size(), 1u);
  Bytes expected = request;
  expected.insert(expected.begin(), {'R', ':'});
  EXPECT_TRUE(FEvents.Messages[0] == expected);
  // Start packet, chunks of 65534, 65534, 65534, 3398, end packet.
  EXPECT_EQ(FEvents.Sent, (std::vector<uint32_t>{16, 65534, 65534, 65534, 200000 - 3 * 65534, 16}));

  // And again on the same connection, an empty stream this time.
  ASSERT_TRUE(SendBytes({}));
  EXPECT_TRUE(FClient->WaitForReply(10000));
  ASSERT_EQ(FEvents.Messages.size(), 2u);
  EXPECT_EQ(FEvents.Messages[1], (Bytes{'R', ':'}));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0] == request);
  EXPECT_TRUE(requests[1].empty());
  EXPECT_TRUE(FEvents.Errors.empty());
}

// What the server sees of a stream, message by message.
TEST_F(Client, SendStreamFramesEveryStreamIntoPacketsAndChunks) {
  struct Row {
    const char* what;
    size_t size;
    std::vector<size_t> messages;
  };
  const Row rows[] = {
      {"empty stream: start and end packet only", 0, {16, 16}},
      {"small stream", 10, {16, 10, 16}},
      {"65535 bytes: 65534 and 1", 65535, {16, 65534, 1, 16}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<Bytes> seen;
    const auto stop = StopAtScopeEnd();
    FClient->Disconnect();
    TTestPipeServer& server = Serve([&](TServerEnd& end) {
      if (!end.WaitForClient()) return;
      for (size_t i = 0; i < row.messages.size(); ++i)
        if (std::optional<Bytes> m = end.ReadMessage()) seen.push_back(std::move(*m));
    });
    ASSERT_TRUE(FClient->Connect(0, true));
    const Bytes data = Pattern(row.size, 1);
    EXPECT_TRUE(SendBytes(data));
    ASSERT_TRUE(server.WaitDone());
    ASSERT_EQ(seen.size(), row.messages.size());
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].size(), row.messages[i]) << i;
    uint32_t kind = 0;
    EXPECT_TRUE(IsControlPacket(seen.front().data(), 16, kind) && kind == kPacketStart);
    EXPECT_TRUE(IsControlPacket(seen.back().data(), 16, kind) && kind == kPacketEnd);
    Bytes joined;
    for (size_t i = 1; i + 1 < seen.size(); ++i) joined.insert(joined.end(), seen[i].begin(), seen[i].end());
    EXPECT_TRUE(joined == data);
  }
}

// Connect(…, false) only opens the handle; nothing is sent until a worker
// runs on that same handle.
TEST_F(Client, OpenIsNotConnected) {
  std::vector<Bytes> requests;
  const auto stop = StopAtScopeEnd();
  Serve(EchoServer(&requests));
  ASSERT_TRUE(FClient->Connect(0, false));
  const HPIPE opened = FClient->Pipe();
  EXPECT_TRUE(IsHandle(opened));
  EXPECT_FALSE(FClient->Connected());
  EXPECT_FALSE(SendBytes(Pattern(5)));
  EXPECT_FALSE(FClient->Write("abc", 3));
  {
    TWatchdog watchdog(10000, "WaitForReply(INFINITE) when not connected");
    EXPECT_FALSE(FClient->WaitForReply(INFINITE)) << "returns at once when not connected";
  }
  EXPECT_THROW(FClient->SetPipeName(L"other"), EPipeException);

  ASSERT_TRUE(FClient->Connect(0, true));
  EXPECT_TRUE(FClient->Connected());
  EXPECT_EQ(FClient->Pipe(), opened) << "the worker runs on the handle that was opened";
  EXPECT_TRUE(FClient->Connect(0, true)) << "connecting again changes nothing";
  EXPECT_EQ(FClient->Pipe(), opened);
  ASSERT_TRUE(SendBytes(Pattern(5)));
  EXPECT_TRUE(FClient->WaitForReply(10000));
  EXPECT_EQ(requests.size(), 1u) << "nothing of the refused sends reached the server";

  FClient->Disconnect();
  EXPECT_FALSE(FClient->Connected());
  EXPECT_EQ(FClient->Pipe(), INVALID_HANDLE_VALUE);
}

TEST_F(Client, DisconnectInTheOpenStateClosesTheHandle) {
  DWORD serverError = 0;
  const auto stop = StopAtScopeEnd();
  TTestPipeServer& server = Serve([&](TServerEnd& end) {
    if (!end.WaitForClient()) return;
    end.ReadMessage();
    serverError = end.LastError();
  });
  ASSERT_TRUE(FClient->Connect(0, false));
  FClient->Disconnect();
  EXPECT_EQ(FClient->Pipe(), INVALID_HANDLE_VALUE);
  ASSERT_TRUE(server.WaitDone());
  EXPECT_TRUE(PeerGone(serverError)) << serverError;
  EXPECT_EQ(FEvents.Disconnects, 0) << "no worker, no disconnect event";
}

TEST_F(Client, ConnectWithoutServerFailsQuietly) {
  FClient->SetPipeName(UniquePipeName(L"none"));
  EXPECT_FALSE(FClient->Connect(0, true));
  EXPECT_FALSE(FClient->Connect(0, false));
  EXPECT_FALSE(FClient->Connected());
  EXPECT_EQ(FClient->Pipe(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(FEvents.Disconnects + FEvents.Errors.size(), 0u);
  // Quietly, but the reason is kept for whoever wants to say it.
  EXPECT_EQ(FClient->ConnectError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Client, PipePathFollowsTheServerName) {
  wchar_t name[261];
  DWORD size = 261;
  ASSERT_TRUE(GetComputerNameW(name, &size));
  std::wstring otherCase(name, size);
  for (wchar_t& c : otherCase) c = std::iswupper(c) ? std::towlower(c) : std::towupper(c);
  struct Row {
    const char* what;
    std::wstring server;
    std::wstring path;
  };
  const Row rows[] = {
      {"empty is local", L"", L"\\\\.\\pipe\\P1"},
      {"this computer in another case is local", otherCase, L"\\\\.\\pipe\\P1"},
      {"a dot takes the remote form, which reads the same", L".", L"\\\\.\\pipe\\P1"},
      {"another computer", L"FILESRV", L"\\\\FILESRV\\pipe\\P1"},
  };
  FClient->SetPipeName(L"P1");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FClient->SetServerName(row.server);
    EXPECT_EQ(FClient->ServerName(), row.server);
    EXPECT_EQ(FClient->PipePath(), row.path);
  }
}

TEST_F(Client, PropertiesAreValidatedAndFrozenWhileAHandleIsOpen) {
  EXPECT_EQ(FClient->PipeName(), L"PipeServer");
  EXPECT_EQ(FClient->MemoryThrottle(), 10240000u);
  struct Row {
    const char* what;
    std::wstring name;
    bool valid;
  };
  const Row rows[] = {
      {"256 characters", std::wstring(256, L'n'), true},
      {"257 characters", std::wstring(257, L'n'), false},
      {"empty", L"", false},
      {"backslash", L"a\\b", false},
      {"dots and spaces are fine", L"CORP.jdoe.zb19 x", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FClient->SetPipeName(L"before");
    if (row.valid) {
      FClient->SetPipeName(row.name);
      EXPECT_EQ(FClient->PipeName(), row.name);
    } else {
      try {
        FClient->SetPipeName(row.name);
        ADD_FAILURE() << "accepted";
      } catch (const EPipeException& e) {
        EXPECT_EQ(e.Message(), kInvalidNameText);
      }
      EXPECT_EQ(FClient->PipeName(), L"before");
    }
  }

  Serve(EchoServer());
  const std::wstring name = FClient->PipeName();
  for (const bool start : {false, true}) {
    SCOPED_TRACE(start ? "connected" : "open");
    ASSERT_TRUE(FClient->Connect(0, start));
    for (int which = 0; which < 2; ++which) {
      try {
        which == 0 ? FClient->SetPipeName(L"other") : FClient->SetServerName(L"other");
        ADD_FAILURE() << "changed while a handle is open";
      } catch (const EPipeException& e) {
        EXPECT_EQ(e.Message(), kConnectedText);
        EXPECT_STREQ(e.ClassName(), "EPipeException");
      }
    }
    EXPECT_EQ(FClient->PipeName(), name);
    EXPECT_EQ(FClient->ServerName(), L"");
  }
}

// Neither a child process nor another account gets the pipe through us.
TEST_F(Client, ThePipeHandleIsNotInheritable) {
  Serve(EchoServer());
  for (const bool start : {false, true}) {
    ASSERT_TRUE(FClient->Connect(0, start));
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(FClient->Pipe(), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  }
}

TEST_F(Client, WaitForReplyWaitsOnlyForMessagesThatArriveDuringTheCall) {
  TUniqueHandleNull reply(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const auto stop = StopAtScopeEnd();
  Serve([&](TServerEnd& end) {
    if (!end.WaitForClient()) return;
    // Before the request is even read: this message reaches the client
    // while it sends.
    end.WriteMessage(Pattern(7, 1));
    end.ReadFramed();
    WaitForSingleObject(reply.Get(), 10000);
    end.WriteMessage(Pattern(9, 2));
    end.HangUntilStopped();
  });
  ASSERT_TRUE(FClient->Connect(0, true));
  // The worker has the early message and waits for this thread to take it.
  ASSERT_TRUE(WaitForSentMessage(10000));
  ASSERT_TRUE(SendBytes(Pattern(3)));
  ASSERT_EQ(FEvents.Messages.size(), 1u) << "delivered while SendStream waited";

  const ULONGLONG before = GetTickCount64();
  EXPECT_FALSE(FClient->WaitForReply(300)) << "the earlier message does not count";
  EXPECT_GE(GetTickCount64() - before, 300u);

  SetEvent(reply.Get());
  EXPECT_TRUE(FClient->WaitForReply(10000));
  ASSERT_EQ(FEvents.Messages.size(), 2u);
  EXPECT_TRUE(FEvents.Messages[1] == Pattern(9, 2));
}

// WaitForReply removes posted messages only in the pipe range and leaves
// everything else queued; a stray message does not end (or spin) the wait.
TEST_F(Client, WaitForReplyTakesOnlyPipeRangePostsOutOfTheQueue) {
  Serve(EchoServer());
  ASSERT_TRUE(FClient->Connect(0, true));
  constexpr UINT kInRange = WM_USER + 105;
  constexpr UINT kStray = WM_APP + 1;
  PostMessageW(FClient->WindowHandle(), kInRange, 0, 0);
  PostMessageW(FClient->WindowHandle(), kStray, 0, 0);
  EXPECT_FALSE(FClient->WaitForReply(200));
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, FClient->WindowHandle(), kInRange, kInRange, PM_REMOVE)) << "dispatched";
  EXPECT_TRUE(PeekMessageW(&msg, FClient->WindowHandle(), kStray, kStray, PM_REMOVE)) << "left alone";
}

TEST_F(Client, WaitForReplyEndsWhenTheServerGoes) {
  Serve([](TServerEnd& end) {
    if (!end.WaitForClient()) return;
    end.ReadFramed();
    end.Close();
  });
  ASSERT_TRUE(FClient->Connect(0, true));
  ASSERT_TRUE(SendBytes(Pattern(3)));
  TWatchdog watchdog(10000, "WaitForReply(INFINITE) after the server went");
  EXPECT_FALSE(FClient->WaitForReply(INFINITE));
  EXPECT_FALSE(FClient->Connected());
}

// The server closing the pipe is an end, not an error: one disconnect
// event, a closed client, and nothing of the old queue on the next
// connection.
TEST_F(Client, TheServerClosingDisconnectsWithoutErrorAndDropsWhatWasQueued) {
  for (const bool close : {true, false}) {
    SCOPED_TRACE(close ? "server closes" : "server disconnects");
    FEvents = TEvents();
    FEvents.Attach(*FClient);
    TUniqueHandleNull go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::vector<Bytes> requests;
    const auto stop = StopAtScopeEnd();
    // A small server buffer: the first record's write stays pending and the
    // rest waits in the queue.
    Serve(
        [&](TServerEnd& end) {
          if (!end.WaitForClient()) return;
          WaitForSingleObject(go.Get(), 10000);
          close ? end.Close() : end.Disconnect();
          end.HangUntilStopped();
        },
        4096);
    ASSERT_TRUE(FClient->Connect(0, true));
    const HPIPE pipe = FClient->Pipe();
    FClient->SetMemoryThrottle(0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(FClient->Write(Pattern(30000).data(), 30000));
    SetEvent(go.Get());
    EXPECT_FALSE(FClient->WaitForReply(10000));
    EXPECT_FALSE(FClient->Connected());
    EXPECT_EQ(FClient->Pipe(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(FEvents.Disconnects, 1);
    EXPECT_EQ(FEvents.DisconnectPipe, pipe);
    EXPECT_TRUE(FEvents.Errors.empty());
    EXPECT_FALSE(FClient->Write("x", 1));

    // A new connection starts with an empty queue.
    Serve(EchoServer(&requests));
    ASSERT_TRUE(FClient->Connect(0, true));
    ASSERT_TRUE(SendBytes(Pattern(4, 9)));
    ASSERT_TRUE(FClient->WaitForReply(10000));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0] == Pattern(4, 9)) << "the first thing the new server read";
    FClient->Disconnect();
  }
}

// A handler that disconnects only asks for it: the worker is blocked in the
// notification, so the disconnect happens when the posted request is
// dispatched, by whichever wait dispatches it.
TEST_F(Client, DisconnectInsideOnPipeMessageIsDeferred) {
  for (const bool drain : {true, false}) {
    SCOPED_TRACE(drain ? "dispatched by DrainMessages" : "dispatched inside the next Disconnect");
    Serve(EchoServer());
    ASSERT_TRUE(FClient->Connect(0, true));
    FEvents = TEvents();
    FEvents.Attach(*FClient);
    bool connectedInHandler = false;
    auto recorder = FClient->OnPipeMessage;
    const auto stop = StopAtScopeEnd();
    FClient->OnPipeMessage = [&](TPipeClient& sender, HPIPE pipe, TStream& stream) {
      recorder(sender, pipe, stream);
      sender.Disconnect();
      connectedInHandler = sender.Connected();
    };
    ASSERT_TRUE(SendBytes(Pattern(3)));
    EXPECT_TRUE(FClient->WaitForReply(10000));
    EXPECT_TRUE(connectedInHandler) << "Disconnect returned at once";
    EXPECT_TRUE(FClient->Connected()) << "WaitForReply does not dispatch WM_PIPE_DISCONNECT";
    EXPECT_EQ(FEvents.Disconnects, 0);
    if (drain)
      DrainMessages();
    else
      FClient->Disconnect();
    EXPECT_FALSE(FClient->Connected());
    EXPECT_EQ(FEvents.Disconnects, 1);
    EXPECT_EQ(FClient->Pipe(), INVALID_HANDLE_VALUE);
    DrainMessages();  // nothing left over fires again
    EXPECT_EQ(FEvents.Disconnects, 1);
    FClient->OnPipeMessage = nullptr;
  }
}

// The worker waits inside its notification until the handler returns, so
// the client's waits must not wait for it from there.
TEST_F(Client, InsideAHandlerTheWaitsReturnAtOnce) {
  Serve(EchoServer());
  ASSERT_TRUE(FClient->Connect(0, true));
  bool handled = false;
  bool replied = true;
  bool wrote = false;
  const auto stop = StopAtScopeEnd();
  FClient->OnPipeMessage = [&](TPipeClient& sender, HPIPE, TStream&) {
    replied = sender.WaitForReply(INFINITE);
    wrote = sender.Write("x", 1);
    sender.FlushPipeBuffers();  // the queue cannot drain while the worker waits for us
    handled = true;
  };
  TWatchdog watchdog(10000, "waits inside a handler");
  ASSERT_TRUE(SendBytes(Pattern(3)));
  ASSERT_TRUE(PumpUntil([&] { return handled; }, 10000));
  EXPECT_FALSE(replied);
  EXPECT_TRUE(wrote);
}

TEST_F(Client, DestroyingAConnectedClientRaisesNoDisconnectEvent) {
  DWORD serverError = 0;
  const auto stop = StopAtScopeEnd();
  TTestPipeServer& server = Serve([&](TServerEnd& end) {
    if (!end.WaitForClient()) return;
    end.ReadMessage();
    serverError = end.LastError();
  });
  ASSERT_TRUE(FClient->Connect(0, true));
  FClient.reset();
  EXPECT_EQ(FEvents.Disconnects, 0);
  ASSERT_TRUE(server.WaitDone());
  EXPECT_TRUE(PeerGone(serverError)) << "the pipe was closed: " << serverError;
}

TEST_F(Client, AClientCanConnectAgainAfterEveryKindOfEnd) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Serve(EchoServer());
    ASSERT_TRUE(FClient->Connect(0, true));
    ASSERT_TRUE(SendBytes(Pattern(10, static_cast<uint8_t>(round))));
    EXPECT_TRUE(FClient->WaitForReply(10000));
    FClient->Disconnect();
    EXPECT_FALSE(FClient->Connected());
  }
  EXPECT_EQ(FEvents.Messages.size(), 3u);
  EXPECT_EQ(FEvents.Disconnects, 3);
}

// A server that stops reading without closing the pipe holds the worker in
// a flush or a write; stopping the client still finishes in bounded time.
TEST_F(Client, DisconnectAndDestructionFinishWhileTheServerStopsReading) {
  struct Row {
    const char* what;
    int32_t size;  // fits the server's 4096-byte buffer: flush blocks; else the write stays pending
    bool destroy;
  };
  const Row rows[] = {
      {"blocked flushing, Disconnect", 100, false},
      {"blocked writing, Disconnect", 30000, false},
      {"blocked flushing, destruction", 100, true},
      {"blocked writing, destruction", 30000, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (!FClient) {
      FClient = std::make_unique<TPipeClient>();
      FEvents.Attach(*FClient);
    }
    FEvents = TEvents();
    FEvents.Attach(*FClient);
    Serve(
        [](TServerEnd& end) {
          if (end.WaitForClient()) end.HangUntilStopped();
        },
        4096);
    ASSERT_TRUE(FClient->Connect(0, true));
    ASSERT_TRUE(FClient->Write(Pattern(static_cast<size_t>(row.size)).data(), row.size));
    FClient->FlushPipeBuffers();  // the worker has taken the record
    TWatchdog watchdog(20000, row.what);
    const ULONGLONG before = GetTickCount64();
    if (row.destroy)
      FClient.reset();
    else
      FClient->Disconnect();
    const ULONGLONG took = GetTickCount64() - before;
    EXPECT_LT(took, 5000u);
    if (!row.destroy) {
      EXPECT_FALSE(FClient->Connected());
      EXPECT_EQ(FEvents.Disconnects, 1);
    }
    EXPECT_TRUE(FEvents.Errors.empty());
    FServers.clear();
  }
}

// A server busy elsewhere reads late; what it has not read yet is still
// wanted, so the sender waits for it however long it takes.
TEST_F(Client, SendStreamWaitsForAServerThatReadsLate) {
  std::vector<Bytes> requests;
  const auto stop = StopAtScopeEnd();
  Serve(
      [&requests](TServerEnd& end) {
        if (!end.WaitForClient()) return;
        for (int i = 0; i < 2; ++i) {
          if (!end.Pause(3000)) return;
          std::optional<Bytes> request = end.ReadFramed();
          if (!request) return;
          requests.push_back(*request);
          if (!end.WriteMessage(Bytes{'o', 'k'})) return;
        }
      },
      4096);
  ASSERT_TRUE(FClient->Connect(0, true));
  const Bytes first = Pattern(100000), second = Pattern(10, 7);
  ASSERT_TRUE(SendBytes(first));
  ASSERT_TRUE(FClient->WaitForReply(10000));
  ASSERT_TRUE(SendBytes(second));
  ASSERT_TRUE(FClient->WaitForReply(10000));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0] == first);
  EXPECT_TRUE(requests[1] == second);
  EXPECT_EQ(FEvents.Disconnects, 0);
}

// Only the client's owner can tell that an answer is no longer wanted: when
// it says so, a sender stuck on a server that stopped reading gives up the
// connection and reports the message unsent, and a reply wait ends.
TEST_F(Client, OnPipeWaitEndsTheWaitsWhenTheOwnerNoLongerWantsThem) {
  const auto stop = StopAtScopeEnd();
  Serve(
      [](TServerEnd& end) {
        if (!end.WaitForClient() || !end.ReadMessage()) return;  // the start packet
        end.HangUntilStopped();
      },
      4096);
  int asked = 0;
  FClient->OnPipeWait = [&asked](TPipeClient&) { return ++asked < 3; };
  ASSERT_TRUE(FClient->Connect(0, true));
  Bytes data = Pattern(1 << 20);
  TBytesStream stream(data);
  {
    TWatchdog watchdog(20000, "SendStream to a server that stopped reading");
    EXPECT_FALSE(FClient->SendStream(stream));
  }
  EXPECT_EQ(asked, 3);
  EXPECT_FALSE(FClient->Connected());
  EXPECT_EQ(FEvents.Disconnects, 1);
  EXPECT_TRUE(FEvents.Errors.empty());

  Serve([](TServerEnd& end) {
    if (end.WaitForClient() && end.ReadFramed()) end.HangUntilStopped();  // reads, never answers
  });
  asked = 0;
  ASSERT_TRUE(FClient->Connect(0, true));
  ASSERT_TRUE(SendBytes(Pattern(10)));
  {
    TWatchdog watchdog(20000, "an endless reply wait");
    EXPECT_FALSE(FClient->WaitForReply(INFINITE));
  }
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(FClient->Connected()) << "a reply wait that ends keeps the connection";
}

TEST_F(Client, WithThrottleZeroWritesNeverWaitForTheQueue) {
  Serve(
      [](TServerEnd& end) {
        if (end.WaitForClient()) end.HangUntilStopped();
      },
      4096);
  ASSERT_TRUE(FClient->Connect(0, true));
  FClient->SetMemoryThrottle(0);
  const Bytes block = Pattern(1000000);
  TWatchdog watchdog(20000, "writes with throttle 0");
  // Far beyond the default throttle, with a server that reads nothing: any
  // wait for the queue would never end.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(FClient->Write(block.data(), static_cast<int32_t>(block.size())));
  FClient->Disconnect();
}

TEST_F(Client, AWrongThreadNoticeRaisesOutOfTheDispatchingCall) {
  PostMessageW(FClient->WindowHandle(), WM_PIPE_CONTEXT, 0, 0);
  try {
    DrainMessages();
    ADD_FAILURE() << "nothing raised";
  } catch (const EPipeException& e) {
    EXPECT_EQ(e.Message(), "The notify window and the component window do not exist in the same thread!");
  }
}

// Many short connections leave nothing behind: no handle, window, thread or
// synchronisation record grows.
TEST_F(Client, RepeatedConnectionsLeaveNothingBehind) {
  Serve([](TServerEnd& end) {
    for (int i = 0; end.WaitForClient(); ++i) {
      while (std::optional<Bytes> request = end.ReadFramed()) end.WriteMessage(*request);
      end.Disconnect();
    }
  });
  auto cycle = [&] {
    ASSERT_TRUE(FClient->Connect(10000, true));
    ASSERT_TRUE(SendBytes(Pattern(100)));
    ASSERT_TRUE(FClient->WaitForReply(10000));
    FClient->Disconnect();
  };
  ASSERT_NO_FATAL_FAILURE(cycle());
  DrainMessages();
  const TResources after1 = TResources();
  for (int i = 0; i < 30; ++i) ASSERT_NO_FATAL_FAILURE(cycle()) << "cycle " << i;
  DrainMessages();
  EXPECT_EQ(ToString(TResources()), ToString(after1));
}

// The pipe itself tells that the server has gone, before the worker has
// reported it (its report waits until this thread lets messages in).
TEST_F(Client, ServerGoneAsksThePipeItself) {
  TUniqueHandleNull closeNow(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  TUniqueHandleNull closed(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(closeNow && closed);
  const auto stop = StopAtScopeEnd();
  Serve([closeNow = closeNow.Get(), closed = closed.Get()](TServerEnd& end) {
    if (!end.WaitForClient() || WaitForSingleObject(closeNow, 10000) != WAIT_OBJECT_0) return;
    end.Close();
    SetEvent(closed);
  });
  EXPECT_FALSE(FClient->ServerGone()) << "no pipe open";
  ASSERT_TRUE(FClient->Connect(0, true));
  EXPECT_FALSE(FClient->ServerGone());
  SetEvent(closeNow.Get());
  ASSERT_EQ(WaitForSingleObject(closed.Get(), 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(FClient->ServerGone());
}

// When the disconnect event runs, what was queued for the old connection
// is already gone: a handler that connects again must not send it on the
// new one.
TEST_F(Client, TheQueueIsEmptiedBeforeOnPipeDisconnectIsRaised) {
  TUniqueHandleNull queued(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(queued);
  const auto stop = StopAtScopeEnd();
  Serve([event = queued.Get()](TServerEnd& end) {
    // The worker is blocked flushing the first record while the test queues
    // two more; then the server goes, leaving at least the last one queued.
    if (!end.WaitForClient() || WaitForSingleObject(event, 10000) != WAIT_OBJECT_0) return;
    end.ReadMessage();
    end.Close();
  });
  uint32_t queuedInHandler = UINT32_MAX;
  FClient->OnPipeDisconnect = [&](TPipeClient& client, HPIPE) { queuedInHandler = client.QueuedSize(); };
  ASSERT_TRUE(FClient->Connect(0, true));
  FClient->SetMemoryThrottle(0);
  for (uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(FClient->Write(Pattern(20, i).data(), 20));
  SetEvent(queued.Get());
  const DWORD start = GetTickCount();
  while (FClient->Connected() && GetTickCount() - start < 10000) FClient->WaitForReply(100);
  ASSERT_FALSE(FClient->Connected());
  EXPECT_EQ(queuedInHandler, 0u);
}

// The disconnect event finds the client closed, so a handler may connect
// again at once; nothing of the old connection's queue reaches the new one.
// While Disconnect itself still waits for the worker, it may not.
TEST_F(Client, AnOnPipeDisconnectHandlerCanConnectAgain) {
  Serve([](TServerEnd& end) {
    if (!end.WaitForClient()) return;
    end.ReadFramed();
    end.Close();
  });
  std::vector<Bytes> requests;
  bool reconnected = false;
  bool connectedInside = true;
  const auto stop = StopAtScopeEnd();
  Serve(EchoServer(&requests));
  FClient->SetPipeName(FServers[0]->Name());
  FClient->OnPipeDisconnect = [&](TPipeClient& client, HPIPE) {
    EXPECT_EQ(client.Pipe(), INVALID_HANDLE_VALUE);
    client.SetPipeName(FServers[1]->Name());
    reconnected = client.Connect(0, true);
  };
  ASSERT_TRUE(FClient->Connect(0, true));
  FClient->SetMemoryThrottle(0);
  ASSERT_TRUE(SendBytes(Pattern(3)));
  ASSERT_TRUE(FClient->Write(Pattern(20, 1).data(), 20));  // still queued when the server goes, or dropped
  const DWORD start = GetTickCount();
  while (!reconnected && GetTickCount() - start < 10000) FClient->WaitForReply(50);
  ASSERT_TRUE(reconnected);
  EXPECT_TRUE(FClient->Connected());
  EXPECT_NE(FClient->Pipe(), INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SendBytes(Pattern(4, 9)));
  ASSERT_TRUE(FClient->WaitForReply(10000));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0] == Pattern(4, 9)) << "the first thing the new server read";

  FClient->OnPipeDisconnect = [&](TPipeClient& client, HPIPE) { connectedInside = client.Connect(0, true); };
  {
    TWatchdog watchdog(10000, "Disconnect with a handler that connects");
    FClient->Disconnect();
  }
  EXPECT_FALSE(connectedInside);
  EXPECT_FALSE(FClient->Connected());
  EXPECT_EQ(FClient->Pipe(), INVALID_HANDLE_VALUE);
}

// Without its window, or without the synchronisation window of its thread,
// a client would never hear from a worker. Connect starts none, closes what
// it had opened, and says so; nothing reaches the server. The next Connect
// tries the window again.
TEST_F(Client, WithoutItsWindowsConnectStartsNoWorkerAndTheNextTriesAgain) {
  struct Row {
    const char* what;
    long failingWithTheClient;
    long failingAtTheStart;
    bool openFirst;
  };
  const Row rows[] = {
      {"no notification window, started at once", 1, 1, false},
      {"no notification window, opened first", 1, 1, true},
      {"no synchronisation window, started at once", 0, 1, false},
      {"no synchronisation window, opened first", 0, 1, true},
  };
  const TFinally reset([] { gFailUnitWindows = 0; });
  std::vector<Bytes> requests;
  std::vector<Bytes> sent;
  const auto stop = StopAtScopeEnd();
  Serve(EveryClientServer(&requests));
  const std::wstring name = FClient->PipeName();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DrainMessages();  // the removal of the last worker's registration
    ASSERT_FALSE(TSyncManager::Instance()->InfoView(GetCurrentThreadId()).Found);
    gFailUnitWindows = row.failingWithTheClient;
    FClient = std::make_unique<TPipeClient>();
    FClient->SetPipeName(name);
    EXPECT_EQ(FClient->WindowHandle() == nullptr, row.failingWithTheClient > 0);
    if (row.openFirst) {
      ASSERT_TRUE(FClient->Connect(10000, false));
    }

    gFailUnitWindows = row.failingAtTheStart;
    EXPECT_FALSE(FClient->Connect(10000, true));
    EXPECT_EQ(gFailUnitWindows.load(), 0) << "the window was tried again";
    EXPECT_FALSE(FClient->Connected());
    EXPECT_EQ(FClient->Pipe(), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(SendBytes(Pattern(10)));

    ASSERT_TRUE(FClient->Connect(10000, true));
    EXPECT_NE(FClient->WindowHandle(), nullptr);
    sent.push_back(Pattern(10, static_cast<uint8_t>(sent.size() + 1)));
    ASSERT_TRUE(SendBytes(sent.back()));
    EXPECT_TRUE(FClient->WaitForReply(10000));
    FClient->Disconnect();
  }
  EXPECT_EQ(requests, sent) << "only what went out on a working connection";
}

// Once the worker has the pipe, it alone closes it, also when the start
// fails after that: here the client's own handle on the pipe is refused.
TEST_F(Client, AStartThatFailsAfterTheWorkerTookThePipeClosesItOnce) {
  const TFinally reset([] { gFailClientDuplicates = 0; });
  std::vector<Bytes> requests;
  const auto stop = StopAtScopeEnd();
  Serve(EveryClientServer(&requests));
  const long refusedBefore = gRefusedCloseCount.load();
  gFailClientDuplicates = 1;
  EXPECT_FALSE(FClient->Connect(10000, true));
  EXPECT_EQ(gFailClientDuplicates.load(), 0);
  EXPECT_FALSE(FClient->Connected());
  EXPECT_EQ(FClient->Pipe(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(gRefusedCloseCount.load(), refusedBefore) << "the pipe was closed twice";

  ASSERT_TRUE(FClient->Connect(10000, true));
  ASSERT_TRUE(SendBytes(Pattern(10)));
  EXPECT_TRUE(FClient->WaitForReply(10000));
  EXPECT_EQ(requests, std::vector<Bytes>{Pattern(10)});
}

// An OnPipeDisconnect handler may connect again inside the notification. A
// message whose connection was lost while SendStream waited (for the queue
// to drain, or for the throttle) is reported unsent, and nothing of it goes
// out on the new connection.
TEST_F(Client, SendStreamIsFalseWhenItsConnectionWasReplacedWhileItWaited) {
  struct Row {
    const char* what;
    uint32_t throttle;
    size_t size;
  };
  const Row rows[] = {
      {"waiting for the queue to drain", 10240000, 100},
      {"waiting for the throttle before a chunk", 1, 3 * 65534},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TUniqueHandleNull closed(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(closed);
    std::vector<Bytes> requests;
    bool reconnected = false;
    const auto stop = StopAtScopeEnd();
    // The first server goes as soon as the client is there; the worker
    // learns of it, and its end waits for this thread to let it in.
    Serve([closed = closed.Get()](TServerEnd& end) {
      if (!end.WaitForClient()) return;
      end.Close();
      SetEvent(closed);
    });
    Serve(EveryClientServer(&requests));
    FClient->SetPipeName(FServers[0]->Name());
    FClient->OnPipeDisconnect = [&](TPipeClient& client, HPIPE) {
      client.SetPipeName(FServers[1]->Name());
      reconnected = client.Connect(10000, true);
    };
    ASSERT_TRUE(FClient->Connect(10000, true));
    FClient->SetMemoryThrottle(row.throttle);
    ASSERT_EQ(WaitForSingleObject(closed.Get(), 10000), WAIT_OBJECT_0);
    EXPECT_FALSE(SendBytes(Pattern(row.size)));
    EXPECT_TRUE(reconnected);
    ASSERT_TRUE(FClient->Connected());

    FClient->SetMemoryThrottle(10240000);
    ASSERT_TRUE(SendBytes(Pattern(5, 1)));
    EXPECT_TRUE(FClient->WaitForReply(10000));
    EXPECT_EQ(requests, std::vector<Bytes>{Pattern(5, 1)}) << "the new server read nothing of the lost message";
    FClient->OnPipeDisconnect = nullptr;
  }
}

}  // namespace
