/*
 * Adds received chunks to the joined message in steps of at most 1 GiB, which fit int32_t.
 */
#include "pipes/PipeMultiMsg.h"

#include <algorithm>

void TPipeMultiMsg::Append(const void* data, int64_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const auto chunk = static_cast<int32_t>(std::min<int64_t>(size, 1 << 30));
    FStream.Write(p, chunk);
    p += chunk;
    size -= chunk;
  }
}
