#pragma once
// The first-in first-out queue of pipe messages between a pipe client, which
// enqueues on its own thread, and the worker thread that writes them. A lock
// guards it (re-entrant for its owner, so a split record's packets go in
// without anything in between); two manual-reset events mirror its state so
// the worker can wait for data and the client for emptiness.
//
// Both users live in one process, so the lock is a critical section, and the
// events are touched only when the queue changes between empty and not
// empty: a system mutex and an event update on every operation cost a kernel
// call each (a round trip to the wineserver under Wine), several per record.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "pipes/PipeWrite.h"
#include "rtl/CriticalSection.h"
#include "rtl/Handles.h"

struct TWriteNode {
  PPipeWrite PipeWrite;  // owned while queued
  TWriteNode* NextNode;
};
using PWriteNode = TWriteNode*;

class TWriteQueue {
 public:
  // Raises EOSError when an event cannot be made.
  TWriteQueue();
  ~TWriteQueue();
  TWriteQueue(const TWriteQueue&) = delete;
  TWriteQueue& operator=(const TWriteQueue&) = delete;

  // Appends a record and takes ownership of it; null is ignored. Records of
  // more than kPipeMaxChunk bytes are split into a multi-packet message.
  void Enqueue(PPipeWrite pipeWrite);
  void EnqueueStartPacket();
  void EnqueueEndPacket();
  // Appends the records in order, in one step: the worker sees them all at
  // once, and the events change at most once. Takes ownership of every one
  // (the list is emptied), each sent as it is, however large.
  void EnqueueAll(std::vector<PPipeWrite>& records);
  // Removes the oldest record and hands it to the caller; null when empty.
  PPipeWrite Dequeue();
  // Drops every queued record.
  void Clear();

  // Set exactly while the queue holds a record.
  HANDLE DataEvent() const noexcept { return FDataEv.Get(); }
  // Set exactly while the queue is empty; the worker may still be writing
  // the record it took last.
  HANDLE EmptyEvent() const noexcept { return FEmptyEv.Get(); }
  // The queued bytes plus 40 bytes of bookkeeping per record. Read without
  // the lock: it may be one operation out of date.
  uint32_t DataSize() const noexcept { return FDataSize.load(std::memory_order_relaxed); }
  bool Empty() const noexcept { return FHead.load(std::memory_order_relaxed) == nullptr; }

 private:
  static uint32_t NodeSize(PWriteNode node) noexcept;
  PWriteNode NewNode(PPipeWrite pipeWrite);
  // Puts a record at the tail, leaving the events to the caller.
  void Append(PPipeWrite pipeWrite);
  void EnqueueControlPacket(uint32_t kind);
  void EnqueueMultiPacket(PPipeWrite pipeWrite);
  // Brings the events in line with the queue; only on a change of state,
  // unless forced.
  void UpdateState(bool force = false) noexcept;

  TCriticalSection FLock;
  TUniqueHandleNull FDataEv;
  TUniqueHandleNull FEmptyEv;
  // Atomic only so the unlocked reads above are well defined; every change
  // happens under the lock.
  std::atomic<uint32_t> FDataSize{0};
  std::atomic<PWriteNode> FHead{nullptr};
  PWriteNode FTail = nullptr;
  bool FEventsSayEmpty = true;  // what the events were last set to
};
