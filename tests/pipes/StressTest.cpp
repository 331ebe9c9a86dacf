// Many workers on several base threads, synchronising, sending to object
// windows and ending, while windows come and go: afterwards no thread,
// handle, window, record or instance block is left.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "pipes/ObjWindow.h"
#include "pipes/PipesUnit.h"
#include "pipes/ThreadCounter.h"
#include "pipes/ThreadEx.h"
#include "pipes/ThreadSync.h"
#include "rtl/Handles.h"

using namespace testing_support;

namespace {

constexpr int kBaseThreads = 4;
constexpr int kRounds = 4;
constexpr int kWorkersPerRound = 16;
constexpr int kCallsPerWorker = 3;
constexpr int kExtraWindows = 200;  // more than one block's worth
constexpr UINT WM_STRESS = WM_APP + 3;

// What one base thread sees in one round; touched only on that thread, but
// for the answers the workers check on theirs.
struct TRound {
  // Taken where the object is constructed, so a TRound must be created on the base thread itself.
  DWORD Base = GetCurrentThreadId();
  int Synchronised = 0;
  int Messages = 0;
  int Terminated = 0;
  int WrongThread = 0;
  // Workers raise this on their own threads, several at once, hence the atomic; the other counters
  // change only in callbacks meant to run on the base thread.
  std::atomic<int> BadAnswers{0};
  void WndProc(TWindowMessage& m) {
    if (m.Msg != WM_STRESS) return;
    WrongThread += GetCurrentThreadId() != Base;
    ++Messages;
    // The added 1 makes even the first answer, for WParam 0, differ from the 0 of an unhandled
    // message.
    m.Result = static_cast<LRESULT>(m.WParam) + 1;
  }
};

// Each pass makes the worker wait for the base thread twice, once through Synchronize and once
// through SendMessageW. The base thread must therefore keep serving both until its workers are
// done.
class TStressWorker : public TThreadEx {
 public:
  TStressWorker(TRound& round, HWND wnd, TThreadCounter* counter) : FRound(round), FWnd(wnd), FCounter(counter) {
    // Counting happens in the constructor, on the base thread and before Run, so WaitForEmpty
    // cannot find the counter empty while a created worker has yet to start.
    if (FCounter) FCounter->Increment();
  }
  ~TStressWorker() override {
    // ShutDown runs while this class's fields still exist. The decrement comes last because
    // WaitForEmpty may then return, and the round's counter and state can go out of scope soon
    // after.
    ShutDown();
    if (FCounter) FCounter->Decrement();
  }

 protected:
  void Execute() override {
    for (int i = 0; i < kCallsPerWorker; ++i) {
      Sync().Synchronize([this] {
        FRound.WrongThread += GetCurrentThreadId() != FRound.Base;
        ++FRound.Synchronised;
      });
      if (SendMessageW(FWnd, WM_STRESS, i, 0) != i + 1) ++FRound.BadAnswers;
    }
  }

 private:
  TRound& FRound;
  HWND FWnd;
  TThreadCounter* FCounter;
};

// Each base thread writes its own result, which is read only after the join. RecordLeft starts
// true, so the check fails unless the thread gets as far as looking.
struct TBaseResult {
  int Synchronised = 0, Messages = 0, Terminated = 0, WrongThread = 0, BadAnswers = 0, Unfinished = 0;
  bool RecordLeft = true;
};

void RunBaseThread(unsigned seed, TBaseResult& result) {
  // The fixed seed gives each base thread the same shuffles in every run; the interleaving of
  // threads still varies.
  std::mt19937 random(seed);
  for (int round = 0; round < kRounds; ++round) {
    TRound state;
    TThreadCounter selfFreeing;
    HWND wnd = CreateObjWindow(TWindowMethod::Of<&TRound::WndProc>(&state));
    std::vector<HWND> extra;
    for (int i = 0; i < kExtraWindows; ++i)
      extra.push_back(CreateObjWindow(TWindowMethod::Of<&TRound::WndProc>(&state)));

    std::vector<TStressWorker*> owned;  // the others free themselves
    std::vector<TUniqueHandleNull> ends;
    for (int i = 0; i < kWorkersPerRound; ++i) {
      // Even indexes free themselves and are tracked by the counter; odd ones stay owned, are
      // waited for and deleted here. That makes 8 of each per round.
      const bool freesItself = i % 2 == 0;
      auto* worker = new TStressWorker(state, wnd, freesItself ? &selfFreeing : nullptr);
      worker->SetFreeOnTerminate(freesItself);
      worker->SetOnTerminate([&state](TThread*) {
        state.WrongThread += GetCurrentThreadId() != state.Base;
        ++state.Terminated;
      });
      worker->SetPriority(tpLower);
      // The duplicate stays valid after the worker object and its own handle are gone, so the
      // thread's real end can be checked even for workers that free themselves.
      HANDLE copy = nullptr;
      DuplicateHandle(GetCurrentProcess(), worker->Handle(), GetCurrentProcess(), &copy, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
      ends.emplace_back(copy);
      if (!freesItself) owned.push_back(worker);
      // Run comes last: from here a worker that frees itself may disappear, so its pointer must
      // not be used again.
      worker->Run();
    }

    // Windows go while the workers send to the one that stays.
    std::shuffle(extra.begin(), extra.end(), random);
    for (HWND w : extra) DestroyObjWindow(w);

    selfFreeing.WaitForEmpty();
    for (TStressWorker* worker : owned) {
      // An owned worker may still be inside Synchronize or SendMessageW, so this relies on Wait
      // serving those calls.
      worker->Wait();
      delete worker;
    }
    for (auto& end : ends)
      if (WaitForSingleObject(end.Get(), 10000) != WAIT_OBJECT_0) ++result.Unfinished;
    // The target window goes only after the workers are finished, since they send to it until
    // their last pass.
    DestroyObjWindow(wnd);

    result.Synchronised += state.Synchronised;
    result.Messages += state.Messages;
    result.Terminated += state.Terminated;
    result.WrongThread += state.WrongThread;
    result.BadAnswers += state.BadAnswers.load();
  }
  // The removals of the last workers are still queued.
  DrainMessages();
  // Asked on the base thread itself, so the id cannot yet belong to a later thread.
  result.RecordLeft = TSyncManager::Instance()->InfoView(GetCurrentThreadId()).Found;
}

TEST(Stress, WorkersAndWindowsComeAndGoAndLeaveNothingBehind) {
  TWatchdog watchdog(100000, "the stress run");
  const long handlesBefore = gOwnedHandleCount.load();
  const long threadsBefore = gLiveThreadCount.load();
  const long syncWindowsBefore = SyncWindowCount();
  const size_t recordsBefore = TSyncManager::Instance()->InfoCount();

  // Sized before the threads start, because each holds a reference into the vector and growth
  // would move the elements.
  std::vector<TBaseResult> results(kBaseThreads);
  std::vector<std::thread> bases;
  for (int i = 0; i < kBaseThreads; ++i) bases.emplace_back(RunBaseThread, 1000u + i, std::ref(results[i]));
  for (auto& base : bases) base.join();

  // 4 rounds of 16 workers make 64 terminations per base thread, and 3 calls each make 192
  // synchronised calls and as many messages.
  const int perBase = kRounds * kWorkersPerRound;
  for (int i = 0; i < kBaseThreads; ++i) {
    SCOPED_TRACE(i);
    const TBaseResult& r = results[i];
    EXPECT_EQ(r.Synchronised, perBase * kCallsPerWorker);
    EXPECT_EQ(r.Messages, perBase * kCallsPerWorker);
    EXPECT_EQ(r.Terminated, perBase);
    EXPECT_EQ(r.WrongThread, 0);
    EXPECT_EQ(r.BadAnswers, 0);
    EXPECT_EQ(r.Unfinished, 0);
    EXPECT_FALSE(r.RecordLeft);
  }
  EXPECT_EQ(gLiveThreadCount.load(), threadsBefore);
  EXPECT_EQ(gOwnedHandleCount.load(), handlesBefore);
  EXPECT_EQ(SyncWindowCount(), syncWindowsBefore);
  EXPECT_EQ(TSyncManager::Instance()->InfoCount(), recordsBefore);
  EXPECT_EQ(ObjWindowCount(), 0);
  EXPECT_EQ(InstanceBlockCount(), 0);
  EXPECT_EQ(FreeInstanceCount(), 0);
}

}  // namespace
