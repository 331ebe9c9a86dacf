// Nothing of a message may be left in memory the heap has taken back: the
// heap hands freed blocks out again, and a scan of the process finds what
// they held. Every free and realloc of this executable is watched (see
// tests/support/FreedBlocks.h) while the host reads, answers or relays a
// message containing a canary, and until the host is gone.

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "host/NMHost.h"
#include "host/Probes.h"
#include "peer/PeerControl.h"
#include "tests/host/InProcessPeer.h"
#include "tests/host/StdHandles.h"
#include "tests/support/FreedBlocks.h"
#include "tools/NMClient.h"
#include "tools/Peers.h"

namespace {

using host_testing::CapturedStdOut;
using host_testing::PreparedStdIn;
using testing_support::AsciiForms;
using testing_support::TFreedBlockWatch;

constexpr wchar_t kChromeCommandLine[] = L"host.exe chrome-extension://kdmbpfhlaneogcjibjogmaekflpnhdci/";

// Long enough never to turn up by chance; the short one fits inside a
// string object, where no block of its own is freed.
constexpr char kCanary[] = "zbCanary7Qx3Kp9Lm2Vt8Wr4Ys6Hd1Jf5Gb0Nc";
constexpr char kShortCanary[] = "Qz7Kx3";

// Each text as it may lie in memory, UTF-8 and UTF-16.
std::vector<std::string> Patterns(const std::vector<std::string>& texts) {
  std::vector<std::string> patterns;
  for (const std::string& text : texts)
    for (std::string& form : AsciiForms(text)) patterns.push_back(std::move(form));
  return patterns;
}

// The watch must see a block that held the canary and was not wiped, or
// every other finding here would be empty.
TEST(Wipe, TheWatchSeesAFreedBlockThatHeldTheCanary) {
  auto* kept = new std::string(kCanary);
  auto* unused = new std::string(200, 'x');
  std::vector<std::string> patterns = Patterns({kCanary});
  TFreedBlockWatch watch(std::move(patterns));
  delete unused;
  delete kept;
  EXPECT_EQ(watch.Hits(), 1u);
  EXPECT_GE(watch.Freed(), 2u);
}

struct TCase {
  const char* what;
  std::string message;
  const wchar_t* behaviour;  // of Zerbaloc.exe; null: none runs
  std::vector<std::string> canaries;
};

std::string Padding(size_t size) { return std::string(size, 'p'); }

std::string ManyShortNames() {
  std::string text = R"({"cmd":"getVersion")";
  for (int i = 0; i < 40; ++i) text += std::string(",\"") + kShortCanary + "\":\"" + kShortCanary + "\"";
  return text + "}";
}

TEST(Wipe, NoMessageContentIsLeftInFreedMemory) {
  const std::string canary = kCanary;
  const TCase cases[] = {
      {"a getVersion request", R"({"cmd":"getVersion","secret":")" + canary + R"("})", nullptr, {kCanary}},
      {"short names and values in a growing object", ManyShortNames(), nullptr, {kShortCanary}},
      {"escapes and a long number",
       R"({"cmd":"getVersion","s":"zbCan\u0061ry7Qx3Kp9Lm2Vt8Wr4Ys6Hd1Jf5Gb0Nc","n":3141592653589793238462643383279})",
       nullptr,
       {kCanary, "3141592653589793238462643383279"}},
      {"a relayed request, replied plainly", R"({"cmd":"getLogins","secret":")" + canary + R"("})", L"", {kCanary}},
      {"a relayed request and reply of several chunks",
       R"({"cmd":"getLogins","secret":")" + canary + R"(","pad":")" + Padding(150000) + R"("})",
       L"",
       {kCanary}},
      {"a relayed request, replied in packets",
       R"({"cmd":"getLogins","secret":")" + canary + R"(","pad":")" + Padding(150000) + R"("})",
       L"packets",
       {kCanary}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<TPeerProcess> peer;
    if (c.behaviour != nullptr) {
      peer = host_testing::StartPeerForThisProcess(c.behaviour);
      ASSERT_TRUE(peer->WaitStarted());
    }
    CapturedStdOut out;
    {
      PreparedStdIn in(TNMClient::Frame(c.message));
      auto host = std::make_unique<TNMHost>(TUserNameSource::System(), kChromeCommandLine);
      std::vector<std::string> patterns = Patterns(c.canaries);
      TFreedBlockWatch watch(std::move(patterns));
      host->Execute();
      host.reset();
      EXPECT_EQ(watch.Hits(), 0u) << "freed blocks held the message; the largest had " << watch.LargestHit()
                                  << " bytes";
    }
    // The canary did go through the host: the reply carries it back.
    const std::string written = out.Written();
    EXPECT_NE(written.find(c.canaries.front()), std::string::npos) << "no reply carried the canary";
  }
}

}  // namespace
