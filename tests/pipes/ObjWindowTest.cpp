/*
 * Checks windows whose window procedure is a small piece of generated code, an instance, that
 * leads to a method bound to an object. CreateObjWindow takes an instance from a block and
 * DestroyObjWindow gives it back; the tests read the block's raw bytes and the store's counters to
 * see that both happen. Messages sent to a window end in TRecorder, whose fields show what
 * arrived, on which thread and with what result. The counters outlive a test, so the fixture
 * demands that they are zero before and after it, and each test has to destroy the windows it
 * made.
 */
#include "pipes/ObjWindow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

#include "TestSupport.h"
#include "pipes/PipeException.h"
#include "pipes/PipesUnit.h"

using namespace testing_support;

namespace {

// A block has 26 bytes of header and then 193 instances of 21 bytes: 26 + 193 * 21 = 4079, which
// fits in 4096 bytes, while a 194th would need 4100.
constexpr size_t kInstanceSize = 21;
constexpr size_t kFirstInstanceAt = 26;
constexpr int kInstancesPerBlock = 193;
constexpr UINT WM_TEST = WM_APP + 7;

const uint8_t* Bytes(const void* p) { return static_cast<const uint8_t*>(p); }
template <class T>
T Load(const uint8_t* at) {
  // Copied instead of dereferenced because the fields are not aligned: the header holds a pointer
  // at offset 18, and each instance an int32 at its offset 1.
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}
void* WindowProcOf(HWND wnd) { return reinterpret_cast<void*>(GetWindowLongPtrW(wnd, GWLP_WNDPROC)); }
// The 16-bit count of bound instances follows the 8-byte link to the next block.
uint16_t BlockCounter(const void* block) { return Load<uint16_t>(Bytes(block) + 8); }

// A window object that records what reaches it.
struct TRecorder {
  DWORD Thread = 0;
  std::atomic<int> Messages{0};
  std::vector<UINT> Seen;
  TWindowMessage Last{};
  LRESULT Answer = 0;
  bool SetResult = false;

  void WndProc(TWindowMessage& m) {
    Seen.push_back(m.Msg);
    // Seen gets whatever arrives, but the other fields change for WM_TEST alone, so messages the
    // system sends by itself cannot disturb the counts or overwrite Last.
    if (m.Msg != WM_TEST) return;
    Thread = GetCurrentThreadId();
    Last = m;
    ++Messages;
    // Without SetResult the result stays as the caller prepared it, which lets a test see the
    // default answer.
    if (SetResult) m.Result = Answer;
  }
};

class ObjWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT here skips the test body: blocks left by an earlier test would make its counts
    // meaningless.
    ASSERT_EQ(InstanceBlockCount(), 0);
    ASSERT_EQ(FreeInstanceCount(), 0);
  }
  void TearDown() override {
    EXPECT_EQ(InstanceBlockCount(), 0) << "every block went with its windows";
    EXPECT_EQ(FreeInstanceCount(), 0);
    EXPECT_EQ(ObjWindowCount(), 0);
  }
  // The window keeps the address of FRecorder, so it has to be destroyed before the fixture goes.
  HWND Create() { return CreateObjWindow(TWindowMethod::Of<&TRecorder::WndProc>(&FRecorder)); }
  TRecorder FRecorder;
};

TEST_F(ObjWindow, TheFirstWindowMakesOneBlockLaidOutAsCodeAndBindsItsHighestInstance) {
  HWND wnd = Create();
  ASSERT_NE(wnd, nullptr);
  EXPECT_EQ(ObjWindowCount(), 1);
  EXPECT_EQ(InstanceBlockCount(), 1);
  EXPECT_EQ(FreeInstanceCount(), kInstancesPerBlock - 1);

  const uint8_t* block = Bytes(FirstInstanceBlock());
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(Load<void*>(block), nullptr) << "the only block";
  EXPECT_EQ(BlockCounter(block), 1);
  const uint8_t sharedCode[8] = {0x41, 0x5B, 0xFF, 0x25, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(block + 10, sharedCode, 8), 0);
  EXPECT_EQ(Load<uintptr_t>(block + 18), reinterpret_cast<uintptr_t>(&InstanceWndProc));
  for (int i = 0; i < kInstancesPerBlock; ++i) {
    SCOPED_TRACE(i);
    const uint8_t* instance = block + kFirstInstanceAt + i * kInstanceSize;
    EXPECT_EQ(instance[0], 0xE8);
    // The offset is relative to the end of the five bytes it belongs to and leads back to the
    // shared code at 10. The first instance starts at 26, so it holds 10 - 31 = -21; the last
    // starts at 4058 and holds 10 - 4063 = -4053.
    EXPECT_EQ(Load<int32_t>(instance + 1), (block + 10) - (instance + 5));
  }

  const uint8_t* highest = block + kFirstInstanceAt + (kInstancesPerBlock - 1) * kInstanceSize;
  EXPECT_EQ(WindowProcOf(wnd), highest);
  const TWindowMethod bound = TWindowMethod::Of<&TRecorder::WndProc>(&FRecorder);
  // The method's two halves follow the five code bytes: the code pointer at 5 and the object at
  // 13, which ends the instance at 21.
  EXPECT_EQ(Load<TWindowMethod::TCode>(highest + 5), bound.Code);
  EXPECT_EQ(Load<void*>(highest + 13), &FRecorder);

  DestroyObjWindow(wnd);
  EXPECT_FALSE(IsWindow(wnd));
  EXPECT_EQ(InstanceBlockCount(), 0) << "the only window's block is released with it";
  EXPECT_EQ(FreeInstanceCount(), 0);

  HWND again = Create();
  EXPECT_EQ(InstanceBlockCount(), 1) << "the next window makes a new block";
  DestroyObjWindow(again);
}

// Instances are code: whatever the store has done in its block meanwhile,
// the page of a live instance runs and cannot be written.
TEST_F(ObjWindow, ThePageOfALiveInstanceIsExecutableAndNeverWritable) {
  auto access = [](const void* at) -> DWORD {
    MEMORY_BASIC_INFORMATION info{};
    // A failed query gives 0, which never equals PAGE_EXECUTE_READ, so it fails the check.
    return VirtualQuery(at, &info, sizeof info) == sizeof info ? info.Protect : 0;
  };
  HWND first = Create();
  ASSERT_NE(first, nullptr);
  const void* instance = WindowProcOf(first);
  HWND second = nullptr;
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  // The order matters: the third step destroys the window the second one made. The first window
  // lives throughout, so its block is never emptied and the address under test stays valid.
  const Step steps[] = {
      {"the block was made for it", [] {}},
      {"another window bound beside it", [&] { second = Create(); }},
      {"the other window released", [&] { DestroyObjWindow(second); }},
      {"a bare instance bound and released",
       [&] { ReleaseInstance(AllocInstance(TWindowMethod::Of<&TRecorder::WndProc>(&FRecorder))); }},
  };
  int sent = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    EXPECT_EQ(access(instance), static_cast<DWORD>(PAGE_EXECUTE_READ));
    SendMessageW(first, WM_TEST, 0, 0);
    EXPECT_EQ(FRecorder.Messages.load(), ++sent) << "the instance still runs";
  }
  DestroyObjWindow(first);
}

TEST_F(ObjWindow, The194thLiveWindowMakesASecondBlockAndOnlyTheEmptiedBlockIsReleased) {
  std::vector<HWND> windows;
  for (int i = 0; i < kInstancesPerBlock; ++i) windows.push_back(Create());
  const void* firstBlock = FirstInstanceBlock();
  EXPECT_EQ(InstanceBlockCount(), 1);
  EXPECT_EQ(FreeInstanceCount(), 0);

  HWND extra = Create();
  ASSERT_NE(extra, nullptr);
  // A new block goes to the front of the list, so the first block is now the second one made.
  const void* secondBlock = FirstInstanceBlock();
  EXPECT_NE(secondBlock, firstBlock);
  EXPECT_EQ(InstanceBlockCount(), 2);
  EXPECT_EQ(FreeInstanceCount(), kInstancesPerBlock - 1);

  // Released out of order, to walk the free list through both blocks.
  for (size_t i = 0; i < windows.size(); i += 2) DestroyObjWindow(windows[i]);
  // The 97 windows at even indices are gone; these 96 empty the first block, while extra keeps the
  // second alive.
  for (size_t i = 1; i < windows.size(); i += 2) DestroyObjWindow(windows[i]);
  EXPECT_EQ(InstanceBlockCount(), 1);
  EXPECT_EQ(FirstInstanceBlock(), secondBlock);
  // The released block's instances must leave the free list too; otherwise 192 + 193 = 385 would
  // be counted, and a later window could be bound in freed memory.
  EXPECT_EQ(FreeInstanceCount(), kInstancesPerBlock - 1) << "only the second block's free instances are left";
  EXPECT_EQ(BlockCounter(secondBlock), 1);

  HWND reuse = Create();
  EXPECT_EQ(InstanceBlockCount(), 1) << "the second block still serves";
  EXPECT_EQ(FRecorder.Messages.load(), 0);
  EXPECT_EQ(SendMessageW(reuse, WM_TEST, 0, 0), 0);
  EXPECT_EQ(SendMessageW(extra, WM_TEST, 0, 0), 0);
  EXPECT_EQ(FRecorder.Messages.load(), 2);
  DestroyObjWindow(reuse);
  DestroyObjWindow(extra);
}

TEST_F(ObjWindow, AMethodWithoutCodeLeavesDefWindowProc) {
  HWND wnd = CreateObjWindow(TWindowMethod{});
  ASSERT_NE(wnd, nullptr);
  EXPECT_EQ(WindowProcOf(wnd), reinterpret_cast<void*>(DefWindowProcW));
  EXPECT_EQ(InstanceBlockCount(), 0);
  DestroyObjWindow(wnd);
  EXPECT_FALSE(IsWindow(wnd));
}

TEST_F(ObjWindow, TheMethodGetsTheMessageAndItsResultReachesTheSender) {
  struct Row {
    const char* what;
    bool setResult;
    LRESULT answer;
    LRESULT expected;
  };
  // The first answer has bits set in its upper half, so a cut to 32 bits would show. In the second
  // row 0x55 is never stored, and the expected 0 also proves that nothing remains of the previous
  // answer.
  const Row rows[] = {
      {"a result of all 64 bits", true, static_cast<LRESULT>(0x8877665544332211ull),
       static_cast<LRESULT>(0x8877665544332211ull)},
      {"a result left alone is 0", false, 0x55, 0},
  };
  HWND wnd = Create();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FRecorder.SetResult = row.setResult;
    FRecorder.Answer = row.answer;
    const WPARAM wParam = 0xF0E0D0C0B0A09080ull;
    const LPARAM lParam = static_cast<LPARAM>(0x0102030405060708ull);
    EXPECT_EQ(SendMessageW(wnd, WM_TEST, wParam, lParam), row.expected);
    EXPECT_EQ(FRecorder.Last.Msg, WM_TEST);
    EXPECT_EQ(FRecorder.Last.WParam, wParam);
    EXPECT_EQ(FRecorder.Last.LParam, lParam);
  }
  DestroyObjWindow(wnd);
}

TEST_F(ObjWindow, AMessageSentFromAnotherThreadReachesTheMethodOnTheOwningThread) {
  TWatchdog watchdog(20000, "test");
  HWND wnd = Create();
  FRecorder.SetResult = true;
  FRecorder.Answer = 42;
  std::atomic<LRESULT> answer{-1};
  std::thread sender([&] { answer = SendMessageW(wnd, WM_TEST, 1, 2); });
  // The sender is blocked in SendMessageW until this thread lets messages in, so pumping has to
  // come before the join.
  EXPECT_TRUE(PumpUntil([&] { return FRecorder.Messages.load() == 1; }, 5000));
  sender.join();
  EXPECT_EQ(answer.load(), 42);
  EXPECT_EQ(FRecorder.Thread, GetCurrentThreadId());
  DestroyObjWindow(wnd);
}

TEST_F(ObjWindow, TheMethodGetsTheMessagesOfTheDestruction) {
  HWND wnd = Create();
  // Both messages are sent while the window is being destroyed, so the instance must stay bound
  // until that is over.
  DestroyObjWindow(wnd);
  EXPECT_NE(std::find(FRecorder.Seen.begin(), FRecorder.Seen.end(), static_cast<UINT>(WM_DESTROY)),
            FRecorder.Seen.end());
  EXPECT_NE(std::find(FRecorder.Seen.begin(), FRecorder.Seen.end(), static_cast<UINT>(WM_NCDESTROY)),
            FRecorder.Seen.end());
}

TEST_F(ObjWindow, AWindowAnotherThreadCannotDestroyKeepsItsInstance) {
  HWND wnd = Create();
  // Windows lets only the owning thread destroy a window. The call fails here, and releasing the
  // instance anyway would leave a live window pointing at freed code.
  RunOnOwnThread([&] { DestroyObjWindow(wnd); });
  EXPECT_TRUE(IsWindow(wnd));
  EXPECT_EQ(ObjWindowCount(), 1);
  EXPECT_EQ(BlockCounter(FirstInstanceBlock()), 1);
  SendMessageW(wnd, WM_TEST, 0, 0);
  EXPECT_EQ(FRecorder.Messages.load(), 1) << "the window still reaches its method";
  DestroyObjWindow(wnd);
}

TEST_F(ObjWindow, ReleaseInstanceIgnoresWhatIsNoBoundInstance) {
  ReleaseInstance(nullptr);
  HWND wnd = Create();
  auto* instance = static_cast<uint8_t*>(WindowProcOf(wnd));
  int local = 0;
  // An address outside any block, one inside a block but a byte past an instance's start, and an
  // ordinary function: none may change the counters.
  for (void* bogus :
       {static_cast<void*>(&local), static_cast<void*>(instance + 1), reinterpret_cast<void*>(DefWindowProcW)}) {
    ReleaseInstance(bogus);
    EXPECT_EQ(InstanceBlockCount(), 1);
    EXPECT_EQ(FreeInstanceCount(), kInstancesPerBlock - 1);
  }
  EXPECT_FALSE(ReleaseBlockIfUnused(nullptr));
  EXPECT_FALSE(ReleaseBlockIfUnused(const_cast<void*>(FirstInstanceBlock()))) << "the block is in use";
  DestroyObjWindow(wnd);
}

TEST_F(ObjWindow, AnExceptionOfTheMethodLeavesTheNextDrainAndLaterMessagesStayQueued) {
  struct TFailing {
    int Calls = 0;
    void WndProc(TWindowMessage& m) {
      if (m.Msg != WM_TEST) return;
      ++Calls;
      m.Result = 7;
      throw EPipeException("window method failed");
    }
  } failing;
  HWND wnd = CreateObjWindow(TWindowMethod::Of<&TFailing::WndProc>(&failing));

  // The method had already set 7 when it threw, yet the sender gets 0. The exception does not pass
  // through SendMessageW; it is kept until the next drain raises it.
  EXPECT_EQ(SendMessageW(wnd, WM_TEST, 0, 0), 0) << "the sender of a failed method gets 0";
  EXPECT_THROW(DrainMessages(), EPipeException);

  PostMessageW(wnd, WM_TEST, 0, 0);
  PostMessageW(wnd, WM_TEST, 0, 0);
  // This drain ends at the first posted message, so Calls goes from 1 to 2 and the second message
  // stays queued for the next drain, which makes it 3.
  EXPECT_THROW(DrainMessages(), EPipeException);
  EXPECT_EQ(failing.Calls, 2);
  EXPECT_THROW(DrainMessages(), EPipeException);
  EXPECT_EQ(failing.Calls, 3);
  EXPECT_NO_THROW(DrainMessages());
  // Raising an exception also clears it, so none is pending after the last drain.
  EXPECT_FALSE(TakePendingWindowException());
  DestroyObjWindow(wnd);
}

}  // namespace
