// The relay inside the host, against the real Zerbaloc.exe: what happens to
// the read loop's buffer.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "host/NMHost.h"
#include "host/Probes.h"
#include "peer/PeerControl.h"
#include "rtl/Handles.h"
#include "tools/NMClient.h"
#include "tools/Peers.h"

namespace {

constexpr wchar_t kChromeCommandLine[] = L"host.exe chrome-extension://kdmbpfhlaneogcjibjogmaekflpnhdci/";

// Standard output as the read end of an anonymous pipe, for the relay's
// replies.
class CapturedStdOut {
 public:
  CapturedStdOut() {
    HANDLE read = nullptr, write = nullptr;
    CreatePipe(&read, &write, nullptr, 1 << 20);
    FRead.Reset(read);
    FWrite.Reset(write);
    FSaved = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, write);
  }
  ~CapturedStdOut() { SetStdHandle(STD_OUTPUT_HANDLE, FSaved); }

  // Everything written so far.
  std::string Written() {
    std::string text;
    DWORD available = 0;
    while (PeekNamedPipe(FRead.Get(), nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      std::string chunk(available, '\0');
      DWORD read = 0;
      if (!ReadFile(FRead.Get(), chunk.data(), available, &read, nullptr)) break;
      text.append(chunk, 0, read);
    }
    return text;
  }

 private:
  TUniqueHandleNull FRead, FWrite;
  HANDLE FSaved;
};

TEST(Relay, TheSentMessageIsWipedInTheReadLoopsOwnBuffer) {
  TPeerProcess peer(HostDirectoryFile(L"Zerbaloc.exe"), {{kPeerIdleVariable, L"60000"}});
  ASSERT_TRUE(peer.WaitStarted());
  CapturedStdOut out;
  TNMHost host(TUserNameSource::System(), kChromeCommandLine);
  const std::string secret = R"({"cmd":"getLogins","password":"hunter2"})";
  std::vector<uint8_t> buffer(secret.begin(), secret.end());
  const uint8_t* const storage = buffer.data();
  EXPECT_TRUE(host.ProcessCommand(buffer));
  // The same storage, the same length, every byte overwritten...
  EXPECT_EQ(buffer.data(), storage);
  ASSERT_EQ(buffer.size(), secret.size());
  EXPECT_EQ(buffer, std::vector<uint8_t>(secret.size(), 0));
  // ...after it went out whole.
  EXPECT_EQ(out.Written(), TNMClient::Frame(PeerEcho(secret, 1, 1)));
}

TEST(Relay, NothingIsRelayedForAnUnknownOriginAndTheBufferStaysAsItWas) {
  TPeerProcess peer(HostDirectoryFile(L"Zerbaloc.exe"), {{kPeerIdleVariable, L"60000"}});
  ASSERT_TRUE(peer.WaitStarted());
  CapturedStdOut out;
  TNMHost host(TUserNameSource::System(), L"host.exe chrome-extension://unknown/");
  const std::string text = R"({"cmd":"getLogins"})";
  std::vector<uint8_t> buffer(text.begin(), text.end());
  EXPECT_TRUE(host.ProcessCommand(buffer));
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), text);
  EXPECT_EQ(out.Written(), "");
}

}  // namespace
