#include "host/NMHost.h"

#include <array>

#include "host/Commands.h"
#include "rtl/Encoding.h"
#include "rtl/Exception.h"
#include "rtl/Handles.h"
#include "rtl/Json.h"
#include "rtl/SecureZero.h"

namespace {

ZB_DECLARE_EXCEPTION(EPipeException, Exception);

constexpr uint32_t kDiscardBufferSize = 4096;

}  // namespace

TNMHost::TNMHost() : TNMHost(TUserNameSource::System()) {}

TNMHost::TNMHost(const TUserNameSource& userNames) {
  FStdOut = GetStdHandle(STD_OUTPUT_HANDLE);
  FStdIn = GetStdHandle(STD_INPUT_HANDLE);
  SetPipeName(BuildPipeName(userNames));
  const std::wstring commandLine = GetCommandLineW();
  FVersionString = GetAppVersionString();
  FBrowserOrigin = IdentifyBrowser(commandLine);
}

TNMHost::~TNMHost() = default;

void TNMHost::SetPipeName(std::wstring name) {
  // A pipe name must be usable as the last part of "\\.\pipe\<name>".
  if (name.empty() || name.find(L'\\') != std::wstring::npos || name.size() > 256) {
    throw EPipeException("Invalid pipe name specified!");
  }
  FPipeName = std::move(name);
}

bool TNMHost::ReadExactly(void* destination, uint32_t count) {
  auto* next = static_cast<uint8_t*>(destination);
  uint32_t done = 0;
  while (done < count) {
    DWORD read = 0;
    if (!ReadFile(FStdIn, next + done, count - done, &read, nullptr) || read == 0) return false;
    done += read;
  }
  return true;
}

bool TNMHost::DiscardInput(uint32_t count) {
  std::array<uint8_t, kDiscardBufferSize> scratch;
  while (count > 0) {
    const DWORD wanted = count < kDiscardBufferSize ? count : kDiscardBufferSize;
    DWORD read = 0;
    if (!ReadFile(FStdIn, scratch.data(), wanted, &read, nullptr) || read == 0) return false;
    count -= read;
  }
  return true;
}

void TNMHost::Execute() {
  for (;;) {
    uint8_t header[4];
    if (!ReadExactly(header, 4)) return;
    const uint32_t length = static_cast<uint32_t>(header[0]) | (static_cast<uint32_t>(header[1]) << 8) |
                            (static_cast<uint32_t>(header[2]) << 16) | (static_cast<uint32_t>(header[3]) << 24);
    if (length > MaxMessageSize) {
      if (!DiscardInput(length)) return;
      continue;
    }
    std::vector<uint8_t> buffer(length);
    if (length > 0 && !ReadExactly(buffer.data(), length)) {
      SecureZero(buffer.data(), buffer.size());  // what did arrive is plaintext too
      return;
    }
    try {
      ProcessCommand(buffer);
    } catch (...) {
      // A message that cannot be processed is dropped; the next one is read.
    }
    SecureZero(buffer.data(), buffer.size());
    if (OnBufferReleased) OnBufferReleased(buffer);
  }
}

bool TNMHost::ProcessCommand(std::vector<uint8_t>& ABytes) {
  try {
    {
      TJSONObject request;
      request.Parse(ABytes.data(), ABytes.size());
      std::u16string command;
      if (TryGetJSONString(request, u"cmd", command)) {
        if (CompareText(command, u"ShowZB") == 0) {
          LaunchApplication();
          return true;
        }
        if (CompareText(command, u"getVersion") == 0) {
          request.AddPair(u"version", FromWide(FVersionString));
          WriteCommand(ToWide(request.ToJSON()));
          return true;
        }
      }
    }
    RelayMessage(ABytes);
    return true;
  } catch (...) {
    return false;
  }
}

void TNMHost::RelayMessage(std::vector<uint8_t>& /*ABytes*/) {
  // Only the Zerbaloc extensions may reach the desktop application.
  if (FBrowserOrigin == kUnknownBrowser) return;
}

void TNMHost::WriteCommand(const std::vector<uint8_t>& ABytes) {
  const auto length = static_cast<uint32_t>(ABytes.size());
  if (length == 0) return;
  // Four single-byte writes, as the browser side of this channel has always
  // received them; results are not examined (a browser that went away ends
  // the read loop with the next read).
  for (int shift = 0; shift < 32; shift += 8) {
    const uint8_t byte = static_cast<uint8_t>((length >> shift) & 0xFF);
    DWORD written = 0;
    WriteFile(FStdOut, &byte, 1, &written, nullptr);
  }
  DWORD written = 0;
  WriteFile(FStdOut, ABytes.data(), length, &written, nullptr);
}

void TNMHost::WriteCommand(std::wstring_view AText) {
  const std::string utf8 = WideToUtf8(AText);
  WriteCommand(std::vector<uint8_t>(utf8.begin(), utf8.end()));
}

void TNMHost::LaunchApplication() noexcept {
  try {
    const std::wstring path = HostDirectoryFile(kApplicationFileName);
    // The path is quoted so a directory with blanks cannot make the system
    // guess at a different program.
    std::wstring commandLine = L"\"" + path + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOWNORMAL;
    PROCESS_INFORMATION process{};
    // Browsers end the host's whole job when the connection closes; the
    // application must not go with it. It inherits no handles and is kept
    // off the host's console (a GUI program needs none, and a console that
    // stays alive for it would hold the browser's pipes open after the host
    // has gone).
    BOOL started = CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                                  CREATE_BREAKAWAY_FROM_JOB | DETACHED_PROCESS, nullptr, nullptr, &startup, &process);
    if (!started) {
      const DWORD error = GetLastError();
      // A job that forbids breaking away refuses with access denied; start
      // inside the job rather than not at all.
      if (error == ERROR_ACCESS_DENIED) {
        started = CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                                 nullptr, &startup, &process);
      }
    }
    if (started) {
      TUniqueHandleNull processHandle(process.hProcess);
      TUniqueHandleNull threadHandle(process.hThread);
    }
  } catch (...) {
    // A desktop application that cannot be started is not reported.
  }
}
