/*
 * Checks that the counter's empty event follows its count, and that WaitForEmpty lets in messages
 * sent to the waiting thread. The second test waits on the thread that owns the window, while a
 * helper thread times the send and releases the count at the end.
 */
#include "pipes/ThreadCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TestSupport.h"
#include "pipes/ObjWindow.h"

using namespace testing_support;

namespace {

TEST(ThreadCounter, CountsAndSignalsEmptyAndNeverGoesBelowZero) {
  TWatchdog watchdog(20000, "test");
  TThreadCounter counter;
  EXPECT_EQ(counter.Count(), 0);
  EXPECT_TRUE(Signalled(counter.EmptyEvent(), 0)) << "a new counter is empty";
  counter.WaitForEmpty();

  counter.Increment();
  EXPECT_EQ(counter.Count(), 1);
  EXPECT_FALSE(Signalled(counter.EmptyEvent(), 0));
  // The count goes 1, 2, 1, so the event must stay unsignalled until the last decrement.
  counter.Increment();
  counter.Decrement();
  EXPECT_EQ(counter.Count(), 1);
  EXPECT_FALSE(Signalled(counter.EmptyEvent(), 0));
  counter.Decrement();
  EXPECT_TRUE(Signalled(counter.EmptyEvent(), 0));

  counter.Decrement();
  EXPECT_EQ(counter.Count(), 0);
  EXPECT_TRUE(Signalled(counter.EmptyEvent(), 0));
  counter.Increment();
  EXPECT_EQ(counter.Count(), 1) << "a decrement at zero is not remembered";
}

struct TInbox {
  std::atomic<int> Sent{0};
  std::atomic<int> Posted{0};
  HANDLE PostedSeen = nullptr;
  void WndProc(TWindowMessage& m) {
    if (m.Msg == WM_APP) ++Sent;
    if (m.Msg == WM_APP + 1) {
      ++Posted;
      SetEvent(PostedSeen);
    }
  }
};

TEST(ThreadCounter, WaitForEmptyWakesForSentMessagesOnlyAndThenDispatchesPostedOnesToo) {
  TWatchdog watchdog(20000, "test");
  TUniqueHandleNull postedSeen(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  TInbox inbox;
  inbox.PostedSeen = postedSeen.Get();
  HWND wnd = CreateObjWindow(TWindowMethod::Of<&TInbox::WndProc>(&inbox));
  TThreadCounter counter;
  counter.Increment();

  DrainMessages();  // nothing left over that could wake the wait
  ASSERT_TRUE(PostMessageW(wnd, WM_APP + 1, 0, 0));
  bool postedDispatchedBeforeSend = true;
  bool postedDispatchedAfterSend = false;
  std::thread other([&] {
    // Nothing has been sent yet, so the message already posted must stay queued and this check
    // must time out after 300 ms.
    postedDispatchedBeforeSend = Signalled(postedSeen.Get(), 300);
    SendMessageW(wnd, WM_APP, 0, 0);
    postedDispatchedAfterSend = Signalled(postedSeen.Get(), 5000);
    // Decrementing last keeps WaitForEmpty waiting until both checks are done; earlier, it could
    // return with the posted message still queued.
    counter.Decrement();
  });
  counter.WaitForEmpty();
  // The join makes the helper's writes to the two plain bools visible to the checks below.
  other.join();

  EXPECT_FALSE(postedDispatchedBeforeSend) << "a posted message woke the wait";
  EXPECT_EQ(inbox.Sent.load(), 1);
  EXPECT_TRUE(postedDispatchedAfterSend) << "once woken, the wait dispatches everything queued";
  EXPECT_EQ(inbox.Posted.load(), 1);
  DestroyObjWindow(wnd);
}

}  // namespace
