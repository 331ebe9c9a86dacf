// The relay measured side by side with the floor of its topology, under the
// same Wine: browser side -> host -> pipe -> desktop application -> back,
// against browser side -> zbFloorRelay -> plain message-mode pipe ->
// zbFloorEcho -> back (no packets, no encryption, one write per frame).
// The host also runs with its diagnostic log on, beside the one without.
// Then the host's processor time over an unanswered 10 s wait, and its
// peak memory while relaying 1 MiB.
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

// Where the logged host keeps its diagnostic log: a folder of the bench's
// own, removed with the log in it.
class TLogFolder {
 public:
  TLogFolder() {
    wchar_t base[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, base);
    if (length == 0 || length > MAX_PATH) Fail("no temporary folder");
    FPath = std::wstring(base, length) + L"zbRelayBench." + std::to_wstring(GetCurrentProcessId()) + L"\\";
    if (!CreateDirectoryW(FPath.c_str(), nullptr)) Fail("cannot make the log folder");
  }
  ~TLogFolder() {
    const std::wstring folder = FPath + L"Zerbaloc\\MessagingHost\\";
    for (const wchar_t* name : {L"zbMessagingHost.log", L"zbMessagingHost.old.log"})
      DeleteFileW((folder + name).c_str());
    RemoveDirectoryW(folder.c_str());
    RemoveDirectoryW((FPath + L"Zerbaloc").c_str());
    RemoveDirectoryW(FPath.c_str());
  }
  const std::wstring& Path() const { return FPath; }

 private:
  std::wstring FPath;
};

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

int Run(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  const std::string getVersion = R"({"cmd":"getVersion"})";

  // 1. Round trips: the host with its diagnostic log off (as shipped) and on,
  // and the floor.
  {
    TPeerProcess peer(HostDirectoryFile(L"Zerbaloc.exe"), {{kPeerIdleVariable, L"600000"}});
    if (!peer.WaitStarted()) Fail("Zerbaloc.exe does not serve its pipe (is another one running?)");
    const std::wstring floorName = L"zb-floor-" + std::to_wstring(GetCurrentProcessId());
    TFloorEcho echo(floorName);
    TNMClient floor({L"\"" + HostDirectoryFile(L"zbFloorRelay.exe") + L"\" " + floorName, {}, nullptr, {}});
    TNMClient host({HostCommandLine(), {}, nullptr, {}});
    const TLogFolder logFolder;
    TNMClient logged({HostCommandLine(), {{L"ZB_HOST_LOG", L"1"}, {L"LOCALAPPDATA", logFolder.Path()}}, nullptr, {}});

    std::printf(
        "relay round trip, median ms (host: zbMessagingHost + Zerbaloc.exe; logged: the same with its diagnostic "
        "log on; floor: zbFloorRelay + zbFloorEcho)\n");
    // Each host is a connection of its own to the one application, which
    // numbers them as they come.
    const std::string first = Request(100);
    RoundTripMs(host, first, PeerEcho(first, 1, 1));
    RoundTripMs(logged, first, PeerEcho(first, 2, 1));
    unsigned number = 1;
    struct TSize {
      size_t bytes;
      int rounds;
      double target;
    };
    const TSize sizes[] = {
        {100, rounds, 2.0}, {65536, std::max(10, rounds / 2), 2.0}, {1048576, std::max(10, rounds / 10), 1.3}};
    for (const TSize& size : sizes) {
      const std::string request = Request(size.bytes);
      std::vector<double> hostMs, loggedMs, floorMs;
      for (int i = -3; i < size.rounds; ++i) {  // three rounds to warm up
        ++number;
        const auto measure = [&](int which) {
          if (which == 0) return RoundTripMs(host, request, PeerEcho(request, 1, number));
          if (which == 1) return RoundTripMs(logged, request, PeerEcho(request, 2, number));
          return RoundTripMs(floor, request, request);
        };
        // Rotate which goes first, so drift in the machine's load hits all.
        double ms[3];
        for (int k = 0; k < 3; ++k) {
          const int which = (i + 3 + k) % 3;
          ms[which] = measure(which);
        }
        if (i >= 0) {
          hostMs.push_back(ms[0]);
          loggedMs.push_back(ms[1]);
          floorMs.push_back(ms[2]);
        }
      }
      const double hm = Median(hostMs), lm = Median(loggedMs), fm = Median(floorMs);
      // The log's cost per message from rounds measured back to back, which
      // drift in the machine's load hits far less than it hits the medians.
      std::vector<double> extra;
      for (size_t k = 0; k < hostMs.size(); ++k) extra.push_back(loggedMs[k] - hostMs[k]);
      const double cost = Median(extra);
      std::printf("  %8zu B  host %8.3f  floor %8.3f  ratio %.2fx  (target <= %.1fx, %d rounds)\n", size.bytes, hm, fm,
                  hm / fm, size.target, size.rounds);
      std::printf(
          "  %8s    logged %8.3f  logged/host %.3fx; per message the log adds %.3f ms = %.1f%% of host  (target: a "
          "few percent at 100 B)\n",
          "", lm, lm / hm, cost, 100.0 * cost / hm);
      std::fflush(stdout);
    }
    Finish(floor);
    Finish(host);
    Finish(logged);
  }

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
  {
    TPeerProcess peer(HostDirectoryFile(L"Zerbaloc.exe"), {{kPeerIdleVariable, L"600000"}});
    if (!peer.WaitStarted()) Fail("Zerbaloc.exe does not serve its pipe");
    const std::string token = "--zb-bench-memory-" + std::to_string(GetCurrentProcessId());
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
        "host memory relaying 1 MiB: private %.2f MiB idle, peak %.2f MiB: %.2f MiB above idle  (target <= 8 "
        "MiB)\n",
        idle.PagefileUsage / mib, after.PeakPagefileUsage / mib,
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
