#include "tools/NMClient.h"

#include <cwctype>
#include <mutex>

#include "rtl/Exception.h"

namespace {

// Inheritable handles exist only while this lock is held, so a process
// started by another thread of ours can never inherit another host's pipe
// ends (which would keep that host's input open after we closed it).
std::mutex gStartLock;

[[noreturn]] void RaiseLastError(const char* call) { RaiseCallFailed(call, GetLastError()); }

bool SameName(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  }
  return true;
}

}  // namespace

void RaiseCallFailed(const char* call, DWORD error) {
  throw EOSError(error, std::string(call) + " failed with error " + std::to_string(error));
}

std::wstring EnvironmentWith(const std::vector<std::pair<std::wstring, std::wstring>>& changes) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) entries.emplace_back(p);
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : changes) {
    std::erase_if(entries, [&](const std::wstring& entry) {
      const size_t eq = entry.find(L'=', 1);  // entries like "=C:=C:\" start with '='
      return eq != std::wstring::npos && SameName(entry.substr(0, eq), name);
    });
    entries.push_back(name + L"=" + value);
  }
  std::wstring result;
  for (const auto& entry : entries) result += entry + L'\0';
  result += L'\0';
  return result;
}

TNMClient::TNMClient(const THostStart& start) {
  TUniqueFileHandle childInput, childOutput, childError;
  {
    std::lock_guard<std::mutex> guard(gStartLock);
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, &inheritable, 0)) RaiseLastError("CreatePipe");
    childInput.Reset(read);
    FInput.Reset(write);
    if (!CreatePipe(&read, &write, &inheritable, 0)) RaiseLastError("CreatePipe");
    FOutput.Reset(read);
    childOutput.Reset(write);
    // Our own ends stay with us.
    SetHandleInformation(FInput.Get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(FOutput.Get(), HANDLE_FLAG_INHERIT, 0);
    childError.Reset(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                 0, nullptr));
    if (!childError) RaiseLastError("CreateFileW(NUL)");

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childInput.Get();
    startup.hStdOutput = childOutput.Get();
    startup.hStdError = childError.Get();
    std::wstring commandLine = start.CommandLine;
    std::wstring environment;
    DWORD flags = CREATE_NO_WINDOW;
    if (!start.Environment.empty()) {
      environment = EnvironmentWith(start.Environment);
      flags |= CREATE_UNICODE_ENVIRONMENT;
    }
    if (start.Job != nullptr) flags |= CREATE_SUSPENDED;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, flags,
                        environment.empty() ? nullptr : environment.data(),
                        start.CurrentDirectory.empty() ? nullptr : start.CurrentDirectory.c_str(), &startup,
                        &process)) {
      RaiseLastError("CreateProcessW");
    }
    FProcess.Reset(process.hProcess);
    TUniqueHandleNull thread(process.hThread);
    FProcessId = process.dwProcessId;
    if (start.Job != nullptr) {
      if (!AssignProcessToJobObject(start.Job, FProcess.Get())) {
        const DWORD error = GetLastError();
        TerminateProcess(FProcess.Get(), 1);
        RaiseCallFailed("AssignProcessToJobObject", error);
      }
      ResumeThread(thread.Get());
    }
  }
  // Only the host holds its ends now: its exit alone ends our reads.
  childInput.Reset();
  childOutput.Reset();
  childError.Reset();
  // A plain Win32 thread: its handle is what CancelSynchronousIo needs.
  FReader.Reset(CreateThread(
      nullptr, 0,
      [](void* self) -> DWORD {
        static_cast<TNMClient*>(self)->ReadOutput();
        return 0;
      },
      this, 0, nullptr));
  if (!FReader) {
    const DWORD error = GetLastError();
    TerminateProcess(FProcess.Get(), 1);
    RaiseCallFailed("CreateThread", error);
  }
}

TNMClient::~TNMClient() {
  CloseInput();
  DWORD exitCode = 0;
  if (!WaitForExit(std::chrono::seconds(10), exitCode)) {
    TerminateProcess(FProcess.Get(), 1);
    WaitForSingleObject(FProcess.Get(), 10000);
  }
  // The output ends with the host unless some other process still holds the
  // write end; the reader is then woken by cancelling its read.
  if (!WaitForEndOfOutput(std::chrono::seconds(2))) {
    // A cancel can land between two reads; repeat until the reader is out.
    while (WaitForSingleObject(FReader.Get(), 0) == WAIT_TIMEOUT) {
      CancelSynchronousIo(FReader.Get());
      WaitForSingleObject(FReader.Get(), 100);
    }
  }
  WaitForSingleObject(FReader.Get(), INFINITE);
}

void TNMClient::ReadOutput() {
  std::vector<char> buffer(65536);
  for (;;) {
    DWORD read = 0;
    const BOOL ok = ReadFile(FOutput.Get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr);
    std::lock_guard<std::mutex> guard(FLock);
    if (!ok || read == 0) {
      FEnded = true;
      FChanged.notify_all();
      return;
    }
    FReceived.append(buffer.data(), read);
    FTotal += read;
    FChanged.notify_all();
  }
}

bool TNMClient::WriteRaw(const void* data, size_t size) {
  const auto* next = static_cast<const uint8_t*>(data);
  while (size > 0) {
    if (!FInput) return false;
    const DWORD chunk = size > (1u << 20) ? (1u << 20) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(FInput.Get(), next, chunk, &written, nullptr) || written == 0) return false;
    next += written;
    size -= written;
  }
  return true;
}

std::string TNMClient::LengthPrefix(uint32_t length) {
  std::string prefix(4, '\0');
  for (int i = 0; i < 4; ++i) prefix[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return prefix;
}

std::string TNMClient::Frame(std::string_view payload) {
  return LengthPrefix(static_cast<uint32_t>(payload.size())) + std::string(payload);
}

bool TNMClient::SendFrame(std::string_view payload) { return WriteRaw(Frame(payload)); }

TReadResult TNMClient::ReadFrame(std::string& payload, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(FLock);
  const auto complete = [this] {
    if (FReceived.size() < 4) return false;
    const auto* b = reinterpret_cast<const uint8_t*>(FReceived.data());
    const uint64_t length = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint64_t>(b[3]) << 24);
    return FReceived.size() - 4 >= length;
  };
  if (!FChanged.wait_for(guard, timeout, [&] { return complete() || FEnded; })) return TReadResult::Timeout;
  if (!complete()) return TReadResult::EndOfOutput;
  const auto* b = reinterpret_cast<const uint8_t*>(FReceived.data());
  const size_t length = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<size_t>(b[3]) << 24);
  payload.assign(FReceived, 4, length);
  FReceived.erase(0, 4 + length);
  return TReadResult::Frame;
}

bool TNMClient::WaitForEndOfOutput(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(FLock);
  return FChanged.wait_for(guard, timeout, [this] { return FEnded; });
}

std::string TNMClient::Pending() {
  std::lock_guard<std::mutex> guard(FLock);
  return FReceived;
}

uint64_t TNMClient::BytesReceived() {
  std::lock_guard<std::mutex> guard(FLock);
  return FTotal;
}

void TNMClient::CloseInput() { FInput.Reset(); }

bool TNMClient::WaitForExit(std::chrono::milliseconds timeout, DWORD& exitCode) {
  if (WaitForSingleObject(FProcess.Get(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return false;
  return GetExitCodeProcess(FProcess.Get(), &exitCode) != 0;
}

std::string DescribeFrame(std::string_view direction, std::string_view payload) {
  std::string text = std::string(direction) + " [" + std::to_string(payload.size()) + " bytes] ";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : payload) {
    const auto b = static_cast<uint8_t>(c);
    if (b >= 0x20 && b < 0x7F) {
      text.push_back(c);
    } else if (b >= 0x80) {
      text.push_back(c);  // UTF-8 passes through to the terminal
    } else {
      text += "\\x";
      text.push_back(kHex[b >> 4]);
      text.push_back(kHex[b & 0xF]);
    }
  }
  return text;
}
