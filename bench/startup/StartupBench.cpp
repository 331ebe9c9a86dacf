// Time from process start to the first getVersion reply, for the host and
// for a trivial console program, interleaved so both see the same machine.
//   zbStartupBench.exe [repetitions]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/Probes.h"
#include "tools/NMClient.h"

namespace {

// Milliseconds from CreateProcess to a whole reply frame; negative on failure.
double TimeToFirstReply(const std::wstring& program) {
  const std::wstring commandLine = L"\"" + program + L"\" chrome-extension://kdmbpfhlaneogcjibjogmaekflpnhdci/";
  const auto start = std::chrono::steady_clock::now();
  TNMClient client({commandLine, {}, nullptr, {}});
  client.SendFrame(R"({"cmd":"getVersion"})");
  std::string reply;
  if (client.ReadFrame(reply, std::chrono::seconds(30)) != TReadResult::Frame) return -1;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  client.CloseInput();
  DWORD exitCode = 0;
  client.WaitForExit(std::chrono::seconds(30), exitCode);
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

struct TStats {
  double median, mean, min;
};

TStats Summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  double sum = 0;
  for (double s : samples) sum += s;
  return {samples[samples.size() / 2], sum / samples.size(), samples.front()};
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  struct TProgram {
    const char* label;
    std::wstring path;
    std::vector<double> times;
  };
  std::vector<TProgram> programs = {
      {"zbMessagingHost", HostDirectoryFile(L"zbMessagingHost.exe"), {}},
      {"trivial static exe", HostDirectoryFile(L"zbTrivialHost.exe"), {}},
      {"trivial + user name", HostDirectoryFile(L"zbTrivialHostUserName.exe"), {}},
  };
  // Warm the file cache and Wine's loader for each.
  for (auto& program : programs) TimeToFirstReply(program.path);
  for (int i = 0; i < repetitions; ++i) {
    // Rotate which goes first so drift in the machine's load hits all alike.
    for (size_t k = 0; k < programs.size(); ++k) {
      TProgram& program = programs[(i + k) % programs.size()];
      const double ms = TimeToFirstReply(program.path);
      if (ms < 0) {
        std::printf("%s: no reply\n", program.label);
        return 1;
      }
      program.times.push_back(ms);
    }
  }
  std::printf("start to first getVersion reply, %d runs each (ms)\n", repetitions);
  std::vector<TStats> stats;
  for (const auto& program : programs) {
    stats.push_back(Summarise(program.times));
    std::printf("  %-20s median %7.2f  mean %7.2f  min %7.2f\n", program.label, stats.back().median, stats.back().mean,
                stats.back().min);
  }
  std::printf("ratio host / trivial (median):             %.2fx  (target <= 1.5x)\n",
              stats[0].median / stats[1].median);
  std::printf("ratio host / trivial + user name (median): %.2fx\n", stats[0].median / stats[2].median);
  return 0;
}
