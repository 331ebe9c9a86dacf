#include "pipes/WriteQueue.h"

#include <algorithm>
#include <mutex>

#include "pipes/Finally.h"
#include "pipes/PipePacket.h"
#include "rtl/SystemError.h"

TWriteQueue::TWriteQueue() {
  FDataEv.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!FDataEv) RaiseLastSystemError();
  FEmptyEv.Reset(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  if (!FEmptyEv) RaiseLastSystemError();
}

TWriteQueue::~TWriteQueue() {
  Clear();
  FDataEv.Reset();
  FEmptyEv.Reset();
}

// Each record costs its bytes plus 40 bytes of bookkeeping (node, record and
// block header), so DataSize measures the memory the queue holds, not just
// the payload.
uint32_t TWriteQueue::NodeSize(PWriteNode node) noexcept {
  uint32_t size = 20;
  if (node->PipeWrite != nullptr) size += 16 + static_cast<uint32_t>(node->PipeWrite->Count) + 4;
  return size;
}

PWriteNode TWriteQueue::NewNode(PPipeWrite pipeWrite) {
  auto* node = new TWriteNode{pipeWrite, nullptr};
  FDataSize.store(FDataSize.load(std::memory_order_relaxed) + NodeSize(node), std::memory_order_relaxed);
  return node;
}

void TWriteQueue::UpdateState(bool force) noexcept {
  const bool empty = FHead.load(std::memory_order_relaxed) == nullptr;
  if (empty == FEventsSayEmpty && !force) return;
  FEventsSayEmpty = empty;
  if (!empty) {
    SetEvent(FDataEv.Get());
    ResetEvent(FEmptyEv.Get());
  } else {
    ResetEvent(FDataEv.Get());
    SetEvent(FEmptyEv.Get());
  }
}

void TWriteQueue::Enqueue(PPipeWrite pipeWrite) {
  std::lock_guard lock(FLock);
  if (pipeWrite == nullptr) return;
  TFinally update([this] { UpdateState(); });
  if (pipeWrite->Count > kPipeMaxChunk) {
    EnqueueMultiPacket(pipeWrite);
    return;
  }
  Append(pipeWrite);
}

void TWriteQueue::Append(PPipeWrite pipeWrite) {
  PWriteNode node;
  try {
    node = NewNode(pipeWrite);
  } catch (...) {
    // Ownership passed to the queue with the call.
    DisposePipeWrite(pipeWrite);
    throw;
  }
  if (FTail == nullptr)
    FHead.store(node, std::memory_order_relaxed);
  else
    FTail->NextNode = node;
  FTail = node;
}

void TWriteQueue::EnqueueAll(std::vector<PPipeWrite>& records) {
  std::lock_guard lock(FLock);
  TFinally update([this, &records] {
    // Whatever could not be queued is still ours to free.
    for (PPipeWrite& record : records) DisposePipeWrite(record);
    records.clear();
    UpdateState();
  });
  for (PPipeWrite& record : records) {
    PPipeWrite taken = record;
    record = nullptr;
    if (taken != nullptr) Append(taken);
  }
}

void TWriteQueue::EnqueueMultiPacket(PPipeWrite pipeWrite) {
  std::lock_guard lock(FLock);
  // The split record goes whatever happens; its chunks hold their own copies.
  TFinally dispose([&pipeWrite] { DisposePipeWrite(pipeWrite); });
  EnqueueStartPacket();
  try {
    for (int64_t offset = 0; offset < pipeWrite->Count; offset += kPipeMaxChunk) {
      const auto chunk = static_cast<int32_t>(std::min<int64_t>(pipeWrite->Count - offset, kPipeMaxChunk));
      Enqueue(AllocPipeWrite(pipeWrite->Buffer + offset, chunk));
    }
  } catch (...) {
    // Close the message even so, or the reader would join whatever comes
    // next onto this one.
    try {
      EnqueueEndPacket();
    } catch (...) {
    }
    throw;
  }
  EnqueueEndPacket();
}

void TWriteQueue::EnqueueControlPacket(uint32_t kind) {
  std::lock_guard lock(FLock);
  const TControlPacket packet = MakeControlPacket(kind);
  Enqueue(AllocPipeWrite(&packet, sizeof packet));
}

void TWriteQueue::EnqueueStartPacket() { EnqueueControlPacket(kPacketStart); }

void TWriteQueue::EnqueueEndPacket() { EnqueueControlPacket(kPacketEnd); }

PPipeWrite TWriteQueue::Dequeue() {
  std::lock_guard lock(FLock);
  PWriteNode head = FHead.load(std::memory_order_relaxed);
  // Taking from an empty queue also repairs events someone else changed.
  if (head == nullptr) {
    UpdateState(true);
    return nullptr;
  }
  TFinally update([this] { UpdateState(); });
  FDataSize.store(FDataSize.load(std::memory_order_relaxed) - NodeSize(head), std::memory_order_relaxed);
  PPipeWrite result = head->PipeWrite;
  if (head == FTail) FTail = nullptr;
  FHead.store(head->NextNode, std::memory_order_relaxed);
  delete head;
  return result;
}

void TWriteQueue::Clear() {
  std::lock_guard lock(FLock);
  ResetEvent(FDataEv.Get());
  while (PWriteNode head = FHead.load(std::memory_order_relaxed)) {
    FHead.store(head->NextNode, std::memory_order_relaxed);
    DisposePipeWrite(head->PipeWrite);
    delete head;
  }
  FTail = nullptr;
  FDataSize.store(0, std::memory_order_relaxed);
  SetEvent(FEmptyEv.Get());
  FEventsSayEmpty = true;
}
