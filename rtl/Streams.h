#pragma once
// Byte streams: a small hierarchy with a position, a size, and Read/Write that
// report how many bytes they moved. Counts are 32-bit signed, as everywhere
// in the program's stream handling; sizes and positions are 64-bit.

#include <cstdint>
#include <vector>

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  // Reads up to count bytes at the position; returns how many were read.
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  // Writes count bytes at the position; returns how many were written.
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  // Moves the position; returns the new position.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

  virtual int64_t Size();
  virtual void SetSize(int64_t newSize) = 0;

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t position) { Seek(position, TSeekOrigin::soBeginning); }

  // Appends count bytes of source, read from its position, to this stream;
  // count 0 copies the whole source from its start. Returns the bytes copied.
  int64_t CopyFrom(TStream& source, int64_t count);
};

// A stream over memory that it owns. How the capacity grows is decided by
// Realloc, which derived streams may replace. Memory it gives back (when it
// grows, shrinks, clears or goes) is overwritten first.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  ~TMemoryStream() override;

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return FSize; }
  void SetSize(int64_t newSize) override;

  // Empties the stream and releases its memory.
  void Clear();

  void* Memory() const { return FMemory; }
  int64_t Capacity() const { return FCapacity; }

 protected:
  // Brings the memory block to the capacity asked for, after adjusting that
  // capacity by the growth rule; returns the block (null for capacity 0).
  // The default rule rounds up to 8 KiB.
  virtual void* Realloc(int64_t& newCapacity);
  // Brings the memory block to exactly newCapacity bytes, keeping the
  // stream's content and wiping the old block; with zeroFilled the rest of
  // the new block is zeros. Returns the block (null for capacity 0).
  void* ResizeBlock(int64_t newCapacity, bool zeroFilled);

  void SetCapacity(int64_t newCapacity);

 private:
  void* FMemory = nullptr;
  int64_t FSize = 0;
  int64_t FPosition = 0;
  int64_t FCapacity = 0;
};

// A stream over a byte vector. Constructed over a caller's vector it works on
// that vector in place, without a copy; otherwise it owns an empty one. The
// vector's length is always the stream's size.
class TBytesStream : public TStream {
 public:
  TBytesStream() : FBytes(&FOwnBytes) {}
  explicit TBytesStream(std::vector<uint8_t>& shared) : FBytes(&shared) {}

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(FBytes->size()); }
  void SetSize(int64_t newSize) override;

  std::vector<uint8_t>& Bytes() { return *FBytes; }

 private:
  std::vector<uint8_t> FOwnBytes;
  std::vector<uint8_t>* FBytes;
  int64_t FPosition = 0;
};
