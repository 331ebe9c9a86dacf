// The relay measured side by side, under the same Wine, with two floors:
//  - the protocol floor (zbProtocolFloor): one thread doing exactly what the
//    host must do on the wire with the real Zerbaloc.exe (packets, flushes,
//    encryption, the browser frame as the host writes it), also without
//    single steps, to show what each costs;
//  - the minimal floor: zbFloorRelay -> plain message-mode pipe ->
//    zbFloorEcho -> back (no packets, no encryption, one write per frame).
// Round trips with the application replying plainly and in packets; then
// the host's processor time over an unanswered 10 s wait, and its peak
// memory while relaying 1 MiB each way, plainly and in packets.
//   zbRelayBench.exe [rounds for 100 B]   (64 KiB gets half, 1 MiB a tenth)
#include <windows.h>
// after windows.h
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/Probes.h"
#include "peer/PeerControl.h"
#include "rtl/Handles.h"
#include "tools/NMClient.h"
#include "tools/Peers.h"

namespace {

constexpr wchar_t kChromeOrigin[] = L"chrome-extension://kdmbpfhlaneogcjibjogmaekflpnhdci/";

// Unwinds to main, so that every process the bench started is stopped on the
// way: a Zerbaloc.exe left behind would hold the user's pipe for minutes.
struct TBenchFailure {
  const char* What;
};

[[noreturn]] void Fail(const char* what) { throw TBenchFailure{what}; }

std::wstring HostCommandLine() { return L"\"" + HostDirectoryFile(L"zbMessagingHost.exe") + L"\" " + kChromeOrigin; }

// A JSON text of exactly `size` bytes (at least 20).
std::string Request(size_t size) {
  std::string text = R"({"cmd":"bench","p":")";
  text.append(size - text.size() - 2, 'x');
  return text + "\"}";
}

double RoundTripMs(TNMClient& client, const std::string& request, const std::string& expected) {
  const auto start = std::chrono::steady_clock::now();
  if (!client.SendFrame(request)) Fail("send");
  std::string reply;
  if (client.ReadFrame(reply, std::chrono::seconds(60)) != TReadResult::Frame) Fail("no reply");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (reply != expected) Fail("wrong reply");
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

double Median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// The floor's echo process, serving one connection on a private pipe.
class TFloorEcho {
 public:
  explicit TFloorEcho(const std::wstring& pipeName) {
    std::wstring line = L"\"" + HostDirectoryFile(L"zbFloorEcho.exe") + L"\" " + pipeName;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &process)) {
      Fail("start zbFloorEcho.exe");
    }
    FProcess.Reset(process.hProcess);
    TUniqueHandleNull thread(process.hThread);
    // It has no way to say it is ready but the pipe itself.
    for (int i = 0; i < 1000 && !PipeExists(pipeName); ++i) Sleep(10);
    if (!PipeExists(pipeName)) Fail("zbFloorEcho.exe serves no pipe");
  }
  ~TFloorEcho() {
    if (WaitForSingleObject(FProcess.Get(), 10000) != WAIT_OBJECT_0) TerminateProcess(FProcess.Get(), 1);
  }

 private:
  TUniqueHandleNull FProcess;
};

void Finish(TNMClient& client) {
  client.CloseInput();
  DWORD exitCode = 0;
  if (!client.WaitForExit(std::chrono::seconds(30), exitCode)) Fail("the host did not end");
}

std::string ReadWholeFile(const std::wstring& path) {
  TUniqueFileHandle file(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  std::string text;
  if (!file) return text;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(file.Get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) text.append(buffer, read);
  return text;
}

// Wine answers GetProcessTimes for another process with figures that do not
// follow its real use, so the host's processor time comes from Linux's own
// accounting of the Wine process, through Wine's Z: drive. The process is
// found by a token on its command line.
class TLinuxProcess {
 public:
  explicit TLinuxProcess(const std::string& token) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(L"Z:\\proc\\*", &found);
    if (search == INVALID_HANDLE_VALUE) Fail("no Z:\\proc");
    do {
      if (found.cFileName[0] < L'0' || found.cFileName[0] > L'9') continue;
      const std::wstring dir = std::wstring(L"Z:\\proc\\") + found.cFileName + L"\\";
      if (ReadWholeFile(dir + L"cmdline").find(token) != std::string::npos) FDir = dir;
    } while (FDir.empty() && FindNextFileW(search, &found));
    FindClose(search);
    if (FDir.empty()) Fail("the host's Linux process not found");
  }
  // User and system time in milliseconds (Linux counts in 1/100 s).
  double CpuMs() const {
    const std::string stat = ReadWholeFile(FDir + L"stat");
    // Fields after the command name, which is in parentheses: state is
    // field 3, utime 14, stime 15.
    size_t pos = stat.rfind(')');
    if (pos == std::string::npos) Fail("unreadable stat");
    std::vector<std::string> fields;
    for (pos += 2; pos < stat.size();) {
      const size_t end = stat.find(' ', pos);
      fields.push_back(stat.substr(pos, end - pos));
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    if (fields.size() < 13) Fail("unreadable stat");
    return (std::stod(fields[11]) + std::stod(fields[12])) * 10.0;
  }
  // Starts the peak resident size again from the current one.
  void ResetPeak() const {
    TUniqueFileHandle file(CreateFileW((FDir + L"clear_refs").c_str(), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    DWORD written = 0;
    if (!file || !WriteFile(file.Get(), "5", 1, &written, nullptr)) std::printf("  (peak resident size not reset)\n");
  }
  // A line of /proc/<pid>/status in KiB, e.g. "VmHWM" (peak resident).
  double StatusKiB(const std::string& name) const {
    const std::string status = ReadWholeFile(FDir + L"status");
    const size_t at = status.find("\n" + name + ":");
    if (at == std::string::npos) Fail("unreadable status");
    return std::stod(status.substr(at + name.size() + 2));
  }

 private:
  std::wstring FDir;
};

// A host with `token` on its command line (which finds its Linux process),
// settled after answering one getVersion.
std::unique_ptr<TNMClient> StartIdleHost(const std::string& token) {
  auto host = std::make_unique<TNMClient>(
      THostStart{HostCommandLine() + L" " + std::wstring(token.begin(), token.end()), {}, nullptr, {}});
  std::string reply;
  host->SendFrame(R"({"cmd":"getVersion"})");
  if (host->ReadFrame(reply, std::chrono::seconds(30)) != TReadResult::Frame) Fail("no version");
  return host;
}

PROCESS_MEMORY_COUNTERS Memory(HANDLE process) {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  if (!GetProcessMemoryInfo(process, &counters, sizeof(counters))) Fail("GetProcessMemoryInfo");
  return counters;
}

// One side of the comparison: a program playing the host, fed by the
// browser side of the bench, and the reply it must give.
struct TContender {
  TContender(const char* name, std::wstring commandLine, bool echoedByPeer)
      : Name(name), CommandLine(std::move(commandLine)), EchoedByPeer(echoedByPeer) {}

  const char* Name;
  std::wstring CommandLine;
  bool EchoedByPeer;  // answered by Zerbaloc.exe's echo, not a plain echo
  std::unique_ptr<TNMClient> Client;
  unsigned Connection = 0;  // its connection to Zerbaloc.exe, once made
  unsigned Requests = 0;
  std::vector<double> Samples;

  double RoundTrip(const std::string& request, unsigned& peerConnections) {
    if (EchoedByPeer && Connection == 0) Connection = ++peerConnections;  // it connects with its first request
    const std::string expected = EchoedByPeer ? PeerEcho(request, Connection, ++Requests) : request;
    return RoundTripMs(*Client, request, expected);
  }
};

std::wstring BenchProgram(const wchar_t* name, const std::wstring& arguments) {
  return L"\"" + HostDirectoryFile(name) + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
}

// Round trips at three sizes, every contender in turn (the order rotating
// each round, so that drift in the machine's load hits all alike), against
// one Zerbaloc.exe that answers as behaviour says.
void CompareRoundTrips(int rounds, const wchar_t* behaviour, bool withMinimalFloor) {
  TEnvironmentChanges environment = {{kPeerIdleVariable, L"600000"}};
  if (*behaviour != L'\0') environment.push_back({kPeerBehaviourVariable, behaviour});
  TPeerProcess peer(HostDirectoryFile(L"Zerbaloc.exe"), environment);
  if (!peer.WaitStarted()) Fail("Zerbaloc.exe does not serve its pipe (is another one running?)");
  const std::wstring floorName = L"zb-floor-" + std::to_wstring(GetCurrentProcessId());
  std::unique_ptr<TFloorEcho> echo;
  if (withMinimalFloor) echo = std::make_unique<TFloorEcho>(floorName);

  std::vector<TContender> contenders;
  contenders.emplace_back("host", HostCommandLine(), true);
  contenders.emplace_back("protocol floor", BenchProgram(L"zbProtocolFloor.exe", L""), true);
  contenders.emplace_back("  without the flushes", BenchProgram(L"zbProtocolFloor.exe", L"--no-flush"), true);
  contenders.emplace_back("  length and payload in one write",
                          BenchProgram(L"zbProtocolFloor.exe", L"--length-with-payload"), true);
  if (withMinimalFloor) contenders.emplace_back("minimal floor", BenchProgram(L"zbFloorRelay.exe", floorName), false);
  for (TContender& c : contenders) c.Client = std::make_unique<TNMClient>(THostStart{c.CommandLine, {}, nullptr, {}});

  unsigned peerConnections = 0;
  struct TSize {
    size_t bytes;
    int rounds;
    double target;  // against the protocol floor
  };
  const TSize sizes[] = {
      {100, rounds, 1.3}, {65536, std::max(10, rounds / 2), 1.3}, {1048576, std::max(10, rounds / 10), 1.2}};
  std::printf("replies from Zerbaloc.exe: %ls; median ms of a round trip, ratios to the host\n",
              *behaviour != L'\0' ? behaviour : L"plain");
  for (const TSize& size : sizes) {
    const std::string request = Request(size.bytes);
    for (TContender& c : contenders) c.Samples.clear();
    for (int i = -3; i < size.rounds; ++i) {  // three rounds to warm up
      const size_t first = static_cast<size_t>(i + 3) % contenders.size();
      for (size_t k = 0; k < contenders.size(); ++k) {
        TContender& c = contenders[(first + k) % contenders.size()];
        const double ms = c.RoundTrip(request, peerConnections);
        if (i >= 0) c.Samples.push_back(ms);
      }
    }
    const double host = Median(contenders[0].Samples);
    std::printf("  %8zu B, %d rounds:\n", size.bytes, size.rounds);
    std::printf("    %-36s %9.3f\n", contenders[0].Name, host);
    for (size_t k = 1; k < contenders.size(); ++k) {
      const double ms = Median(contenders[k].Samples);
      std::printf("    %-36s %9.3f  host %.2fx", contenders[k].Name, ms, host / ms);
      if (k == 1) std::printf("  (target <= %.1fx)", size.target);
      std::printf("\n");
    }
    std::fflush(stdout);
  }
  for (TContender& c : contenders) Finish(*c.Client);
}

int Run(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  const std::string getVersion = R"({"cmd":"getVersion"})";

  // 1. Round trips: the host against the protocol it must speak (and that
  // protocol without single steps), and against a minimal relay; the
  // application replying plainly, then in packets.
  CompareRoundTrips(rounds, L"", true);
  CompareRoundTrips(rounds, L"packets", false);

  // 2. Processor time while the host waits 10 s for a reply that never comes.
  {
    TPeerProcess peer(HostDirectoryFile(L"Zerbaloc.exe"),
                      {{kPeerIdleVariable, L"600000"}, {kPeerBehaviourVariable, L"silent"}});
    if (!peer.WaitStarted()) Fail("Zerbaloc.exe does not serve its pipe");
    const std::string token = "--zb-bench-wait-" + std::to_string(GetCurrentProcessId());
    const auto hostOwner = StartIdleHost(token);
    TNMClient& host = *hostOwner;
    const TLinuxProcess unixHost(token);
    std::string reply;
    const double before = unixHost.CpuMs();
    const auto start = std::chrono::steady_clock::now();
    host.SendFrame(Request(100));
    host.SendFrame(getVersion);  // answered once the wait is over
    if (host.ReadFrame(reply, std::chrono::seconds(60)) != TReadResult::Frame) Fail("no version after the wait");
    const double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double cpuMs = unixHost.CpuMs() - before;
    std::printf("host processor time over an unanswered wait: %.1f ms in %.0f ms = %.2f%%  (target < 2%%)\n", cpuMs,
                wallMs, 100.0 * cpuMs / wallMs);
    std::fflush(stdout);
    Finish(host);
  }

  // 3. Peak memory while relaying 1 MiB each way.
  for (const wchar_t* behaviour : {L"", L"packets"}) {
    TEnvironmentChanges environment = {{kPeerIdleVariable, L"600000"}};
    if (*behaviour != L'\0') environment.push_back({kPeerBehaviourVariable, behaviour});
    TPeerProcess peer(HostDirectoryFile(L"Zerbaloc.exe"), environment);
    if (!peer.WaitStarted()) Fail("Zerbaloc.exe does not serve its pipe");
    const std::string token = "--zb-bench-memory-" + std::string(*behaviour != L'\0' ? "packets-" : "plain-") +
                              std::to_string(GetCurrentProcessId());
    const auto hostOwner = StartIdleHost(token);
    TNMClient& host = *hostOwner;
    const TLinuxProcess unixHost(token);
    unixHost.ResetPeak();
    const double idleResidentKiB = unixHost.StatusKiB("VmRSS");
    const PROCESS_MEMORY_COUNTERS idle = Memory(host.Process());
    const std::string request = Request(1048576);
    RoundTripMs(host, request, PeerEcho(request, 1, 1));
    const PROCESS_MEMORY_COUNTERS after = Memory(host.Process());
    const double mib = 1024.0 * 1024.0;
    std::printf(
        "host memory relaying 1 MiB, replies %ls: private %.2f MiB idle, peak %.2f MiB: %.2f MiB above idle  "
        "(target <= 8 MiB)\n",
        *behaviour != L'\0' ? behaviour : L"plain", idle.PagefileUsage / mib, after.PeakPagefileUsage / mib,
        (static_cast<double>(after.PeakPagefileUsage) - static_cast<double>(idle.PagefileUsage)) / mib);
    std::printf("  working set %.2f MiB idle, peak %.2f MiB\n", idle.WorkingSetSize / mib,
                after.PeakWorkingSetSize / mib);
    const double peakResidentKiB = unixHost.StatusKiB("VmHWM");
    std::printf("  Linux resident: %.2f MiB idle, peak %.2f MiB: %.2f MiB above idle\n", idleResidentKiB / 1024,
                peakResidentKiB / 1024, (peakResidentKiB - idleResidentKiB) / 1024);
    Finish(host);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const TBenchFailure& failure) {
    std::printf("failed: %s\n", failure.What);
    std::fflush(stdout);
    return 1;
  }
}
