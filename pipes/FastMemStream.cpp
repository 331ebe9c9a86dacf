/*
 * Pads requested capacities before resizing the block.
 */
#include "pipes/FastMemStream.h"

void* TFastMemStream::Realloc(int64_t& newCapacity) {
  // 10 becomes 65545, 100000 becomes 125000; zero stays zero.
  if (newCapacity > 0) newCapacity += newCapacity <= 65535 ? 65535 : newCapacity / 4;
  return ResizeBlock(newCapacity, true);
}
