#include "pipes/ThreadEx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "PipeTestSupport.h"
#include "TestSupport.h"
#include "pipes/Finally.h"
#include "pipes/ObjWindow.h"
#include "pipes/PipeException.h"
#include "pipes/PipesUnit.h"
#include "pipes/ThreadSync.h"
#include "rtl/Handles.h"

using namespace testing_support;
using pipe_testing::TResources;

namespace {

constexpr DWORD kBound = 5000;

// Counts the messages an object window receives.
struct TMessageCounter {
  std::atomic<int> Count{0};
  void WndProc(TWindowMessage& m) {
    if (m.Msg == WM_APP) ++Count;
  }
};

TEST(ThreadEx, SynchronizeFromAWorkerRunsOnTheBaseThreadOnlyWhenItRetrievesMessages) {
  TWatchdog watchdog(20000, "test");
  std::atomic<DWORD> ranOn{0};
  TLambdaWorker worker([&](TLambdaWorker& self) { self.Sync().Synchronize([&] { ranOn = GetCurrentThreadId(); }); });
  EXPECT_EQ(worker.Sync().SyncBaseTID(), GetCurrentThreadId());
  worker.Run();

  ASSERT_TRUE(WaitForSentMessage(kBound)) << "the worker sends its method to this thread";
  EXPECT_EQ(ranOn.load(), 0u) << "nothing runs before this thread retrieves messages";
  EXPECT_FALSE(Signalled(worker.Handle(), 0)) << "the worker stays inside the send";

  DrainMessages();
  EXPECT_EQ(ranOn.load(), GetCurrentThreadId());
  EXPECT_TRUE(Signalled(worker.Handle(), kBound));
}

struct TTestError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(ThreadEx, SynchronizeOnTheBaseThreadRunsAtOnceAndRaisesRightAfter) {
  TLambdaWorker worker;  // never started: only its synchroniser is used
  DWORD ranOn = 0;
  worker.Sync().Synchronize([&] { ranOn = GetCurrentThreadId(); });
  EXPECT_EQ(ranOn, GetCurrentThreadId());

  EXPECT_THROW(worker.Sync().Synchronize([] { throw EPipeException("raised on the base thread"); }), EPipeException);
  bool ran = false;
  EXPECT_NO_THROW(worker.Sync().Synchronize([&] { ran = true; })) << "an earlier exception is not raised again";
  EXPECT_TRUE(ran);
}

TEST(ThreadEx, AnExceptionOfASynchronisedMethodIsRaisedAgainInTheWorkerAsTheSameObject) {
  TWatchdog watchdog(20000, "test");
  const void* thrown = nullptr;
  const void* caught = nullptr;
  std::string caughtText;
  bool laterCallRaised = true;
  bool laterCallRan = false;
  TLambdaWorker worker([&](TLambdaWorker& self) {
    try {
      self.Sync().Synchronize([&] {
        try {
          throw TTestError("raised by the method");
        } catch (TTestError& e) {
          thrown = &e;
          throw;
        }
      });
    } catch (TTestError& e) {
      caught = &e;
      caughtText = e.what();
    }
    try {
      self.Sync().Synchronize([&] { laterCallRan = true; });
      laterCallRaised = false;
    } catch (...) {
    }
  });
  worker.Run();
  worker.Wait();  // on the base thread: dispatches the worker's sends

  ASSERT_NE(caught, nullptr);
  EXPECT_EQ(caught, thrown);
  EXPECT_EQ(caughtText, "raised by the method");
  EXPECT_TRUE(laterCallRan);
  EXPECT_FALSE(laterCallRaised);
  EXPECT_FALSE(worker.FatalException());
}

TEST(ThreadEx, WithoutOnTerminateAWorkerEndsWithoutSendingAnything) {
  TLambdaWorker worker;
  worker.Run();
  // This thread retrieves no message, so a send would keep the worker alive.
  EXPECT_TRUE(Signalled(worker.Handle(), kBound));
  EXPECT_FALSE(SentMessagePending());
}

TEST(ThreadEx, OnTerminateRunsOnTheBaseThreadWhileWaitLetsTheWorkerFinish) {
  TWatchdog watchdog(20000, "test");
  const long threadsBefore = gLiveThreadCount.load();
  const long handlesBefore = gOwnedHandleCount.load();
  DWORD ranOn = 0;
  TThread* sender = nullptr;
  auto* worker = new TLambdaWorker;
  worker->SetFreeOnTerminate(true);
  worker->SetOnTerminate([&](TThread* s) {
    ranOn = GetCurrentThreadId();
    sender = s;
  });
  TThread* const expected = worker;
  worker->Run();

  ASSERT_TRUE(WaitForSentMessage(kBound)) << "the termination step waits for this thread";
  EXPECT_EQ(ranOn, 0u);
  worker->Wait();  // the object frees itself during this call

  EXPECT_EQ(ranOn, GetCurrentThreadId());
  EXPECT_EQ(sender, expected);
  EXPECT_EQ(gLiveThreadCount.load(), threadsBefore) << "the worker freed itself";
  EXPECT_EQ(gOwnedHandleCount.load(), handlesBefore);
}

TEST(ThreadEx, WaitOnAnEndedThreadReturnsAtOnceWithoutDispatching) {
  TWatchdog watchdog(20000, "test");
  TMessageCounter counter;
  HWND wnd = CreateObjWindow(TWindowMethod::Of<&TMessageCounter::WndProc>(&counter));
  ASSERT_NE(wnd, nullptr);
  TLambdaWorker worker;
  worker.Run();
  ASSERT_TRUE(Signalled(worker.Handle(), kBound));

  ASSERT_TRUE(PostMessageW(wnd, WM_APP, 0, 0));
  worker.Wait();
  EXPECT_EQ(counter.Count.load(), 0) << "an ended thread needs no message loop";
  DrainMessages();
  EXPECT_EQ(counter.Count.load(), 1);
  DestroyObjWindow(wnd);
}

TEST(ThreadEx, WaitOnAnotherThreadThanTheBaseThreadNeverDispatches) {
  TWatchdog watchdog(20000, "test");
  TUniqueHandleNull go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  TLambdaWorker worker([&](TLambdaWorker&) { WaitForSingleObject(go.Get(), kBound); });
  worker.Run();

  int duringWait = -1, afterDrain = -1;
  RunOnOwnThread([&] {
    TMessageCounter counter;
    HWND wnd = CreateObjWindow(TWindowMethod::Of<&TMessageCounter::WndProc>(&counter));
    PostMessageW(wnd, WM_APP, 0, 0);
    SetEvent(go.Get());
    worker.Wait();
    duringWait = counter.Count.load();
    DrainMessages();
    afterDrain = counter.Count.load();
    DestroyObjWindow(wnd);
  });
  EXPECT_EQ(duringWait, 0);
  EXPECT_EQ(afterDrain, 1);
}

TEST(ThreadEx, TwoWorkersOfOneThreadShareOneSyncWindowUntilTheSecondRemovalIsProcessed) {
  TSyncManager* manager = TSyncManager::Instance();
  const DWORD self = GetCurrentThreadId();
  DrainMessages();  // removals other tests left queued
  ASSERT_FALSE(manager->InfoView(self).Found);
  const long windowsBefore = SyncWindowCount();
  auto first = std::make_unique<TLambdaWorker>();
  auto second = std::make_unique<TLambdaWorker>();

  TSyncManager::TInfoView view = manager->InfoView(self);
  ASSERT_TRUE(view.Found);
  HWND window = view.Window;
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(IsWindow(window));
  EXPECT_EQ(view.Count, 2);
  EXPECT_EQ(SyncWindowCount(), windowsBefore + 1);

  first.reset();
  EXPECT_EQ(manager->InfoView(self).Count, 2) << "a removal counts once this thread processes it";
  DrainMessages();
  view = manager->InfoView(self);
  EXPECT_EQ(view.Count, 1);
  EXPECT_EQ(view.Window, window);
  EXPECT_TRUE(IsWindow(window));

  second.reset();
  DrainMessages();
  EXPECT_FALSE(manager->InfoView(self).Found);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(SyncWindowCount(), windowsBefore);

  TLambdaWorker third;
  view = manager->InfoView(self);
  ASSERT_TRUE(view.Found);
  EXPECT_EQ(view.Count, 1);
  EXPECT_TRUE(IsWindow(view.Window));
}

// A worker whose base thread has no synchronisation window would end
// unheard, so none is made; the next one tries the window again, and a
// passing shortage heals by itself.
TEST(ThreadEx, NoWorkerIsMadeWithoutASyncWindowAndTheNextOneMakesTheWindow) {
  TSyncManager* manager = TSyncManager::Instance();
  const DWORD self = GetCurrentThreadId();
  DrainMessages();  // removals other tests left queued
  ASSERT_FALSE(manager->InfoView(self).Found);
  const TResources before;
  const TFinally reset([] { gFailUnitWindows = 0; });
  gFailUnitWindows = 1;
  EXPECT_THROW(TLambdaWorker{}, EOSError);
  EXPECT_EQ(gFailUnitWindows.load(), 0);
  EXPECT_FALSE(manager->InfoView(self).Found) << "nothing registered";
  EXPECT_EQ(ToString(TResources()), ToString(before)) << "no thread, window or handle left";

  bool heard = false;
  {
    TLambdaWorker worker;
    worker.SetOnTerminate([&](TThread*) { heard = true; });
    worker.Run();
    worker.Wait();
  }
  EXPECT_TRUE(heard) << "its end reached this thread";
  DrainMessages();
  EXPECT_EQ(ToString(TResources()), ToString(before));
}

TEST(ThreadEx, UnitShutDownDestroysTheSyncWindowsWhoseRemovalIsStillQueued) {
  const DWORD self = GetCurrentThreadId();
  DrainMessages();
  std::make_unique<TLambdaWorker>().reset();
  const TSyncManager::TInfoView view = TSyncManager::Instance()->InfoView(self);
  ASSERT_TRUE(view.Found) << "the removal is still queued";

  TSyncManager::FreeInstance();
  EXPECT_FALSE(IsWindow(view.Window));
  EXPECT_EQ(TSyncManager::Instance()->InfoCount(), 0u) << "a later use starts afresh";
  DrainMessages();  // the queued removal of a window that is gone is harmless
  TLambdaWorker worker;
  EXPECT_TRUE(TSyncManager::Instance()->InfoView(self).Found);
}

// Holds a self-freeing worker at the start of its tail (through the tail
// seam): the worker sets InTail, waits for Go, then sends WM_APP to Window, a
// window of the test's thread, which notes whether unit shut-down was
// running on that thread as it let the message in.
struct TTailProbe {
  TUniqueHandleNull InTail{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  TUniqueHandleNull Go{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  HWND Window = nullptr;
  bool ShuttingDown = false;
  int HandledDuringShutDown = -1;  // -1 while not handled yet
  void WndProc(TWindowMessage& m) {
    if (m.Msg == WM_APP) HandledDuringShutDown = ShuttingDown ? 1 : 0;
  }
};

TTailProbe* gTailProbe = nullptr;

void HoldTail() {
  SetEvent(gTailProbe->InTail.Get());
  WaitForSingleObject(gTailProbe->Go.Get(), kBound);
  SendMessageTimeoutW(gTailProbe->Window, WM_APP, 0, 0, SMTO_NORMAL, kBound, nullptr);
}

class ThreadExTail : public testing::Test {
 protected:
  void SetUp() override {
    FProbe.Window = CreateObjWindow(TWindowMethod::Of<&TTailProbe::WndProc>(&FProbe));
    ASSERT_NE(FProbe.Window, nullptr);
    gTailProbe = &FProbe;
    gThreadExTailHook = &HoldTail;
  }
  void TearDown() override {
    // A test that stopped early still lets its worker go before the probe does.
    SetEvent(FProbe.Go.Get());
    if (FThread) {
      EXPECT_TRUE(WaitLettingSentMessagesIn(FThread.Get()));
    }
    gThreadExTailHook = nullptr;
    gTailProbe = nullptr;
    if (FProbe.Window != nullptr) DestroyObjWindow(FProbe.Window);
  }

  // Starts a self-freeing worker with an empty body; FThread is a handle of
  // our own to its thread.
  void RunSelfFreeingWorker(TThread::TNotifyEvent onTerminate) {
    auto* worker = new TLambdaWorker;
    worker->SetFreeOnTerminate(true);
    worker->SetOnTerminate(std::move(onTerminate));
    HANDLE thread = nullptr;
    EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), worker->Handle(), GetCurrentProcess(), &thread, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    FThread.Reset(thread);
    worker->Run();
  }

  // Lets sent messages in until the thread has ended.
  static bool WaitLettingSentMessagesIn(HANDLE thread) {
    for (;;) {
      const DWORD r = MsgWaitForMultipleObjects(1, &thread, FALSE, kBound, QS_SENDMESSAGE);
      if (r != WAIT_OBJECT_0 + 1) return r == WAIT_OBJECT_0;
      MSG msg;
      PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
  }

  TTailProbe FProbe;
  TUniqueHandleNull FThread;
};

TEST_F(ThreadExTail, UnitShutDownWaitsForAWorkerThatIsStillFinishing) {
  TWatchdog watchdog(20000, "test");
  bool terminated = false;
  RunSelfFreeingWorker([&](TThread*) { terminated = true; });
  // The owner hears of the end, as the pipe client's WorkerTerminated does ...
  ASSERT_TRUE(PumpUntil([&] { return terminated; }, kBound));
  // ... while the worker has its tail still to run.
  ASSERT_TRUE(Signalled(FProbe.InTail.Get(), kBound));
  EXPECT_EQ(TSyncManager::FinishingCount(), 1);

  FProbe.ShuttingDown = true;
  SetEvent(FProbe.Go.Get());
  TSyncManager::FreeInstance();
  FProbe.ShuttingDown = false;
  EXPECT_EQ(TSyncManager::FinishingCount(), 0) << "shut-down returned while the worker was still finishing";

  DrainMessages();  // what shut-down did not let in
  EXPECT_EQ(FProbe.HandledDuringShutDown, 1) << "shut-down waited for the tail and let its message in";
  EXPECT_TRUE(Signalled(FThread.Get(), kBound));
}

TEST_F(ThreadExTail, PastTheBoundShutDownLeavesTheManagerToTheFinishingWorker) {
  TWatchdog watchdog(20000, "test");
  DrainMessages();  // removals other tests left queued
  RunSelfFreeingWorker(nullptr);
  ASSERT_TRUE(Signalled(FProbe.InTail.Get(), kBound));
  TSyncManager* const held = TSyncManager::Instance();
  const TSyncManager::TInfoView view = held->InfoView(GetCurrentThreadId());
  ASSERT_TRUE(view.Found) << "the worker is registered with this thread";

  TSyncManager::FreeInstance(0);
  EXPECT_NE(TSyncManager::Instance(), held) << "forgotten";
  ASSERT_TRUE(IsWindow(view.Window)) << "not freed: the worker may still use it";

  SetEvent(FProbe.Go.Get());
  ASSERT_TRUE(WaitLettingSentMessagesIn(FThread.Get()));
  EXPECT_EQ(FProbe.HandledDuringShutDown, 0);
  EXPECT_EQ(TSyncManager::FinishingCount(), 0);
  // The process goes on here, so the test frees what shut-down left.
  delete held;
  EXPECT_FALSE(IsWindow(view.Window));
  DrainMessages();  // the worker's removal, posted to a window that is gone
}

TEST(ThreadEx, DestroyingAWorkerThatNeverStartedSkipsItsBodyAndStillEndsIt) {
  TWatchdog watchdog(20000, "test");
  const long threadsBefore = gLiveThreadCount.load();
  const long handlesBefore = gOwnedHandleCount.load();
  bool bodyRan = false;
  DWORD onTerminateRanOn = 0;
  auto* worker = new TLambdaWorker([&](TLambdaWorker&) { bodyRan = true; });
  // A creator that gives up before Run frees the worker itself, whatever
  // FreeOnTerminate says; the termination step sends to this thread, which is
  // inside the destructor.
  worker->SetFreeOnTerminate(true);
  worker->SetOnTerminate([&](TThread*) { onTerminateRanOn = GetCurrentThreadId(); });
  delete worker;
  EXPECT_FALSE(bodyRan);
  EXPECT_EQ(onTerminateRanOn, GetCurrentThreadId());
  EXPECT_EQ(gLiveThreadCount.load(), threadsBefore);
  EXPECT_EQ(gOwnedHandleCount.load(), handlesBefore);
}

TEST(ThreadEx, DestroyingARunningWorkerTerminatesItAndWaitsForIt) {
  TWatchdog watchdog(20000, "test");
  TUniqueHandleNull running(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<bool> sawTerminated{false};
  auto worker = std::make_unique<TLambdaWorker>([&](TLambdaWorker& self) {
    SetEvent(running.Get());
    // Bounded, so a destructor that does not terminate fails instead of hanging.
    for (int i = 0; i < 5000 && !self.Terminated(); ++i) Sleep(1);
    sawTerminated = self.Terminated();
  });
  worker->Run();
  ASSERT_TRUE(Signalled(running.Get(), kBound));
  worker.reset();
  EXPECT_TRUE(sawTerminated.load());
}

TEST(ThreadEx, AnExceptionOfOnTerminateStaysOnTheWorker) {
  TWatchdog watchdog(20000, "test");
  TLambdaWorker worker;
  worker.SetOnTerminate([](TThread*) { throw EPipeException("handler failed"); });
  worker.Run();
  EXPECT_NO_THROW(worker.Wait());
  ASSERT_TRUE(worker.FatalException());
  EXPECT_THROW(std::rethrow_exception(worker.FatalException()), EPipeException);
}

}  // namespace
