/*
 * Tests the per-thread message services: whether a thread has a message queue, how the queue is
 * drained, and how a window exception is kept for a thread. Cases that depend on a fresh thread's
 * state run through RunOnOwnThread, so the queue or exception they leave stays off the main
 * thread. The draining cases run under a watchdog, because a drain that never returned would block
 * the whole run.
 */
#include "pipes/PipesUnit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "TestSupport.h"
#include "pipes/ObjWindow.h"

using namespace testing_support;

namespace {

TEST(PipesUnit, TheMainThreadOfAConsoleProgramHasAMessageQueueBeforeMain) {
  // Posting to a thread succeeds only once it has a queue.
  const DWORD mainThread = GetCurrentThreadId();
  DWORD freshThread = 0;
  BOOL postedToFresh = TRUE, postedToMain = FALSE;
  RunOnOwnThread([&] {
    freshThread = GetCurrentThreadId();
    // The probe posts while the fresh thread is alive and waiting in join, so a failed post means
    // that it has no queue, not that it has ended.
    std::thread probe([&] {
      postedToFresh = PostThreadMessageW(freshThread, WM_APP, 0, 0);
      postedToMain = PostThreadMessageW(mainThread, WM_APP, 0, 0);
    });
    probe.join();
  });
  EXPECT_FALSE(postedToFresh) << "a new thread has no queue";
  EXPECT_TRUE(postedToMain);
  MSG msg;
  // Taking the message off the queue also keeps it from later tests on this thread.
  EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_APP, WM_APP, PM_REMOVE));
}

TEST(PipesUnit, DrainMessagesEmptiesTheQueueAndReturnsAtOnceOnAnEmptyOne) {
  TWatchdog watchdog(20000, "test");
  RunOnOwnThread([] {
    DrainMessages();  // no queue yet
    EnsureMessageQueue();
    DrainMessages();

    struct TCount {
      int Calls = 0;
      void WndProc(TWindowMessage& m) { Calls += m.Msg == WM_APP; }
    } count;
    HWND first = CreateObjWindow(TWindowMethod::Of<&TCount::WndProc>(&count));
    HWND second = CreateObjWindow(TWindowMethod::Of<&TCount::WndProc>(&count));
    PostMessageW(first, WM_APP, 0, 0);
    PostQuitMessage(0);
    PostMessageW(second, WM_APP, 0, 0);
    // This message and WM_QUIT belong to no window, so the call count of 2 cannot cover them; only
    // the peek below shows that they went.
    PostThreadMessageW(GetCurrentThreadId(), WM_APP, 0, 0);
    DrainMessages();
    EXPECT_EQ(count.Calls, 2);
    MSG msg;
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) << "WM_QUIT and thread messages are taken too";
    DestroyObjWindow(first);
    DestroyObjWindow(second);
  });
}

TEST(PipesUnit, DrainMessagesDeliversMessagesOtherThreadsSend) {
  TWatchdog watchdog(20000, "test");
  struct TCount {
    std::atomic<int> Calls{0};
    void WndProc(TWindowMessage& m) {
      if (m.Msg == WM_APP) {
        ++Calls;
        m.Result = 5;
      }
    }
  } count;
  HWND wnd = CreateObjWindow(TWindowMethod::Of<&TCount::WndProc>(&count));
  LRESULT answer = 0;
  std::thread sender([&] { answer = SendMessageW(wnd, WM_APP, 0, 0); });
  // Not ASSERT: the sender must be joined whatever happens.
  EXPECT_TRUE(WaitForSentMessage(5000));
  // The drain must come before the join: the sender stays in SendMessageW until this thread runs
  // WndProc, so joining first would deadlock.
  DrainMessages();
  sender.join();
  EXPECT_EQ(count.Calls.load(), 1);
  EXPECT_EQ(answer, 5);
  DestroyObjWindow(wnd);
}

TEST(PipesUnit, AWindowExceptionKeptForAThreadIsTakenOnceAndReleasedWhenTheThreadEnds) {
  // Counts living copies, including those the exception machinery makes, so 0 means that the last
  // reference to the exception is gone.
  struct TTracked {
    std::atomic<int>* Alive;
    explicit TTracked(std::atomic<int>* alive) : Alive(alive) { ++*Alive; }
    TTracked(const TTracked& other) : Alive(other.Alive) { ++*Alive; }
    ~TTracked() { --*Alive; }
  };
  std::atomic<int> alive{0};
  RunOnOwnThread([&] {
    KeepPendingWindowException(std::make_exception_ptr(TTracked(&alive)));
    KeepPendingWindowException(std::make_exception_ptr(std::runtime_error("second")));
    std::exception_ptr taken = TakePendingWindowException();
    EXPECT_THROW(std::rethrow_exception(taken), TTracked) << "the first one is kept";
    EXPECT_FALSE(TakePendingWindowException());
    taken = nullptr;
    EXPECT_EQ(alive.load(), 0);
    // Left behind when the thread ends.
    KeepPendingWindowException(std::make_exception_ptr(TTracked(&alive)));
    EXPECT_EQ(alive.load(), 1);
  });
  EXPECT_EQ(alive.load(), 0);
}

}  // namespace
