#pragma once
// A plain client of Zerbaloc.exe's pipe for tests, with its own small reader
// and writer: the application is checked against code that shares nothing
// with the host's pipe unit.

#include <windows.h>

#include <string>
#include <string_view>

#include "rtl/Handles.h"

// The pipe name every host of this user connects to.
std::wstring UserPipeName();

// The payload for plaintext under the user's transport key, and back
// (false when it does not decrypt).
std::string EncryptForPeer(std::string_view plaintext);
bool DecryptFromPeer(std::string_view payload, std::string& plaintext);

enum class TPipeRead { Message, Timeout, Gone };

class TPeerPipe {
 public:
  // Opens the user's pipe (waiting up to waitMs for a free instance).
  explicit TPeerPipe(DWORD waitMs = 5000, const std::wstring& pipeName = UserPipeName());
  bool Valid() const { return FPipe.Valid(); }
  HANDLE Handle() const { return FPipe.Get(); }

  // Writes one message and waits, at most timeoutMs, until it is in the pipe.
  bool WriteMessage(std::string_view bytes, DWORD timeoutMs = 10000);
  // The encrypted request as one plain message, or as start packet, chunks
  // of at most 65534 bytes and end packet.
  bool SendRequest(std::string_view plaintext, bool packets = true);

  // One pipe message as it came.
  TPipeRead ReadMessage(std::string& message, DWORD timeoutMs);
  // One reply, joined if it comes in packets; Undecryptable when the joined
  // payload does not decrypt (plaintext then holds the payload).
  enum class TReply { Reply, Undecryptable, Timeout, Gone };
  TReply ReadReply(std::string& plaintext, DWORD timeoutMs);

  void Close() { FPipe.Reset(); }

 private:
  TUniqueFileHandle FPipe;
  TUniqueHandleNull FEvent;
};
