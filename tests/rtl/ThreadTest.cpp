/*
 * Exercises TThread through a subclass that runs a callable as its body: starting, the termination
 * callback, self-deletion, kept exceptions, priorities and destruction. The callbacks write to
 * plain locals of the test, which are read only after the thread's handle is signalled or its
 * destructor has returned. Counters of live threads and owned handles, taken before and after,
 * show whether anything was left behind.
 */
#include "rtl/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr DWORD kBound = 5000;

class TTestThread : public TThread {
 public:
  explicit TTestThread(std::function<void(TTestThread&)> body = {}) : FBody(std::move(body)) {}
  // Has to happen in this destructor: once it returns, FBody is destroyed and Execute no longer
  // resolves to this class, while the thread could still be running both.
  ~TTestThread() override { ShutDown(); }
  using TThread::Terminated;

 protected:
  void Execute() override {
    // An empty callable would throw when called; here it gives a thread that ends at once.
    if (FBody) FBody(*this);
  }

 private:
  std::function<void(TTestThread&)> FBody;
};

// Waits on the handle, which is signalled only when the system thread has ended, so the
// termination callback is over too. A timeout and a failed wait both give false.
bool Ended(const TThread& t) { return WaitForSingleObject(t.Handle(), kBound) == WAIT_OBJECT_0; }

TEST(Thread, RunsItsBodyAfterStartAndThenOnTerminateOnTheThreadItself) {
  std::vector<std::string> order;
  DWORD bodyThread = 0, terminateThread = 0;
  TThread* sender = nullptr;
  TTestThread thread([&](TTestThread&) {
    bodyThread = GetCurrentThreadId();
    order.push_back("body");
  });
  thread.SetOnTerminate([&](TThread* s) {
    terminateThread = GetCurrentThreadId();
    sender = s;
    order.push_back("terminate");
  });
  EXPECT_FALSE(thread.Started());
  EXPECT_EQ(WaitForSingleObject(thread.Handle(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "created suspended";
  thread.Start();
  ASSERT_TRUE(Ended(thread));
  EXPECT_TRUE(thread.Finished());
  EXPECT_EQ(order, (std::vector<std::string>{"body", "terminate"}));
  EXPECT_EQ(bodyThread, thread.ThreadID());
  EXPECT_EQ(terminateThread, thread.ThreadID());
  EXPECT_EQ(sender, &thread);
  EXPECT_FALSE(thread.FatalException());
  EXPECT_THROW(thread.Start(), EThread);
}

TEST(Thread, FreeOnTerminateDeletesTheObjectOnItsOwnThread) {
  const long threadsBefore = gLiveThreadCount.load();
  const long handlesBefore = gOwnedHandleCount.load();
  auto* thread = new TTestThread;
  EXPECT_EQ(gLiveThreadCount.load(), threadsBefore + 1);
  thread->SetFreeOnTerminate(true);
  // The object closes its handle when it deletes itself, so the test waits on a duplicate. It is
  // made before Start, because afterwards the object may be gone at any moment.
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), thread->Handle(), GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  TUniqueHandleNull ended(copy);
  thread->Start();
  ASSERT_EQ(WaitForSingleObject(ended.Get(), kBound), WAIT_OBJECT_0);
  EXPECT_EQ(gLiveThreadCount.load(), threadsBefore);
  // The duplicate has to be closed first, or it could still be counted below.
  ended.Reset();
  EXPECT_EQ(gOwnedHandleCount.load(), handlesBefore) << "the thread closed its own handle";
}

TEST(Thread, ExceptionsOfTheBodyAndOfOnTerminateStayOnTheThread) {
  struct Row {
    const char* what;
    bool bodyRaises;
    bool terminateRaises;
    const char* kept;
  };
  const Row rows[] = {
      {"body", true, false, "body"},
      {"termination", false, true, "terminate"},
      {"both: the first is kept", true, true, "body"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    bool terminateRan = false;
    TTestThread thread([&](TTestThread&) {
      if (row.bodyRaises) throw std::runtime_error("body");
    });
    thread.SetOnTerminate([&](TThread*) {
      terminateRan = true;
      if (row.terminateRaises) throw std::runtime_error("terminate");
    });
    thread.Start();
    ASSERT_TRUE(Ended(thread));
    EXPECT_TRUE(terminateRan) << "the termination step runs after a failed body";
    EXPECT_TRUE(thread.Finished());
    // In the third row both steps throw, and "body" must survive: the later exception may not
    // replace the earlier one.
    ASSERT_TRUE(thread.FatalException());
    try {
      std::rethrow_exception(thread.FatalException());
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), row.kept);
    }
  }
}

TEST(Thread, PrioritiesMapToTheSystemsValues) {
  struct Row {
    TThreadPriority priority;
    int system;
  };
  const Row rows[] = {
      {tpIdle, THREAD_PRIORITY_IDLE},
      {tpLowest, THREAD_PRIORITY_LOWEST},
      {tpLower, THREAD_PRIORITY_BELOW_NORMAL},
      {tpNormal, THREAD_PRIORITY_NORMAL},
      {tpHigher, THREAD_PRIORITY_ABOVE_NORMAL},
      {tpHighest, THREAD_PRIORITY_HIGHEST},
      {tpTimeCritical, THREAD_PRIORITY_TIME_CRITICAL},
  };
  TTestThread thread;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.system);
    thread.SetPriority(row.priority);
    // Asks the system directly first, so that a setter and getter that merely agree with each
    // other would not pass. The thread is never started; its handle is enough.
    EXPECT_EQ(GetThreadPriority(thread.Handle()), row.system);
    EXPECT_EQ(thread.Priority(), row.priority);
  }
}

TEST(Thread, DestroyingANeverStartedThreadEndsItWithoutRunningTheBody) {
  const long threadsBefore = gLiveThreadCount.load();
  const long handlesBefore = gOwnedHandleCount.load();
  bool bodyRan = false, terminateRan = false;
  {
    // The flags live outside the block because the termination callback runs during the
    // destructor, at the closing brace.
    TTestThread thread([&](TTestThread&) { bodyRan = true; });
    thread.SetOnTerminate([&](TThread*) { terminateRan = true; });
  }
  EXPECT_FALSE(bodyRan);
  EXPECT_TRUE(terminateRan);
  EXPECT_EQ(gLiveThreadCount.load(), threadsBefore);
  EXPECT_EQ(gOwnedHandleCount.load(), handlesBefore);
}

TEST(Thread, DestroyingARunningThreadAsksItToTerminateAndWaits) {
  // Manual-reset and initially unsignalled. Waiting for it ensures that the destructor meets a
  // thread already inside its body, not one that has yet to begin.
  TUniqueHandleNull running(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<bool> sawTerminated{false};
  {
    TTestThread thread([&](TTestThread& self) {
      SetEvent(running.Get());
      // Bounded, so a destructor that does not terminate fails instead of hanging.
      for (int i = 0; i < 5000 && !self.Terminated(); ++i) Sleep(1);
      // False if the loop above ran through its 5000 sleeps without being asked to end.
      sawTerminated = self.Terminated();
    });
    thread.Start();
    ASSERT_EQ(WaitForSingleObject(running.Get(), kBound), WAIT_OBJECT_0);
  }
  EXPECT_TRUE(sawTerminated.load());
}

}  // namespace
