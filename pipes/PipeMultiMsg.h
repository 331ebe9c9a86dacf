#pragma once
// The store for a multi-packet message while the reader joins its chunks.
//
// It is joined in memory, never on disk: the chunks are encrypted under the
// transport key, which anyone who knows the user's name can derive, so a file
// of them would put the message itself on disk (paged out, or left behind by
// a power loss). The memory is wiped as it grows and when the store goes.
// What bounds it is the message: the store holds exactly what the server
// sent between the start and the end packet, as a message sent in one piece
// is held whole by the reader, and the receiver has to hold it whole again
// once decrypted.

#include <cstdint>

#include "pipes/FastMemStream.h"

class TPipeMultiMsg {
 public:
  TPipeMultiMsg() = default;
  TPipeMultiMsg(const TPipeMultiMsg&) = delete;
  TPipeMultiMsg& operator=(const TPipeMultiMsg&) = delete;

  TStream& Stream() noexcept { return FStream; }
  // Appends bytes at the stream's position. A failed allocation raises.
  void Append(const void* data, int64_t size);

 private:
  TFastMemStream FStream;
};
