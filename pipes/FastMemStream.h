#pragma once
// A memory stream for messages that arrive in pieces of up to 64 KiB: it
// grows by at least 65535 bytes, and by a quarter of the size asked for
// above that, so appending a long message takes few reallocations.

#include "rtl/Streams.h"

class TFastMemStream : public TMemoryStream {
 protected:
  void* Realloc(int64_t& newCapacity) override;
};
