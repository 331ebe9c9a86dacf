// What the pipe client carries is a message, or a message encrypted under a
// key anyone can derive: none of it may be left in memory the heap has taken
// back. Every malloc, free and realloc of this executable is watched (see
// tests/support/FreedBlocks.h) while a request goes out and a reply comes in,
// and until the client is gone. The server end runs in this process too, so
// it reads into a buffer of fixed size and writes replies made beforehand.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "PipeTestSupport.h"
#include "TestPipeServer.h"
#include "TestSupport.h"
#include "pipes/PipeClient.h"
#include "pipes/PipePacket.h"
#include "pipes/PipesUnit.h"
#include "rtl/Handles.h"
#include "tests/support/FreedBlocks.h"
#include "tests/support/Overlapped.h"

using namespace testing_support;

namespace {

constexpr char kCanary[] = "zbCanary7Qx3Kp9Lm2Vt8Wr4Ys6Hd1Jf5Gb0Nc";

// size bytes of the canary over and over, so that any piece of them that
// is left anywhere still holds it whole.
Bytes CanaryBytes(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(kCanary[i % (sizeof kCanary - 1)]);
  return bytes;
}

enum class TReply { Plain, Packets, PacketsCutShort };

// Reads the client's framed request without keeping any of it, then writes
// the reply: plainly, framed in packets, or as a start packet and chunks
// whose end never comes. Signals `written` once the client has read it all.
TTestPipeServer::TScript ReplyingServer(const Bytes& reply, TReply form, HANDLE written) {
  return [&reply, form, written](TServerEnd& end) {
    if (!end.WaitForClient()) return;
    uint8_t buffer[4096];
    const TControlPacket endPacket = MakeControlPacket(kPacketEnd);
    TUniqueHandleNull event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    for (;;) {
      OVERLAPPED o{};
      o.hEvent = event.Get();
      DWORD got = 0;
      DWORD error = ERROR_SUCCESS;
      if (!ReadFile(end.Pipe(), buffer, sizeof buffer, nullptr, &o)) {
        error = GetLastError();
        if (error == ERROR_IO_PENDING || error == ERROR_MORE_DATA) error = FinishOverlapped(end.Pipe(), o, got, 10000);
      } else {
        GetOverlappedResult(end.Pipe(), &o, &got, FALSE);
      }
      if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA) return;
      if (got == sizeof endPacket && std::memcmp(buffer, &endPacket, sizeof endPacket) == 0) break;
    }
    if (form == TReply::Plain) {
      end.WriteMessage(reply);
    } else if (form == TReply::Packets) {
      end.WriteFramed(reply);
    } else {
      const TControlPacket start = MakeControlPacket(kPacketStart);
      end.WriteMessage(&start, sizeof start);
      for (size_t offset = 0; offset < reply.size(); offset += kPipeMaxChunk)
        end.WriteMessage(reply.data() + offset, std::min<size_t>(reply.size() - offset, kPipeMaxChunk));
    }
    // Returns once the client has read everything written.
    FlushFileBuffers(end.Pipe());
    SetEvent(written);
    end.HangUntilStopped();
  };
}

TEST(Wipe, NoRequestOrReplyIsLeftInFreedMemory) {
  struct TCase {
    const char* what;
    size_t request;
    size_t reply;
    TReply form;
  };
  const TCase cases[] = {
      {"small request, small plain reply", 300, 300, TReply::Plain},
      {"requests and replies of several chunks, the reply plain", 150000, 200000, TReply::Plain},
      {"requests and replies of several chunks, the reply in packets", 150000, 200000, TReply::Packets},
      {"a reply in packets that never ends goes with the client", 150000, 200000, TReply::PacketsCutShort},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes request = CanaryBytes(c.request);
    const Bytes reply = CanaryBytes(c.reply);
    TUniqueHandleNull written(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    auto server = std::make_unique<TTestPipeServer>(ReplyingServer(reply, c.form, written.Get()), 65536);
    auto client = std::make_unique<TPipeClient>();
    client->SetPipeName(server->Name());
    bool intact = false;
    client->OnPipeMessage = [&reply, &intact](TPipeClient&, HPIPE, TStream& stream) {
      // Compared piece by piece: a copy of the reply would be a block of its own.
      uint8_t piece[4096];
      size_t offset = 0;
      intact = stream.Size() == static_cast<int64_t>(reply.size());
      while (intact) {
        const int32_t got = stream.Read(piece, sizeof piece);
        if (got <= 0) break;
        intact = std::memcmp(piece, reply.data() + offset, static_cast<size_t>(got)) == 0;
        offset += static_cast<size_t>(got);
      }
    };
    ASSERT_TRUE(client->Connect(0, true));
    {
      std::vector<std::string> patterns = AsciiForms(kCanary);
      TFreedBlockWatch watch(std::move(patterns));
      {
        TWatchdog watchdog(20000, "a request and its reply");
        TBytesStream stream(request);
        EXPECT_TRUE(client->SendStream(stream));
        if (c.form == TReply::PacketsCutShort)
          EXPECT_TRUE(Signalled(written.Get(), 10000)) << "the client never read the chunks";
        else
          EXPECT_TRUE(client->WaitForReply(10000));
        client.reset();
        server.reset();
      }
      DrainMessages();
      EXPECT_EQ(watch.Hits(), 0u) << "freed blocks held the message; the largest had " << watch.LargestHit()
                                  << " bytes";
    }
    EXPECT_EQ(intact, c.form != TReply::PacketsCutShort) << "the reply did not arrive whole, or arrived unfinished";
  }
}

}  // namespace
