#include "pipes/FastMemStream.h"

#include <cstdlib>
#include <new>

void* TFastMemStream::Realloc(int64_t& newCapacity) {
  if (newCapacity > 0) newCapacity += newCapacity <= 65535 ? 65535 : newCapacity / 4;
  void* memory = Memory();
  if (newCapacity == Capacity()) return memory;
  if (newCapacity == 0) {
    std::free(memory);
    return nullptr;
  }
  if (Capacity() == 0) {
    memory = std::calloc(1, static_cast<size_t>(newCapacity));
  } else {
    memory = std::realloc(memory, static_cast<size_t>(newCapacity));
  }
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
