// The relay measured side by side, under the same Wine, with two floors:
//  - the protocol floor (zbProtocolFloor): one thread doing exactly what the
//    host must do on the wire with the real Zerbaloc.exe (packets, flushes,
//    encryption, the browser frame as the host writes it), also without
//    single steps, to show what each costs, with the pipe on a worker
//    thread that hands the replies over as the host's does (also with
//    overlapped I/O and a read always pending), and through the host's own
//    pipe client, which shows what the host adds around that component;
//  - the minimal floor: zbFloorRelay -> plain message-mode pipe ->
//    zbFloorEcho -> back (no packets, no encryption, one write per frame).
// Round trips with the application replying plainly and in packets; then
// the host's processor time over an unanswered 10 s wait, and its peak
// memory while relaying 1 MiB each way, plainly and in packets.
//   zbRelayBench.exe [rounds for 100 B [other host builds...]]
// 64 KiB gets half the rounds, 1 MiB a tenth. Other host builds are file
// names in the host's folder (where the check of the pipe's server wants
// Zerbaloc.exe), measured side by side with the host: an earlier build,
// for a before and after from one run.
#include <windows.h>
// after windows.h
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
// The largest request measured: about 1 MiB, with room for the head the
// reference application puts before its echo, since the host writes nothing
// longer than the browser takes (1 MiB).
constexpr size_t kLargestRequest = 1048576 - 128;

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

// The sample below which `fraction` of them lie.
double Quantile(std::vector<double> samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5)];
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
    CreateDirectoryW(FPath.c_str(), nullptr);  // the second comparison finds it there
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

// What a contender is, which says what its figures are compared with.
enum class TRole { Host, LoggedHost, ProtocolFloor, FloorVariant, ThreadedFloor, MinimalFloor };

// One side of the comparison: a program playing the host, fed by the
// browser side of the bench, and the reply it must give.
struct TContender {
  TContender(std::string name, TRole role, std::wstring commandLine, TEnvironmentChanges environment = {})
      : Name(std::move(name)), Role(role), CommandLine(std::move(commandLine)), Environment(std::move(environment)) {}

  std::string Name;
  TRole Role;
  std::wstring CommandLine;
  TEnvironmentChanges Environment;
  std::unique_ptr<TNMClient> Client;
  unsigned Connection = 0;  // its connection to Zerbaloc.exe, once made
  unsigned Requests = 0;
  std::vector<double> Samples;
  std::vector<std::vector<double>> RoundSamples;  // one per size, in the order of the rounds
  std::vector<double> Medians;                    // one per size
  std::vector<double> Fastest;                    // the tenth quantile, one per size

  double RoundTrip(const std::string& request, unsigned& peerConnections) {
    // The minimal floor's echo sends the request back as it is; everyone
    // else talks to Zerbaloc.exe, connecting with the first request.
    if (Role == TRole::MinimalFloor) return RoundTripMs(*Client, request, request);
    if (Connection == 0) Connection = ++peerConnections;
    return RoundTripMs(*Client, request, PeerEcho(request, Connection, ++Requests));
  }
};

std::wstring BenchProgram(const std::wstring& name, const std::wstring& arguments) {
  return L"\"" + HostDirectoryFile(name) + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
}

// Wide enough for "<other build> / protocol floor, fastest tenth".
constexpr int kNameWidth = 64;

struct TSize {
  size_t Bytes;
  int Rounds;
  double Target;  // the host against the protocol floor
};

void PrintRatios(const std::vector<TContender>& contenders, size_t host, TRole floor, const std::vector<TSize>& sizes,
                 std::vector<double> TContender::*figures, const char* which) {
  for (size_t f = 0; f < contenders.size(); ++f) {
    if (contenders[f].Role != floor) continue;
    const std::string& floorName = contenders[f].Name;
    const std::string label =
        contenders[host].Name + " / " + floorName.substr(floorName.find_first_not_of(' ')) + which;
    std::printf("  %-*s", kNameWidth, label.c_str());
    for (size_t k = 0; k < sizes.size(); ++k)
      std::printf(" %10.2fx", (contenders[host].*figures)[k] / (contenders[f].*figures)[k]);
    if (floor == TRole::ProtocolFloor) {
      std::printf("   (targets");
      for (const TSize& size : sizes) std::printf(" %.1fx", size.Target);
      std::printf(")");
    }
    std::printf("\n");
  }
}

// Round trips at three sizes, every contender in turn (the order rotating
// each round, so that drift in the machine's load hits all alike; the host
// also with its diagnostic log on), against one Zerbaloc.exe that answers as behaviour says. otherHosts are further
// builds of the host, beside it, measured alike (an earlier one, say).
void CompareRoundTrips(int rounds, const wchar_t* behaviour, bool withMinimalFloor,
                       const std::vector<std::wstring>& otherHosts) {
  // The floors and the other builds of the host are not the one program
  // the application serves unless told otherwise.
  std::wstring peerBehaviour = L"any-client";
  if (*behaviour != L'\0') peerBehaviour += std::wstring(L";") + behaviour;
  const TEnvironmentChanges environment = {{kPeerIdleVariable, L"600000"}, {kPeerBehaviourVariable, peerBehaviour}};
  TPeerProcess peer(HostDirectoryFile(L"Zerbaloc.exe"), environment);
  if (!peer.WaitStarted()) Fail("Zerbaloc.exe does not serve its pipe (is another one running?)");
  const std::wstring floorName = L"zb-floor-" + std::to_wstring(GetCurrentProcessId());
  std::unique_ptr<TFloorEcho> echo;
  if (withMinimalFloor) echo = std::make_unique<TFloorEcho>(floorName);

  const TLogFolder logFolder;
  std::vector<TContender> contenders;
  contenders.emplace_back("host", TRole::Host, HostCommandLine());
  contenders.emplace_back("host, its diagnostic log on", TRole::LoggedHost, HostCommandLine(),
                          TEnvironmentChanges{{L"ZB_HOST_LOG", L"1"}, {L"LOCALAPPDATA", logFolder.Path()}});
  for (const std::wstring& other : otherHosts)
    contenders.emplace_back(std::string(other.begin(), other.end()), TRole::Host, BenchProgram(other, kChromeOrigin));
  contenders.emplace_back("protocol floor", TRole::ProtocolFloor, BenchProgram(L"zbProtocolFloor.exe", L""));
  contenders.emplace_back("  without the flushes", TRole::FloorVariant,
                          BenchProgram(L"zbProtocolFloor.exe", L"--no-flush"));
  contenders.emplace_back("  length and payload in one write", TRole::FloorVariant,
                          BenchProgram(L"zbProtocolFloor.exe", L"--length-with-payload"));
  contenders.emplace_back("  with a worker thread for the pipe", TRole::ThreadedFloor,
                          BenchProgram(L"zbProtocolFloor.exe", L"--worker-thread"));
  contenders.emplace_back("  ... and overlapped I/O, a read always pending", TRole::ThreadedFloor,
                          BenchProgram(L"zbProtocolFloor.exe", L"--worker-thread --overlapped"));
  contenders.emplace_back("  through the host's pipe client", TRole::ThreadedFloor,
                          BenchProgram(L"zbProtocolFloor.exe", L"--pipe-client"));
  if (withMinimalFloor)
    contenders.emplace_back("minimal floor", TRole::MinimalFloor, BenchProgram(L"zbFloorRelay.exe", floorName));
  for (TContender& c : contenders)
    c.Client = std::make_unique<TNMClient>(THostStart{c.CommandLine, c.Environment, nullptr, {}});

  unsigned peerConnections = 0;
  const std::vector<TSize> sizes = {
      {100, rounds, 1.3}, {65536, std::max(10, rounds / 2), 1.3}, {kLargestRequest, std::max(10, rounds / 10), 1.2}};
  for (const TSize& size : sizes) {
    const std::string request = Request(size.Bytes);
    for (TContender& c : contenders) c.Samples.clear();
    for (int i = -3; i < size.Rounds; ++i) {  // three rounds to warm up
      const size_t first = static_cast<size_t>(i + 3) % contenders.size();
      for (size_t k = 0; k < contenders.size(); ++k) {
        TContender& c = contenders[(first + k) % contenders.size()];
        const double ms = c.RoundTrip(request, peerConnections);
        if (i >= 0) c.Samples.push_back(ms);
      }
    }
    for (TContender& c : contenders) {
      c.RoundSamples.push_back(c.Samples);
      c.Medians.push_back(Quantile(c.Samples, 0.5));
      c.Fastest.push_back(Quantile(c.Samples, 0.1));
    }
  }

  std::printf("replies from Zerbaloc.exe %ls; median ms of a round trip (rounds:",
              *behaviour != L'\0' ? behaviour : L"plain");
  for (const TSize& size : sizes) std::printf(" %d", size.Rounds);
  std::printf(")\n  %-*s %11s %11s %11s\n", kNameWidth, "", "100 B", "64 KiB", "1 MiB");
  for (const TContender& c : contenders) {
    std::printf("  %-*s", kNameWidth, c.Name.c_str());
    for (const double ms : c.Medians) std::printf(" %11.3f", ms);
    std::printf("\n");
  }
  for (size_t h = 0; h < contenders.size(); ++h) {
    if (contenders[h].Role != TRole::Host) continue;
    PrintRatios(contenders, h, TRole::ProtocolFloor, sizes, &TContender::Medians, "");
    PrintRatios(contenders, h, TRole::ThreadedFloor, sizes, &TContender::Medians, "");
    PrintRatios(contenders, h, TRole::MinimalFloor, sizes, &TContender::Medians, "");
  }
  // The log's cost per message from the host's and the logged host's round
  // trips of one round, which drift in the machine's load hits far less
  // than it hits the medians.
  const TContender& host = contenders[0];
  const TContender& logged = contenders[1];
  std::printf("  %-*s", kNameWidth, (logged.Name + " / host").c_str());
  for (size_t k = 0; k < sizes.size(); ++k) std::printf(" %10.3fx", logged.Medians[k] / host.Medians[k]);
  std::printf("\n  %-*s", kNameWidth, "  per message the log adds, ms (% of host)");
  for (size_t k = 0; k < sizes.size(); ++k) {
    std::vector<double> extra;
    for (size_t r = 0; r < host.RoundSamples[k].size(); ++r)
      extra.push_back(logged.RoundSamples[k][r] - host.RoundSamples[k][r]);
    const double cost = Quantile(extra, 0.5);
    std::printf(" %6.3f (%2.0f%%)", cost, 100.0 * cost / host.Medians[k]);
  }
  std::printf("  (target: a few percent at 100 B)\n");
  // On a busy machine the medians take in the waits for a processor; the
  // fastest tenth of the round trips shows the work itself more closely.
  std::printf("  the fastest tenth of the round trips:\n");
  for (size_t h = 0; h < contenders.size(); ++h)
    if (contenders[h].Role == TRole::Host)
      PrintRatios(contenders, h, TRole::ProtocolFloor, sizes, &TContender::Fastest, ", fastest tenth");
  std::fflush(stdout);
  for (TContender& c : contenders) Finish(*c.Client);
}

int Run(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  std::vector<std::wstring> otherHosts;
  for (int i = 2; i < argc; ++i) otherHosts.push_back(std::wstring(argv[i], argv[i] + std::strlen(argv[i])));
  const std::string getVersion = R"({"cmd":"getVersion"})";

  // 1. Round trips: the host against the protocol it must speak (and that
  // protocol without single steps), and against a minimal relay; the
  // application replying plainly, then in packets.
  CompareRoundTrips(rounds, L"", true, otherHosts);
  CompareRoundTrips(rounds, L"packets", false, otherHosts);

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
    const std::string request = Request(kLargestRequest);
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
