#pragma once
// An allocator that overwrites every block with zeros before it frees it, for
// strings and containers that hold message content: the heap hands freed
// blocks out again, and a scan of the process's memory finds whatever was
// left in them. A container that grows frees its old block through the
// allocator too, so growth leaves no copy behind either.
//
// Short strings live inside the string object (no block of their own); they
// are wiped with whatever holds that object: a wiping container, or a heap
// object that wipes itself when it is deleted (see TWipedOnDelete).

#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "rtl/SecureZero.h"

template <class T>
class TWipingAllocator {
 public:
  using value_type = T;

  TWipingAllocator() noexcept = default;
  template <class U>
  TWipingAllocator(const TWipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    SecureZero(p, n * sizeof(T));
    ::operator delete(p);
  }

  template <class U>
  bool operator==(const TWipingAllocator<U>&) const noexcept {
    return true;
  }
};

using TWipingU16String = std::basic_string<char16_t, std::char_traits<char16_t>, TWipingAllocator<char16_t>>;
using TWipingString = std::basic_string<char, std::char_traits<char>, TWipingAllocator<char>>;
template <class T>
using TWipingVector = std::vector<T, TWipingAllocator<T>>;

// A base for heap objects that hold message content in their own bytes (a
// short string, say): deleting one wipes all of its bytes, those of the most
// derived class included, before the memory goes back to the heap.
struct TWipedOnDelete {
  static void operator delete(void* p, std::size_t size) noexcept {
    SecureZero(p, size);
    ::operator delete(p);
  }
};
