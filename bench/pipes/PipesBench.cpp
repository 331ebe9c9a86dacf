// pipes_bench wait [ms]     processor time of the waiting thread during a
//                           WaitForReply that gets no reply, next to a wait
//                           that polls without sleeping
// pipes_bench soak [cycles] connect / send / reply / disconnect cycles, with
//                           the handles, windows, threads and memory held
//                           printed as it goes
#include <windows.h>
// psapi.h needs windows.h first.
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TestPipeServer.h"
#include "pipes/ObjWindow.h"
#include "pipes/PipeClient.h"
#include "pipes/PipesUnit.h"
#include "pipes/ThreadSync.h"
#include "rtl/Handles.h"
#include "rtl/Thread.h"

namespace {

// Processor time of the calling thread, user and kernel, in milliseconds.
double ThreadCpuMs() {
  FILETIME created, exited, kernel, user;
  GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
  auto ms = [](const FILETIME& t) {
    return static_cast<double>((static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000.0;
  };
  return ms(kernel) + ms(user);
}

// A server that reads requests and never answers, until stopped.
TTestPipeServer::TScript SilentServer() {
  return [](TServerEnd& end) {
    if (!end.WaitForClient()) return;
    while (end.ReadFramed(INFINITE)) {
    }
  };
}

// The same wait as WaitForReply, polling without ever sleeping.
bool PollingWaitForReply(TPipeClient& client, bool& replied, DWORD timeOut) {
  replied = false;
  const DWORD start = GetTickCount();
  while (!replied && client.Connected()) {
    if (GetTickCount() - start >= timeOut) break;
    MSG msg;
    if (PeekMessageW(&msg, nullptr, WM_USER + 100, WM_USER + 106, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  return replied;
}

int Wait(DWORD ms) {
  TTestPipeServer server(SilentServer());
  TPipeClient client;
  bool replied = false;
  client.OnPipeMessage = [&](TPipeClient&, HPIPE, TStream&) { replied = true; };
  client.SetPipeName(server.Name());
  if (!client.Connect(0, true)) {
    std::printf("cannot connect\n");
    return 1;
  }
  const char request[] = "request";
  client.Write(request, sizeof request);
  client.FlushPipeBuffers();
  // A posted message outside the pipe range stays queued for the whole wait,
  // as the worker's removal of its synchronisation record does in the host.
  PostMessageW(client.WindowHandle(), WM_APP + 1, 0, 0);

  struct {
    const char* name;
    double cpu, wall;
    bool result;
  } runs[2] = {{"WaitForReply (sleeps)", 0, 0, false}, {"polling wait (spins)", 0, 0, false}};
  for (int i = 0; i < 2; ++i) {
    const double cpu0 = ThreadCpuMs();
    const ULONGLONG wall0 = GetTickCount64();
    runs[i].result = i == 0 ? client.WaitForReply(ms) : PollingWaitForReply(client, replied, ms);
    runs[i].wall = static_cast<double>(GetTickCount64() - wall0);
    runs[i].cpu = ThreadCpuMs() - cpu0;
  }
  std::printf("%-24s %10s %12s %10s\n", "wait without reply", "wall ms", "thread cpu ms", "cpu/wall");
  for (const auto& r : runs)
    std::printf("%-24s %10.0f %12.1f %9.2f%%%s\n", r.name, r.wall, r.cpu, 100.0 * r.cpu / r.wall,
                r.result ? "  (unexpected reply)" : "");
  std::printf("target: WaitForReply below 2%% of the wait -> %s\n",
              100.0 * runs[0].cpu / runs[0].wall < 2.0 ? "met" : "NOT MET");
  if (runs[0].cpu > 0)
    std::printf("ratio polling/sleeping cpu: %.0fx\n", runs[1].cpu / runs[0].cpu);
  else
    std::printf("ratio polling/sleeping cpu: sleeping wait used no measurable processor time\n");
  client.Disconnect();
  return 0;
}

// Blocks and bytes in use on every heap of the process (the C runtime's
// included): the memory the program holds, whatever allocated it.
void HeapInUse(size_t& blocks, size_t& bytes) {
  blocks = bytes = 0;
  HANDLE heaps[64];
  const DWORD count = GetProcessHeaps(64, heaps);
  for (DWORD i = 0; i < count && i < 64; ++i) {
    if (!HeapLock(heaps[i])) continue;
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heaps[i], &entry))
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
        ++blocks;
        bytes += entry.cbData;
      }
    HeapUnlock(heaps[i]);
  }
}

struct TFigures {
  long handles, objWindows, syncWindows, threads;
  size_t heapBlocks, heapBytes, workingSet;

  static TFigures Now() {
    TFigures f{gOwnedHandleCount.load(), ObjWindowCount(), SyncWindowCount(), gLiveThreadCount.load(), 0, 0, 0};
    HeapInUse(f.heapBlocks, f.heapBytes);
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
    f.workingSet = pmc.WorkingSetSize;
    return f;
  }
  void Print(const char* label, int cycle, double seconds) const {
    std::printf(
        "%-6s %6d %7.1f s  handles %ld  object windows %ld  sync windows %ld  threads %ld  "
        "heap %zu blocks %zu bytes  working set %.1f MiB\n",
        label, cycle, seconds, handles, objWindows, syncWindows, threads, heapBlocks, heapBytes,
        workingSet / 1048576.0);
  }
};

int Soak(int cycles) {
  // One server instance that takes one client after the other and answers
  // every request with its own bytes.
  TTestPipeServer server([](TServerEnd& end) {
    while (end.WaitForClient(INFINITE)) {
      while (std::optional<Bytes> request = end.ReadFramed(INFINITE)) end.WriteMessage(*request);
      end.Disconnect();
    }
  });
  TPipeClient client;
  client.SetPipeName(server.Name());
  Bytes reply;
  client.OnPipeMessage = [&](TPipeClient&, HPIPE, TStream& stream) {
    reply.resize(static_cast<size_t>(stream.Size()));
    stream.Read(reply.data(), static_cast<int32_t>(reply.size()));
  };
  Bytes request = Pattern(3000, 1);
  int failures = 0;
  const ULONGLONG start = GetTickCount64();
  auto cycle = [&](int i) {
    request[0] = static_cast<uint8_t>(i);
    reply.clear();
    TBytesStream stream(request);
    const bool ok =
        client.Connect(10000, true) && client.SendStream(stream) && client.WaitForReply(10000) && reply == request;
    client.Disconnect();
    if (!ok) ++failures;
  };
  cycle(0);
  DrainMessages();
  const TFigures first = TFigures::Now();
  first.Print("start", 1, (GetTickCount64() - start) / 1000.0);
  for (int i = 1; i < cycles; ++i) {
    cycle(i);
    if ((i + 1) % 1000 == 0 || i + 1 == cycles) {
      DrainMessages();
      TFigures::Now().Print("after", i + 1, (GetTickCount64() - start) / 1000.0);
    }
  }
  DrainMessages();
  const TFigures last = TFigures::Now();
  std::printf(
      "cycles %d, failed %d; growth after the first cycle: handles %+ld, object windows %+ld, "
      "sync windows %+ld, threads %+ld, heap blocks %+lld, heap bytes %+lld\n",
      cycles, failures, last.handles - first.handles, last.objWindows - first.objWindows,
      last.syncWindows - first.syncWindows, last.threads - first.threads,
      static_cast<long long>(last.heapBlocks) - static_cast<long long>(first.heapBlocks),
      static_cast<long long>(last.heapBytes) - static_cast<long long>(first.heapBytes));
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "wait") return Wait(argc > 2 ? static_cast<DWORD>(std::atoi(argv[2])) : 10000);
  if (what == "soak") return Soak(argc > 2 ? std::atoi(argv[2]) : 10000);
  std::printf("usage: pipes_bench wait [ms] | soak [cycles]\n");
  return 2;
}
