// What the running host leaves of a message in its process: after each way
// a message can pass through it, while the host is still there (its
// connection to the desktop application open, its pipe worker waiting for
// the next reply), every readable byte of this process is searched for the
// message, the reply and the reply as it came over the pipe (encrypted under
// a key anyone can derive, so as good as plaintext). Live buffers, freed
// heap blocks and the dead part of the host thread's stack all count.
//
// Each row has a canary of its own that this file never holds whole except
// inside the message it sends, which it wipes once sent; see
// tests/support/MemoryScan.h for the masked search.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/NMHost.h"
#include "host/Probes.h"
#include "peer/PeerControl.h"
#include "rtl/SecureZero.h"
#include "tests/host/InProcessPeer.h"
#include "tests/host/StdHandles.h"
#include "tests/support/MemoryScan.h"
#include "tools/Peers.h"

namespace {

using host_testing::CapturedStdOut;
using host_testing::PreparedStdIn;
using testing_support::DescribeHits;
using testing_support::LastScanBytes;
using testing_support::ScanOwnMemory;
using testing_support::TMaskedNeedles;

constexpr wchar_t kChromeCommandLine[] = L"host.exe chrome-extension://kdmbpfhlaneogcjibjogmaekflpnhdci/";
constexpr size_t kCanarySize = 32;

// The canary of a row, one byte at a time: no literal of it exists.
char CanaryByte(unsigned row, size_t i) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  return kAlphabet[(i * 7 + row * 13 + (i * i) % 5 + 3) % (sizeof kAlphabet - 1)];
}

void AppendCanary(std::string& text, unsigned row) {
  for (size_t i = 0; i < kCanarySize; ++i) text += CanaryByte(row, i);
}

void Wipe(std::string& text) {
  SecureZero(text.data(), text.size());
  text.clear();
}

// Where a reply's bytes are sampled: enough to find any stretch of it left.
constexpr size_t kSampleStep = 4096;
constexpr size_t kSampleSize = 32;

// Adds samples of the reply as received, read through the stream into a
// buffer that is wiped at once.
void AddReplySamples(TMaskedNeedles& needles, TStream& stream) {
  const int64_t size = stream.Size();
  if (size < static_cast<int64_t>(TMaskedNeedles::kMinSize)) return;
  uint8_t sample[kSampleSize];
  auto addAt = [&](int64_t offset) {
    const auto length = static_cast<int32_t>(std::min<int64_t>(kSampleSize, size - offset));
    stream.SetPosition(offset);
    const int32_t got = stream.Read(sample, length);
    if (got >= static_cast<int32_t>(TMaskedNeedles::kMinSize)) {
      needles.Add("the reply as received, at byte " + std::to_string(offset), sample, static_cast<size_t>(got));
    }
    SecureZero(sample, sizeof sample);
  };
  for (int64_t offset = 0; offset + static_cast<int64_t>(kSampleSize) <= size; offset += kSampleStep) addAt(offset);
  addAt(std::max<int64_t>(0, size - static_cast<int64_t>(kSampleSize)));
}

enum class TShape {
  Request,    // {"cmd":...,"secret":canary,"pad":...}
  Oversized,  // a payload longer than the host takes, canary after canary
};

// Padding that makes a request as long as the host takes, less a few bytes:
// the application's echo of it is longer than the browser takes.
constexpr size_t kPadToTheLimit = SIZE_MAX;

struct TCase {
  const char* what;
  TShape shape;
  const char* cmd;
  size_t padding;
  const wchar_t* behaviour;  // of the desktop application; null: none runs
  bool replyCarriesCanary;   // what the browser gets back
  bool replyArrives;         // a reply comes over the pipe
};

// The framed message of a row, built in one buffer so that no temporary
// copy of the canary is freed unwiped.
std::string FramedMessage(const TCase& c, unsigned row) {
  std::string frame;
  if (c.shape == TShape::Oversized) {
    const size_t length = TNMHost::MaxMessageSize + 4096;
    frame.reserve(length + 4 + kCanarySize);  // the last canary overshoots before the cut
    for (int shift = 0; shift < 32; shift += 8) frame += static_cast<char>((length >> shift) & 0xFF);
    while (frame.size() < length + 4) AppendCanary(frame, row);
    frame.resize(length + 4);
    return frame;
  }
  const std::string head = std::string(R"({"cmd":")") + c.cmd + R"(","secret":")";
  auto tailWith = [](size_t padding) { return R"(","pad":")" + std::string(padding, 'p') + R"("})"; };
  const size_t shortest = head.size() + kCanarySize + tailWith(0).size();
  const std::string tail = tailWith(c.padding == kPadToTheLimit ? TNMHost::MaxMessageSize - 10 - shortest : c.padding);
  const size_t length = head.size() + kCanarySize + tail.size();
  frame.reserve(length + 4);
  for (int shift = 0; shift < 32; shift += 8) frame += static_cast<char>((length >> shift) & 0xFF);
  frame += head;
  AppendCanary(frame, row);
  frame += tail;
  return frame;
}

// Lets the desktop application the host starts for ShowZB announce itself,
// and stops it (and removes its marker) when the row ends, however it ends.
class TLaunchedApplication {
 public:
  TLaunchedApplication()
      : FMarker(TemporaryFileName(L"zb-left-in-memory")),
        FStartedName(L"Local\\zb-left-in-memory-" + std::to_wstring(GetCurrentProcessId())),
        FStarted(CreateEventW(nullptr, TRUE, FALSE, FStartedName.c_str())) {
    SetEnvironmentVariableW(kPeerMarkerVariable, FMarker.c_str());
    SetEnvironmentVariableW(kPeerStartedEventVariable, FStartedName.c_str());
    SetEnvironmentVariableW(kPeerIdleVariable, L"60000");
  }
  ~TLaunchedApplication() {
    SetEnvironmentVariableW(kPeerMarkerVariable, nullptr);
    SetEnvironmentVariableW(kPeerStartedEventVariable, nullptr);
    SetEnvironmentVariableW(kPeerIdleVariable, nullptr);
    if (FStarted) WaitForSingleObject(FStarted.Get(), 30000);
    for (const TPeerStart& start : ReadPeerMarker(FMarker)) StopPeer(start, 10000);
    DeleteFileW(FMarker.c_str());
  }
  bool Started() { return FStarted && WaitForSingleObject(FStarted.Get(), 30000) == WAIT_OBJECT_0; }

 private:
  std::wstring FMarker;
  std::wstring FStartedName;
  TUniqueHandleNull FStarted;
};

// The search must find a canary that was left in a live heap block and one
// left on the dead part of the calling thread's stack, or every row's empty
// finding would say nothing.
__attribute__((noinline)) void LeaveOnStack(volatile char* out, unsigned row) {
  volatile char scratch[256];
  for (size_t i = 0; i < sizeof scratch; ++i) scratch[i] = CanaryByte(row, i % kCanarySize);
  *out = scratch[7];
}

TEST(LeftInMemory, TheSearchFindsACanaryOnTheHeapAndBelowTheStack) {
  constexpr unsigned kRow = 90;
  std::string canary;
  AppendCanary(canary, kRow);
  TMaskedNeedles needles;
  needles.AddText("the canary", canary);
  auto* block = new char[4096];
  std::memset(block, 0, 4096);
  std::memcpy(block + 100, canary.data(), canary.size());
  Wipe(canary);
  volatile char sink = 0;
  LeaveOnStack(&sink, kRow);

  const auto hits = ScanOwnMemory(needles);
  bool onHeap = false, onStack = false;
  for (const auto& hit : hits) {
    onHeap |= hit.Address == reinterpret_cast<uintptr_t>(block + 100);
    onStack |= hit.Where == "the calling thread's stack";
  }
  EXPECT_TRUE(onHeap) << "the canary in a live heap block was not found;" << DescribeHits(hits);
  EXPECT_TRUE(onStack) << "the canary below the stack was not found;" << DescribeHits(hits);
  SecureZero(block, 4096);
  delete[] block;
}

TEST(LeftInMemory, NothingOfAMessageStaysInTheRunningHost) {
  const TCase cases[] = {
      {"a relayed request, replied plainly", TShape::Request, "getLogins", 0, L"", true, true},
      {"a relayed request whose reply outgrows the read buffer", TShape::Request, "getLogins", 150000, L"", true,
       true},
      {"a relayed request, replied in packets", TShape::Request, "getLogins", 150000, L"packets", true, true},
      {"a relayed request whose reply cannot be decrypted", TShape::Request, "getLogins", 0, L"garbage", false, true},
      {"getVersion", TShape::Request, "getVersion", 0, nullptr, true, false},
      {"ShowZB", TShape::Request, "ShowZB", 0, nullptr, false, false},
      {"a request too long for the host, skipped", TShape::Oversized, "", 0, nullptr, false, false},
      {"a relayed request whose reply is too long for the browser", TShape::Request, "getLogins", kPadToTheLimit, L"",
       false, true},
  };
  unsigned row = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    ++row;
    std::unique_ptr<TPeerProcess> peer;
    if (c.behaviour != nullptr) {
      peer = host_testing::StartPeerForThisProcess(c.behaviour);
      ASSERT_TRUE(peer->WaitStarted());
    }
    std::unique_ptr<TLaunchedApplication> launched;
    if (std::string(c.cmd) == "ShowZB") launched = std::make_unique<TLaunchedApplication>();

    TMaskedNeedles needles;
    {
      std::string canary;
      AppendCanary(canary, row);
      needles.AddText("the canary", canary);
      Wipe(canary);
    }
    CapturedStdOut out;
    size_t replies = 0;
    std::vector<testing_support::TMemoryHit> hits;
    {
      std::string frame = FramedMessage(c, row);
      auto in = std::make_unique<PreparedStdIn>(frame);
      Wipe(frame);
      auto host = std::make_unique<TNMHost>(TUserNameSource::System(), kChromeCommandLine);
      host->OnReplyReceived = [&](TStream& stream) {
        ++replies;
        AddReplySamples(needles, stream);
      };
      host->Execute();
      // The host is still there, and so is its connection.
      hits = ScanOwnMemory(needles);
      host.reset();
    }
    EXPECT_TRUE(hits.empty()) << "the running host left " << (hits.size() == 20 ? "at least " : "") << hits.size()
                              << " copies of the message behind:" << DescribeHits(hits);
    EXPECT_GT(LastScanBytes(), size_t{1} << 20) << "the search read almost nothing";
    EXPECT_EQ(replies > 0, c.replyArrives);
    if (launched) {
      EXPECT_TRUE(launched->Started()) << "ShowZB started no application";
    }

    // The message did pass through the host: the browser got the canary back.
    std::string written = out.Written();
    bool carried = false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(written.data());
    for (size_t i = 0; !carried && i + kCanarySize <= written.size(); ++i) carried = needles.At(0, bytes + i);
    Wipe(written);
    EXPECT_EQ(carried, c.replyCarriesCanary);
  }
}

}  // namespace
