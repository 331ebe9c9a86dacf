#pragma once
// The native messaging host: serves one browser connection over standard
// input and output until the browser closes the input.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/KeyHash.h"
#include "host/DiagLog.h"
#include "host/Probes.h"
#include "pipes/PipeClient.h"
#include "rtl/Streams.h"

class TNMHost {
 public:
  // The largest payload accepted from the browser; longer ones are skipped.
  static constexpr uint32_t MaxMessageSize = 1048576;
  // The largest payload the browsers take from a host: Chromium and Firefox
  // close the port on one byte more (and Firefox leaves the host blocked in
  // its write until it kills it). Nothing longer is ever written.
  static constexpr uint32_t MaxReplySize = 1048576;

  TNMHost();
  // For tests: where the user name comes from, and the command line that
  // names the browser.
  explicit TNMHost(const TUserNameSource& userNames);
  TNMHost(const TUserNameSource& userNames, std::wstring_view commandLine);
  // And the log it writes to.
  TNMHost(const TUserNameSource& userNames, std::wstring_view commandLine, THostLog& log);
  TNMHost(const TNMHost&) = delete;
  TNMHost& operator=(const TNMHost&) = delete;
  ~TNMHost();

  // Reads, processes and wipes one message at a time until standard input
  // ends or fails. Only running out of memory escapes.
  void Execute();

  // Answers a local command or relays the message. ABytes is neither
  // resized nor replaced. False when an exception interrupted processing.
  bool ProcessCommand(std::vector<uint8_t>& ABytes);

  // One framed message to standard output: nothing at all for an empty
  // payload or one longer than MaxReplySize; otherwise the length as four
  // one-byte writes, least significant byte first, then the payload in one
  // write. Failures are ignored.
  void WriteCommand(const std::vector<uint8_t>& ABytes);
  // The text as UTF-8, framed as above.
  void WriteCommand(std::wstring_view AText);

  const std::wstring& PipeName() const noexcept { return PipeClient1->PipeName(); }
  const std::wstring& BrowserOrigin() const noexcept { return FBrowserOrigin; }
  const std::wstring& VersionString() const noexcept { return FVersionString; }

  // For tests: sees every message buffer after processing, just before it
  // is released.
  std::function<void(std::span<const uint8_t>)> OnBufferReleased;
  // For tests: sees each reply as it came from the desktop application,
  // before it is decrypted; the stream's position is restored afterwards.
  std::function<void(TStream&)> OnReplyReceived;

 private:
  // The browser has closed its end of standard input and everything it
  // wrote has been read.
  bool BrowserGone() const noexcept;
  bool ReadExactly(void* destination, uint32_t count);
  bool DiscardInput(uint32_t count);
  void LaunchApplication() noexcept;
  void RelayMessage(std::vector<uint8_t>& ABytes);
  void ConnectToApplication();
  void PipeClient1PipeMessage(TPipeClient& Sender, HPIPE Pipe, TStream& Stream) noexcept;
  // WriteCommand for text that is UTF-16 already; the size of the UTF-8
  // payload, and whether it was written (see WriteFrame).
  bool WriteText(std::u16string_view text, size_t& size);
  // False, having written nothing, for a payload the browser would refuse.
  bool WriteFrame(const void* payload, size_t size);

  HANDLE FStdOut;
  HANDLE FStdIn;
  // Why the last read of standard input failed; ERROR_SUCCESS at its end.
  DWORD FReadError = ERROR_SUCCESS;
  THostLog& FLog;
  // To the desktop application; created with the host, so that its window
  // and its workers' notifications belong to the host's thread.
  std::unique_ptr<TPipeClient> PipeClient1;
  TKey256 FPipeTransportKey{};
  std::wstring FBrowserOrigin;
  std::wstring FVersionString;
};

// The program: builds the host, serves the browser until its input ends and
// frees the host. What escapes the host (its construction included) is
// written, after the host is freed, as one unframed error line to standard
// output. Always 0, the exit code browsers expect.
int RunHost(const std::function<std::unique_ptr<TNMHost>()>& createHost) noexcept;
