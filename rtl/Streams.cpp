/*
 * Moves bytes to and from two kinds of store, an owned heap block and a byte vector, while size
 * measuring and stream-to-stream copying are built on the virtual Seek, Read and Write. In the
 * memory stream, growth runs from Write or SetSize through SetCapacity and the virtual Realloc to
 * ResizeBlock, which allocates, copies and wipes. FSize must still hold the old length along that
 * path, so callers update it afterwards. Seek stores positions unchecked; Read and Write refuse
 * negative ones.
 */
#include "rtl/Streams.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "rtl/SecureZero.h"

// Measured by seeking to the end and back, so the caller's position is restored; a stream whose
// Seek cannot do this must override it.
int64_t TStream::Size() {
  const int64_t position = Seek(0, TSeekOrigin::soCurrent);
  const int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(position, TSeekOrigin::soBeginning);
  return size;
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  constexpr int32_t kChunk = 64 * 1024;
  // At least one byte even for an empty source, at most 64 KiB: 150000 bytes travel as 65536,
  // 65536 and 18928.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(count, 1), kChunk)));
  int64_t copied = 0;
  while (copied < count) {
    const int32_t want = static_cast<int32_t>(std::min<int64_t>(count - copied, static_cast<int64_t>(buffer.size())));
    const int32_t got = source.Read(buffer.data(), want);
    if (got <= 0) break;
    const int32_t put = Write(buffer.data(), got);
    copied += put;
    // After a short write the source has already moved past the bytes not taken; the result counts
    // only those written.
    if (put != got) break;
  }
  return copied;
}

// ---- TMemoryStream --------------------------------------------------------

TMemoryStream::~TMemoryStream() { ResizeBlock(0, false); }

void* TMemoryStream::Realloc(int64_t& newCapacity) {
  constexpr int64_t kDelta = 8192;
  // Rounds up to a multiple of 8192, so 8193 becomes 16384, but a capacity equal to the current
  // size stays exact. The result returns through the reference because SetCapacity records it.
  if (newCapacity > 0 && newCapacity != FSize) newCapacity = (newCapacity + kDelta - 1) & ~(kDelta - 1);
  return ResizeBlock(newCapacity, false);
}

// The old block is gone on return while FMemory still points to it, so the caller must store the
// returned pointer and the new capacity.
void* TMemoryStream::ResizeBlock(int64_t newCapacity, bool zeroFilled) {
  if (newCapacity == FCapacity) return FMemory;
  void* memory = nullptr;
  const int64_t kept = std::min(FSize, newCapacity);
  if (newCapacity > 0) {
    memory = ::operator new(static_cast<size_t>(newCapacity));
    if (kept > 0) std::memcpy(memory, FMemory, static_cast<size_t>(kept));
    if (zeroFilled) std::memset(static_cast<uint8_t*>(memory) + kept, 0, static_cast<size_t>(newCapacity - kept));
  }
  // The old block goes back to the heap without what it held: a stream may
  // hold a message, and reallocating in place would leave the bytes behind
  // whenever the block moves.
  if (FMemory != nullptr) {
    SecureZero(FMemory, static_cast<size_t>(FCapacity));
    ::operator delete(FMemory);
  }
  return memory;
}

void TMemoryStream::SetCapacity(int64_t newCapacity) {
  FMemory = Realloc(newCapacity);
  FCapacity = newCapacity;
}

int32_t TMemoryStream::Read(void* buffer, int32_t count) {
  if (FPosition < 0 || count <= 0) return 0;
  const int64_t available = FSize - FPosition;
  if (available <= 0) return 0;
  const int32_t n = static_cast<int32_t>(std::min<int64_t>(available, count));
  std::memcpy(buffer, static_cast<uint8_t*>(FMemory) + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int32_t TMemoryStream::Write(const void* buffer, int32_t count) {
  if (FPosition < 0 || count < 0) return 0;
  const int64_t end = FPosition + count;
  if (end <= 0) return 0;
  if (end > FSize) {
    if (end > FCapacity) SetCapacity(end);
    // A write past the end leaves no stale memory in the gap.
    if (FPosition > FSize)
      std::memset(static_cast<uint8_t*>(FMemory) + FSize, 0, static_cast<size_t>(FPosition - FSize));
    FSize = end;
  }
  std::memcpy(static_cast<uint8_t*>(FMemory) + FPosition, buffer, static_cast<size_t>(count));
  FPosition = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning:
      FPosition = offset;
      break;
    case TSeekOrigin::soCurrent:
      FPosition += offset;
      break;
    case TSeekOrigin::soEnd:
      // Negative offsets count back from the end: size 100 and offset -10 give 90.
      FPosition = FSize + offset;
      break;
  }
  return FPosition;
}

void TMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0) newSize = 0;
  const int64_t oldSize = FSize;
  // Must precede the change of FSize, which bounds how many bytes ResizeBlock copies from the old
  // block.
  SetCapacity(newSize);
  FSize = newSize;
  // Needed even when the block stays: shrinking from 5000 to 100 bytes can keep the same 8192-byte
  // block, and growing again would expose the old contents.
  if (newSize > oldSize)
    std::memset(static_cast<uint8_t*>(FMemory) + oldSize, 0, static_cast<size_t>(newSize - oldSize));
  if (FPosition > newSize) FPosition = newSize;
}

void TMemoryStream::Clear() {
  SetCapacity(0);
  FSize = 0;
  FPosition = 0;
}

// ---- TBytesStream ---------------------------------------------------------

int32_t TBytesStream::Read(void* buffer, int32_t count) {
  const int64_t size = Size();
  if (FPosition < 0 || count <= 0 || FPosition >= size) return 0;
  const int32_t n = static_cast<int32_t>(std::min<int64_t>(size - FPosition, count));
  std::memcpy(buffer, FBytes->data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int32_t TBytesStream::Write(const void* buffer, int32_t count) {
  if (FPosition < 0 || count <= 0) return 0;
  const int64_t end = FPosition + count;
  // The vector's resize zero-fills any gap between the old end and the position.
  if (end > Size()) FBytes->resize(static_cast<size_t>(end));
  std::memcpy(FBytes->data() + FPosition, buffer, static_cast<size_t>(count));
  FPosition = end;
  return count;
}

int64_t TBytesStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning:
      FPosition = offset;
      break;
    case TSeekOrigin::soCurrent:
      FPosition += offset;
      break;
    case TSeekOrigin::soEnd:
      FPosition = Size() + offset;
      break;
  }
  return FPosition;
}

void TBytesStream::SetSize(int64_t newSize) {
  FBytes->resize(static_cast<size_t>(std::max<int64_t>(newSize, 0)));
  if (FPosition > Size()) FPosition = Size();
}
