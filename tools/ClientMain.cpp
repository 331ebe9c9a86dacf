// zbNMClient: the browser's side of native messaging in a terminal. Starts a
// host, frames each JSON line read from standard input as one message, and
// prints every frame both ways.
//
//   zbNMClient.exe [--reply-timeout MS] [--stop-peer] [--as chrome|edge|chrome-direct]
//                  -- HOST COMMAND LINE
//
// --as: start the host as that browser does on Windows: Chrome and Edge
// through cmd.exe, redirecting its input and output from two named pipes the
// tool serves; chrome-direct on those pipes without cmd.exe. Without it the
// host gets two anonymous pipes.
// --stop-peer: any Zerbaloc.exe the host starts during the session is
// stopped at the end; after a ShowZB request the tool also waits (up to the
// reply time-out, at least 10 s) until the application serves its pipe, and
// says so.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <utility>

#include "host/Commands.h"
#include "peer/PeerControl.h"
#include "rtl/Encoding.h"
#include "rtl/Exception.h"
#include "rtl/Handles.h"
#include "rtl/Json.h"
#include "tools/NMClient.h"
#include "tools/Peers.h"

namespace {

void Print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int Usage() {
  Print(
      "usage: zbNMClient.exe [--reply-timeout MS] [--stop-peer] [--as chrome|edge|chrome-direct] -- HOST COMMAND LINE");
  return 2;
}

}  // namespace

int main() {
  // The host's command line is passed on verbatim, quotes and all.
  const std::wstring commandLine = GetCommandLineW();
  const size_t separator = commandLine.find(L" -- ");
  if (separator == std::wstring::npos) return Usage();
  const std::wstring options = commandLine.substr(0, separator) + L" ";
  THostStart start;
  start.CommandLine = commandLine.substr(separator + 4);
  if (start.CommandLine.empty()) return Usage();

  auto replyTimeout = std::chrono::milliseconds(1000);
  const size_t timeoutAt = options.find(L" --reply-timeout ");
  if (timeoutAt != std::wstring::npos)
    replyTimeout = std::chrono::milliseconds(_wtoi(options.c_str() + timeoutAt + 17));
  const bool stopPeer = options.find(L" --stop-peer ") != std::wstring::npos;
  if (const size_t asAt = options.find(L" --as "); asAt != std::wstring::npos) {
    const std::wstring browser = options.substr(asAt + 6, options.find(L' ', asAt + 6) - (asAt + 6));
    if (browser == L"chrome") {
      start.Style = TStartStyle::CommandProcessor;
    } else if (browser == L"edge") {
      start.Style = TStartStyle::CommandProcessor;
      start.PipePrefix = L"LOCAL\\edge";
    } else if (browser == L"chrome-direct") {
      start.Style = TStartStyle::DirectNamedPipes;
    } else {
      return Usage();
    }
  }

  std::wstring marker;
  std::wstring startedName;
  TUniqueHandleNull started;
  if (stopPeer) {
    marker = TemporaryFileName(L"zbpeer");
    start.Environment.emplace_back(kPeerMarkerVariable, marker);
    startedName = L"Local\\zbNMClient-peer-started-" + std::to_wstring(GetCurrentProcessId());
    started.Reset(CreateEventW(nullptr, FALSE, FALSE, startedName.c_str()));
    if (started) start.Environment.emplace_back(kPeerStartedEventVariable, startedName);
  }
  // Chosen the way the host chooses it, so the tool waits only for a start
  // that comes.
  const auto isShowZB = [](const std::string& line) {
    return SelectLocalCommand(reinterpret_cast<const uint8_t*>(line.data()), line.size()) == TLocalCommand::ShowZB;
  };

  try {
    TNMClient client(start);
    Print(std::string(start.Style == TStartStyle::CommandProcessor ? "started cmd.exe running the host (pid "
                                                                   : "started host (pid ") +
          std::to_string(client.ProcessId()) + "): " + WideToUtf8(start.CommandLine));
    const auto printReplies = [&](std::chrono::milliseconds firstWait) {
      std::string payload;
      auto wait = firstWait;
      bool any = false;
      for (;;) {
        const TReadResult result = client.ReadFrame(payload, wait);
        if (result != TReadResult::Frame) {
          if (!any) {
            Print(result == TReadResult::EndOfOutput
                      ? "   (host output ended)"
                      : "   (no reply within " + std::to_string(firstWait.count()) + " ms)");
          }
          return;
        }
        Print("host -> browser " + DescribeFrame("", payload).substr(1));
        any = true;
        wait = std::chrono::milliseconds(50);  // whatever else is already on its way
      }
    };

    // The first reply also waits for the host (and cmd.exe) to start, which
    // on a busy machine can take longer than any reply.
    auto startAllowance = std::chrono::milliseconds(10000);
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      Print("browser -> host " + DescribeFrame("", line).substr(1));
      if (!client.SendFrame(line)) {
        Print("   (host input closed)");
        break;
      }
      if (started && isShowZB(line)) {
        const auto wait = std::max<std::chrono::milliseconds>(replyTimeout, std::chrono::seconds(10));
        if (WaitForSingleObject(started.Get(), static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0) {
          const auto peers = ReadPeerMarker(marker);
          Print("   (Zerbaloc.exe serves its pipe" +
                (peers.empty() ? std::string() : ", pid " + std::to_string(peers.back().ProcessId)) + ")");
        } else {
          Print("   (Zerbaloc.exe did not start within " + std::to_string(wait.count()) + " ms)");
        }
        continue;  // ShowZB itself is never answered
      }
      printReplies(replyTimeout + std::exchange(startAllowance, std::chrono::milliseconds(0)));
    }
    client.CloseInput();
    Print("closed the host's input");
    DWORD exitCode = 0;
    if (client.WaitForExit(std::chrono::seconds(10), exitCode)) {
      Print("host exited with code " + std::to_string(exitCode));
    } else {
      Print("host did not exit within 10 s");
    }
    client.WaitForEndOfOutput(std::chrono::seconds(2));
    const std::string rest = client.Pending();
    if (!rest.empty()) Print("host wrote unframed: " + DescribeFrame("", rest).substr(1));
  } catch (const Exception& e) {
    Print(std::string(e.ClassName()) + ": " + e.Message());
    return 1;
  }

  if (stopPeer) {
    for (const TPeerStart& peer : ReadPeerMarker(marker)) {
      const bool asked = StopPeer(peer, 5000);
      Print("stopped " + WideToUtf8(peer.Path) + " (pid " + std::to_string(peer.ProcessId) + ")" +
            (asked ? "" : " the hard way"));
    }
    DeleteFileW(marker.c_str());
  }
  return 0;
}
