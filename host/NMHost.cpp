#include "host/NMHost.h"

#include <array>
#include <new>

#include "crypto/CryptStream.h"
#include "host/Commands.h"
#include "host/ErrorLine.h"
#include "host/Launch.h"
#include "pipes/Finally.h"
#include "pipes/PipesUnit.h"
#include "rtl/Encoding.h"
#include "rtl/Exception.h"
#include "rtl/Handles.h"
#include "rtl/Json.h"
#include "rtl/SecureZero.h"

namespace {

constexpr uint32_t kDiscardBufferSize = 4096;
// How long a relayed message waits for the desktop application's answer.
constexpr uint32_t kReplyWaitMs = 10000;
// Replies this short carry nothing for the browser.
constexpr size_t kSmallestForwardedReply = 5;

}  // namespace

TNMHost::TNMHost() : TNMHost(TUserNameSource::System()) {}

TNMHost::TNMHost(const TUserNameSource& userNames) : TNMHost(userNames, GetCommandLineW()) {}

TNMHost::TNMHost(const TUserNameSource& userNames, std::wstring_view commandLine)
    : TNMHost(userNames, commandLine, HostLog()) {}

TNMHost::TNMHost(const TUserNameSource& userNames, std::wstring_view commandLine, THostLog& log) : FLog(log) {
  FStdOut = GetStdHandle(STD_OUTPUT_HANDLE);
  FStdIn = GetStdHandle(STD_INPUT_HANDLE);
  PipeClient1 = std::make_unique<TPipeClient>();
  // Raises EPipeException for a name the client cannot use, which ends the
  // construction.
  PipeClient1->SetPipeName(BuildPipeName(userNames));
  PipeClient1->OnPipeMessage = [this](TPipeClient& sender, HPIPE pipe, TStream& stream) {
    PipeClient1PipeMessage(sender, pipe, stream);
  };
  // A desktop application that is slow to read or to answer is waited for;
  // a browser that has gone is not.
  PipeClient1->OnPipeWait = [this](TPipeClient&) {
    if (!BrowserGone()) return true;
    FLog.BrowserGone();
    return false;
  };
  if (FLog.Enabled()) {
    PipeClient1->OnPipeError = [this](TPipeClient&, HPIPE, TPipeContext, int32_t error) { FLog.PipeError(error); };
    PipeClient1->OnPipeDisconnect = [this](TPipeClient&, HPIPE) { FLog.ConnectionClosed(); };
  }
  DeriveTransportKey(FPipeTransportKey.data(), static_cast<int32_t>(FPipeTransportKey.size()),
                     FromWide(PipeClient1->PipeName()));
  FVersionString = GetAppVersionString();
  FBrowserOrigin = IdentifyBrowser(commandLine);
  FLog.Started(commandLine, FVersionString, PipeClient1->PipePath());
}

TNMHost::~TNMHost() {
  // The field is empty before the client goes: nothing reached from its
  // last notifications can find a half-destroyed client.
  std::unique_ptr<TPipeClient> client = std::move(PipeClient1);
  client.reset();
  SecureZero(FPipeTransportKey.data(), FPipeTransportKey.size());
}

bool TNMHost::BrowserGone() const noexcept {
  // Only a pipe can tell that its writer has closed it. Input still waiting
  // to be read is not an end: the browser sent it, and it is processed in
  // order; the end shows once it has been read.
  if (GetFileType(FStdIn) != FILE_TYPE_PIPE) return false;
  DWORD available = 0;
  if (PeekNamedPipe(FStdIn, nullptr, 0, nullptr, &available, nullptr)) return false;
  const DWORD error = GetLastError();
  return PeerGone(error);
}

bool TNMHost::ReadExactly(void* destination, uint32_t count) {
  auto* next = static_cast<uint8_t*>(destination);
  uint32_t done = 0;
  while (done < count) {
    DWORD read = 0;
    if (!ReadFile(FStdIn, next + done, count - done, &read, nullptr)) {
      FReadError = GetLastError();
      return false;
    }
    if (read == 0) return false;
    done += read;
  }
  return true;
}

bool TNMHost::DiscardInput(uint32_t count) {
  std::array<uint8_t, kDiscardBufferSize> scratch;
  // A skipped message is plaintext too, and the stack below the read loop
  // keeps what it is not overwritten with.
  TFinally wipe([&scratch] { SecureZero(scratch.data(), scratch.size()); });
  while (count > 0) {
    const DWORD wanted = count < kDiscardBufferSize ? count : kDiscardBufferSize;
    DWORD read = 0;
    if (!ReadFile(FStdIn, scratch.data(), wanted, &read, nullptr)) {
      FReadError = GetLastError();
      return false;
    }
    if (read == 0) return false;
    count -= read;
  }
  return true;
}

void TNMHost::Execute() {
  for (;;) {
    uint8_t header[4];
    if (!ReadExactly(header, 4)) return FLog.InputEnded(FReadError, THostLog::TInputEnd::BetweenMessages);
    const uint32_t length = static_cast<uint32_t>(header[0]) | (static_cast<uint32_t>(header[1]) << 8) |
                            (static_cast<uint32_t>(header[2]) << 16) | (static_cast<uint32_t>(header[3]) << 24);
    if (length > MaxMessageSize) {
      if (!DiscardInput(length)) return FLog.InputEnded(FReadError, THostLog::TInputEnd::InsideMessage);
      FLog.MessageSkipped(length);
      continue;
    }
    std::vector<uint8_t> buffer(length);
    if (length > 0 && !ReadExactly(buffer.data(), length)) {
      SecureZero(buffer.data(), buffer.size());  // what did arrive is plaintext too
      return FLog.InputEnded(FReadError, THostLog::TInputEnd::InsideMessage);
    }
    FLog.MessageBegins(length);
    bool processed = false;
    try {
      processed = ProcessCommand(buffer);
    } catch (...) {
      // A message that cannot be processed is dropped; the next one is read.
    }
    FLog.MessageEnds(processed, *PipeClient1);
    SecureZero(buffer.data(), buffer.size());
    if (OnBufferReleased) OnBufferReleased(buffer);
  }
}

bool TNMHost::ProcessCommand(std::vector<uint8_t>& ABytes) {
  try {
    // Only a local command needs the message as an object: deciding takes
    // no more than its first top-level "cmd" member, and a relayed message
    // is carried as the bytes it came as.
    switch (SelectLocalCommand(ABytes.data(), ABytes.size())) {
      case TLocalCommand::ShowZB:
        LaunchApplication();
        return true;
      case TLocalCommand::GetVersion: {
        TJSONObject request;
        request.Parse(ABytes.data(), ABytes.size());
        request.AddPair(u"version", FromWide(FVersionString));
        size_t size = 0;
        const bool written = WriteText(request.ToJSON(), size);
        FLog.VersionAnswered(size, written);
        return true;
      }
      case TLocalCommand::None:
        break;
    }
    RelayMessage(ABytes);
    return true;
  } catch (...) {
    return false;
  }
}

void TNMHost::RelayMessage(std::vector<uint8_t>& ABytes) {
  // Only the Zerbaloc extensions may reach the desktop application.
  if (FBrowserOrigin == kUnknownBrowser) return FLog.CallerUnknown();
  // While the host waited for the browser, the client's worker may have been
  // holding a notification: the application closed the pipe, or a reply
  // came after its wait. Let them in now, so that a closed connection is
  // seen as closed and this message goes to a new one instead of being
  // lost; a late reply reaches the browser here, before this message is
  // sent.
  DrainMessages();
  // The application may also have closed the connection so recently that
  // the worker has not yet reported it: this message would go into a pipe
  // nobody reads any more. Asking the pipe tells at once.
  if (PipeClient1->Connected() && PipeClient1->ServerGone()) PipeClient1->Disconnect();
  if (!PipeClient1->Connected()) {
    ConnectToApplication();
    if (!PipeClient1->Connected()) return;  // unanswered, as if no application ran
  }

  // Wraps the read loop's buffer itself, so that the wipe below overwrites
  // the message and not a copy.
  TBytesStream plaintext(ABytes);
  {
    // Reserved at the payload's exact size, so that it never grows and
    // leaves no copy behind. Anyone can derive the transport key, so the
    // ciphertext is wiped like plaintext.
    TBytesStream ciphertext;
    ciphertext.Bytes().reserve(16 * (ABytes.size() / 16 + 2));
    TFinally wipe([&ciphertext] { SecureZero(ciphertext.Bytes().data(), ciphertext.Bytes().size()); });
    CryptStream(plaintext, ciphertext, FPipeTransportKey.data(), static_cast<int32_t>(FPipeTransportKey.size()), true);
    ciphertext.SetPosition(0);
    FLog.Sent(PipeClient1->SendStream(ciphertext));
  }
  WipeStream(plaintext);
  // The reply is written to the browser by PipeClient1PipeMessage, during
  // this wait if it comes in time.
  PipeClient1->WaitForReply(kReplyWaitMs);
}

void TNMHost::ConnectToApplication() {
  // One attempt per message: open the pipe without a worker, make sure the
  // process serving it is the desktop application from our own directory,
  // and only then start reading and writing on it.
  PipeClient1->Disconnect();
  if (!PipeClient1->Connect(0, false)) return FLog.ConnectFailed(PipeClient1->ConnectError());
  const std::wstring application = HostDirectoryFile(kApplicationFileName);
  const TServerCheck server = CheckPipeServer(PipeClient1->Pipe(), application);
  FLog.ServerChecked(server, application);
  if (server.Verdict != TServerVerdict::Trusted) {
    PipeClient1->Disconnect();  // closes the handle; nothing was read or written
    return;
  }
  PipeClient1->Connect(0, true);
  if (!PipeClient1->Connected()) FLog.WorkerNotStarted(PipeClient1->WindowHandle() != nullptr);
}

void TNMHost::PipeClient1PipeMessage(TPipeClient& /*Sender*/, HPIPE /*Pipe*/, TStream& Stream) noexcept {
  try {
    if (OnReplyReceived) {
      const int64_t position = Stream.Position();
      OnReplyReceived(Stream);
      Stream.SetPosition(position);
    }
    TBytesStream plaintext;
    try {
      plaintext.Bytes().reserve(static_cast<size_t>(Stream.Size()));  // at least the plaintext's size
      CryptStream(Stream, plaintext, FPipeTransportKey.data(), static_cast<int32_t>(FPipeTransportKey.size()), false);
      plaintext.SetPosition(0);
      // Whether it came plain, in packets or after its wait, a reply the
      // browser would refuse is dropped here like an oversized request: the
      // port, and everything the extension has pending on it, stays usable.
      const size_t size = plaintext.Bytes().size();
      THostLog::TReplyFate fate = THostLog::TReplyFate::Forwarded;
      if (size < kSmallestForwardedReply) {
        fate = THostLog::TReplyFate::TooShort;
      } else if (!WriteFrame(plaintext.Bytes().data(), size)) {
        fate = THostLog::TReplyFate::TooLong;
      }
      FLog.Reply(size, fate);
    } catch (...) {
      // A reply that does not decrypt may still have left plaintext behind.
      WipeStream(plaintext);
      FLog.Reply(static_cast<uint64_t>(Stream.Size()), THostLog::TReplyFate::Undecryptable);
      throw;
    }
    WipeStream(plaintext);
  } catch (...) {
    // Nothing reaches the browser of a reply that cannot be read; the host
    // goes on.
  }
}

void TNMHost::WriteCommand(const std::vector<uint8_t>& ABytes) { WriteFrame(ABytes.data(), ABytes.size()); }

void TNMHost::WriteCommand(std::wstring_view AText) {
  // On Windows wchar_t is a UTF-16 code unit.
  size_t size = 0;
  WriteText(std::u16string_view(reinterpret_cast<const char16_t*>(AText.data()), AText.size()), size);
}

bool TNMHost::WriteText(std::u16string_view text, size_t& size) {
  TWipingString utf8;
  AppendUtf16AsUtf8(text, utf8);
  size = utf8.size();
  return WriteFrame(utf8.data(), utf8.size());
}

bool TNMHost::WriteFrame(const void* payload, size_t size) {
  // Checked before the length is cut to 32 bits: 4 GiB and one byte is not 1.
  if (size > MaxReplySize) return false;
  const auto length = static_cast<uint32_t>(size);
  if (length == 0) return true;
  // Four single-byte writes, as the browser side of this channel has always
  // received them; results are not examined (a browser that went away ends
  // the read loop with the next read).
  for (int shift = 0; shift < 32; shift += 8) {
    const uint8_t byte = static_cast<uint8_t>((length >> shift) & 0xFF);
    DWORD written = 0;
    WriteFile(FStdOut, &byte, 1, &written, nullptr);
  }
  DWORD written = 0;
  WriteFile(FStdOut, payload, length, &written, nullptr);
  return true;
}

void TNMHost::LaunchApplication() noexcept {
  try {
    FLog.ApplicationStarted(StartApplication(HostDirectoryFile(kApplicationFileName)));
  } catch (...) {
    // A desktop application that cannot be started is not reported to the
    // browser.
  }
}

int RunHost(const std::function<std::unique_ptr<TNMHost>()>& createHost) noexcept {
  try {
    // The host is freed (and with it any pipe connection) before an error
    // line is written.
    std::unique_ptr<TNMHost> host = createHost();
    host->Execute();
  } catch (const Exception& e) {
    WriteErrorLine(GetStdHandle(STD_OUTPUT_HANDLE), e.ClassName(), e.Message());
    HostLog().Failed(e.ClassName(), e.Message());
  } catch (const std::bad_alloc&) {
    WriteErrorLine(GetStdHandle(STD_OUTPUT_HANDLE), "EOutOfMemory", "Out of memory");
    HostLog().Failed("EOutOfMemory", "Out of memory");
  }
  HostLog().Exited(0);
  return 0;
}
