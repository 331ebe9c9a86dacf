/*
 * Checks how a queue of outgoing pipe records stores, splits, counts and releases them. A test
 * allocates a record, hands it to Enqueue and gets it back from Dequeue, after which the test must
 * dispose of it; DrainAll runs that loop and returns the messages as byte vectors for comparison.
 * DataSize, Empty and the two events describe the same contents, so the tests check them side by
 * side as records come and go. One test enqueues from two threads and drains only after both have
 * finished.
 */
#include "pipes/WriteQueue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "PipeTestSupport.h"
#include "TestSupport.h"
#include "pipes/PipePacket.h"

using testing_support::Signalled;

namespace {

// Both packets are spelled out as literals, so a change to the bytes the queue sends fails here.
// They are 16 bytes long and differ only at index 8, 0x53 against 0x45.
const Bytes kStartPacket = {0x10, 0, 0, 0, 0x4D, 0x41, 0x47, 0x43, 0x53, 0x54, 0x4D, 0x42, 0x4D, 0x41, 0x47, 0x43};
const Bytes kEndPacket = {0x10, 0, 0, 0, 0x4D, 0x41, 0x47, 0x43, 0x45, 0x54, 0x4D, 0x42, 0x4D, 0x41, 0x47, 0x43};

// The events must mirror the queue after every operation.
void ExpectEventsMatch(const TWriteQueue& q) {
  // Together the two checks demand that exactly one of the events is signalled at a time.
  EXPECT_EQ(Signalled(q.DataEvent(), 0), !q.Empty());
  EXPECT_EQ(Signalled(q.EmptyEvent(), 0), q.Empty());
}

// Takes every record out of the queue, as the pipe would see them.
std::vector<Bytes> DrainAll(TWriteQueue& q) {
  std::vector<Bytes> out;
  // Dequeue returns null once nothing is left, which ends the loop. The bytes must be copied out
  // before the record is disposed of.
  while (PPipeWrite w = q.Dequeue()) {
    out.emplace_back(w->Buffer, w->Buffer + w->Count);
    DisposePipeWrite(w);
    ExpectEventsMatch(q);
  }
  return out;
}

TEST(PipeWrite, RecordsHoldTheirOwnCopy) {
  Bytes data = Pattern(10);
  const Bytes prefix = {1, 2, 3, 4};
  PPipeWrite plain = AllocPipeWrite(data.data(), 10);
  PPipeWrite prefixed = AllocPipeWriteWithPrefix(prefix.data(), 4, data.data(), 10);
  const Bytes expected = data;
  std::fill(data.begin(), data.end(), 0xEE);  // the caller reuses its buffer at once

  EXPECT_EQ(Bytes(plain->Buffer, plain->Buffer + plain->Count), expected);
  // 4 + 10 bytes. An ASSERT, because the ranges below read up to offset 14.
  ASSERT_EQ(prefixed->Count, 14);
  EXPECT_EQ(Bytes(prefixed->Buffer, prefixed->Buffer + 4), prefix);
  EXPECT_EQ(Bytes(prefixed->Buffer + 4, prefixed->Buffer + 14), expected);

  PPipeWrite empty = AllocPipeWrite(nullptr, 0);
  EXPECT_EQ(empty->Count, 0);
  EXPECT_NE(empty->Buffer, nullptr);

  DisposePipeWrite(plain);
  DisposePipeWrite(prefixed);
  DisposePipeWrite(empty);
  // DisposePipeWrite nulls the caller's variable, which is what makes the second call below do
  // nothing.
  EXPECT_EQ(plain, nullptr);
  DisposePipeWrite(plain);  // a cleared variable is left alone

  EXPECT_THROW(AllocPipeWrite(data.data(), -1), std::invalid_argument);
  // 0x7FFFFFFF + 1 does not fit a signed 32-bit count. The sum has to be rejected before any
  // copying, since data holds only 10 bytes.
  EXPECT_THROW(AllocPipeWriteWithPrefix(data.data(), 0x7FFFFFFF, data.data(), 1), std::invalid_argument);
}

TEST(WriteQueue, StartsEmptyAndIgnoresNull) {
  const long handlesBefore = gOwnedHandleCount.load();
  {
    TWriteQueue q;
    EXPECT_TRUE(q.Empty());
    EXPECT_EQ(q.DataSize(), 0u);
    ExpectEventsMatch(q);
    // Even a manually disturbed event stays as it was: a null record must
    // not touch the state at all.
    ResetEvent(q.EmptyEvent());
    q.Enqueue(nullptr);
    EXPECT_FALSE(Signalled(q.EmptyEvent(), 0));
    EXPECT_EQ(q.Dequeue(), nullptr);
    // This passes only because Dequeue on the empty queue signalled EmptyEvent again;
    // Enqueue(nullptr) had left it reset.
    ExpectEventsMatch(q);
    // A live queue accounts for two owned handles, and the count must fall back once the scope
    // destroys it.
    EXPECT_EQ(gOwnedHandleCount.load(), handlesBefore + 2);
  }
  EXPECT_EQ(gOwnedHandleCount.load(), handlesBefore);
}

TEST(WriteQueue, BookkeepingAndEventsFollowEveryOperation) {
  TWriteQueue q;
  const Bytes data = Pattern(100);
  q.Enqueue(AllocPipeWrite(data.data(), 100));
  // Each record counts as its data plus 40: 100 + 40 here, 3 + 40 for the next one.
  EXPECT_EQ(q.DataSize(), 140u);
  ExpectEventsMatch(q);
  q.Enqueue(AllocPipeWrite(data.data(), 3));
  EXPECT_EQ(q.DataSize(), 140u + 43u);

  PPipeWrite w = q.Dequeue();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(Bytes(w->Buffer, w->Buffer + w->Count), data) << "oldest first";
  DisposePipeWrite(w);
  EXPECT_EQ(q.DataSize(), 43u);
  ExpectEventsMatch(q);
  w = q.Dequeue();
  DisposePipeWrite(w);
  EXPECT_EQ(q.DataSize(), 0u);
  EXPECT_TRUE(Signalled(q.EmptyEvent(), 0));
  ExpectEventsMatch(q);

  // A split record is counted per packet and chunk: 2 packets of 16 + 40,
  // and chunks of 65534 + 40 and 1 + 40.
  const Bytes big = Pattern(65535);
  q.Enqueue(AllocPipeWrite(big.data(), 65535));
  // 112 + 65574 + 41 = 65727, for the four queued records that this one Enqueue produced.
  EXPECT_EQ(q.DataSize(), 2u * 56u + 65574u + 41u);
  q.Clear();
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.DataSize(), 0u);
  ExpectEventsMatch(q);
  EXPECT_EQ(q.Dequeue(), nullptr);
}

TEST(WriteQueue, SplitsAbove65534BytesIntoFramedChunks) {
  struct Row {
    const char* what;
    size_t size;
    std::vector<size_t> chunks;  // empty: the record goes as one message
  };
  const Row rows[] = {
      {"empty record is one empty message", 0, {}},
      {"largest single message", 65534, {}},
      {"one byte over splits", 65535, {65534, 1}},
      {"exact multiple has no short chunk", 2 * 65534, {65534, 65534}},
      {"several chunks and a tail", 3 * 65534 + 5, {65534, 65534, 65534, 5}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TWriteQueue q;
    const Bytes data = Pattern(row.size, static_cast<uint8_t>(row.size));
    q.Enqueue(AllocPipeWrite(data.data(), static_cast<int32_t>(row.size)));
    const std::vector<Bytes> messages = DrainAll(q);
    if (row.chunks.empty()) {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0], data);
      continue;
    }
    // Two more than the chunks, for the start and end packets: 3 * 65534 + 5 = 196607 bytes give
    // four chunks and six messages. The ASSERT keeps the index i + 1 below in range.
    ASSERT_EQ(messages.size(), row.chunks.size() + 2);
    EXPECT_EQ(messages.front(), kStartPacket);
    EXPECT_EQ(messages.back(), kEndPacket);
    Bytes joined;
    for (size_t i = 0; i < row.chunks.size(); ++i) {
      EXPECT_EQ(messages[i + 1].size(), row.chunks[i]) << "chunk " << i;
      joined.insert(joined.end(), messages[i + 1].begin(), messages[i + 1].end());
    }
    EXPECT_EQ(joined, data) << "chunks are the record's bytes in order";
  }
}

TEST(WriteQueue, ControlPacketsHaveExactBytes) {
  TWriteQueue q;
  q.EnqueueStartPacket();
  q.EnqueueEndPacket();
  EXPECT_EQ(q.DataSize(), 2u * 56u);
  const std::vector<Bytes> messages = DrainAll(q);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], kStartPacket);
  EXPECT_EQ(messages[1], kEndPacket);

  uint32_t kind = 0;
  EXPECT_TRUE(IsControlPacket(kStartPacket.data(), 16, kind));
  EXPECT_EQ(kind, kPacketStart);
  EXPECT_TRUE(IsControlPacket(kEndPacket.data(), 16, kind));
  EXPECT_EQ(kind, kPacketEnd);
}

TEST(WriteQueue, ClearFreesRecordsAndRestoresEmptyState) {
  TWriteQueue q;
  const Bytes data = Pattern(200000);
  q.Enqueue(AllocPipeWrite(data.data(), 10));
  // 200000 bytes make three chunks of 65534 and one of 3398. With the two packets and the small
  // record before them, Clear has seven records to free.
  q.Enqueue(AllocPipeWrite(data.data(), 200000));
  EXPECT_FALSE(q.Empty());
  q.Clear();
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.DataSize(), 0u);
  ExpectEventsMatch(q);
  // Still usable after Clear: the tail was reset too.
  q.Enqueue(AllocPipeWrite(data.data(), 5));
  const std::vector<Bytes> messages = DrainAll(q);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].size(), 5u);
}

// A split record holds the lock from its start packet to its end packet, so
// records enqueued by another thread never land between its chunks.
TEST(WriteQueue, SplitRecordIsNotInterleavedWithOtherThreads) {
  TWriteQueue q;
  // Five chunks, the last of 3 bytes. None is a single byte long, so no chunk can be mistaken for
  // small in the check below.
  const Bytes big = Pattern(4 * 65534 + 3, 1);
  const Bytes small = {0xAB};
  constexpr int kRounds = 20;
  std::thread other([&] {
    for (int i = 0; i < kRounds * 20; ++i) q.Enqueue(AllocPipeWrite(small.data(), 1));
  });
  for (int i = 0; i < kRounds; ++i) q.Enqueue(AllocPipeWrite(big.data(), static_cast<int32_t>(big.size())));
  // The join must come before draining: DrainAll stops the first time it finds the queue empty,
  // and its event checks assume that nobody is enqueuing meanwhile.
  other.join();

  const std::vector<Bytes> messages = DrainAll(q);
  bool inside = false;
  int framed = 0;
  for (const Bytes& m : messages) {
    if (m == kStartPacket) {
      ASSERT_FALSE(inside);
      inside = true;
    } else if (m == kEndPacket) {
      ASSERT_TRUE(inside);
      inside = false;
      ++framed;
    } else if (inside) {
      ASSERT_NE(m, small) << "a foreign record got between the chunks";
    }
  }
  // The checks in the loop would still pass if a whole framed record were lost or the last end
  // packet were missing; the count catches both.
  EXPECT_EQ(framed, kRounds);
}

}  // namespace
