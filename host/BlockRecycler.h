#pragma once
// Large blocks kept for the next message.
//
// A relayed message passes through several buffers of about its own size:
// the request as read, its ciphertext, the pipe's records, the reply as
// received, joined and decrypted. Blocks this large come to the process
// fresh from the system and go back to it when they are freed, and fresh
// memory costs a page fault for every 4 KiB first touched: far more than
// copying or wiping the same bytes (on our machines a fresh MiB costs about
// 3 ms, wiping a used one 0.015 ms). Message after message of one size would
// pay that again and again.
//
// So the host's program replaces the global operator new and delete (see
// BlockRecycler.cpp, linked into the program only) with ones that keep a few
// freed large blocks and hand them out again for the next request of about
// their size. Every kept block is wiped as it is freed: nothing of a message
// stays in it while it waits.
//
// Bounds: only blocks of kMinSize bytes and more, sized up to a multiple of
// kGranule so that the next message's buffers fit the last one's; at most
// kMaxBlocks of them and kMaxBytes in all are kept, the oldest going back to
// the system first; a block serves only a request of more than half its
// size.

#include <cstddef>

namespace BlockRecycler {

inline constexpr size_t kMinSize = 32 * 1024;
inline constexpr size_t kGranule = 64 * 1024;
inline constexpr size_t kMaxBlocks = 32;
inline constexpr size_t kMaxBytes = 4 * 1024 * 1024;

// A block of at least size bytes. When the heap has none, the kept blocks
// go back to it and the new-handler is called (as operator new does) until
// one comes; std::bad_alloc once there is no handler.
void* Allocate(size_t size);
// Takes back a block from Allocate (null is ignored). A block freed twice
// while it is kept ends the process at once (a fast failure).
void Release(void* block) noexcept;
// The same when the size asked of Allocate is known: a block asked for
// below kMinSize came from the heap as it was and goes straight back.
void Release(void* block, size_t size) noexcept;

// What is kept now, for tests.
size_t KeptBlocks() noexcept;
size_t KeptBytes() noexcept;
// Gives every kept block back to the system.
void ReleaseKept() noexcept;

}  // namespace BlockRecycler
