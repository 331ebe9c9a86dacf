#pragma once
// One connection of the application's pipe server: reads every request
// (joining start packet, data messages and end packet), decrypts it with the
// transport key, and answers it as the behaviour says, by default with one
// encrypted echo per request.

#include <windows.h>

#include <cstdint>
#include <vector>

#include "peer/PeerServer.h"
#include "rtl/Handles.h"

class TPeerSession {
 public:
  TPeerSession(const TPeerShared& shared, TUniqueFileHandle pipe, unsigned connection);
  // Serves the connection until the client leaves, the behaviour closes it,
  // or the server stops. Never raises.
  void Run() noexcept;

 private:
  enum class TNext { Continue, Close, Stop };

  bool ReadMessage(std::vector<uint8_t>& message);
  bool WriteMessage(const uint8_t* data, size_t size, uint32_t& written);
  bool AwaitIo(OVERLAPPED& overlapped);
  bool Pause(DWORD ms);
  TNext Answer(std::vector<uint8_t>& payload);
  bool SendPlaintext(std::vector<uint8_t>& plaintext);
  bool SendPipeMessage(const std::vector<uint8_t>& message);
  bool SendUnsolicited();
  void SignalRead();
  void Hold();

  const TPeerShared& FShared;
  TUniqueFileHandle FPipe;
  unsigned FConnection;
  TUniqueHandleNull FReadEvent;
  TUniqueHandleNull FWriteEvent;
  std::vector<uint8_t> FReadBuffer;
  uint32_t FMessagesRead = 0;
  uint64_t FBytesRead = 0;
  uint32_t FRequests = 0;
  uint32_t FAnswered = 0;
};
