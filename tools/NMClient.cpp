#include "tools/NMClient.h"

#include <cwctype>
#include <mutex>

#include "rtl/Exception.h"
#include "rtl/SystemSources.h"

namespace {

// How long a host started through named pipes may take to open them.
constexpr DWORD kPipeOpenTimeoutMs = 30000;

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

namespace {

// What a child process gets for a standard handle it has no use for.
TUniqueFileHandle OpenNulForChild(SECURITY_ATTRIBUTES& inheritable) {
  TUniqueFileHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!nul) RaiseLastError("CreateFileW(NUL)");
  return nul;
}

// A browser-served pipe: the server end, overlapped, one instance, byte mode.
TUniqueFileHandle CreateBrowserPipe(const std::wstring& path, DWORD direction) {
  TUniqueFileHandle pipe(CreateNamedPipeW(
      path.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0, nullptr));
  if (!pipe) RaiseLastError("CreateNamedPipeW");
  return pipe;
}

// A connection wait begun on a browser-served pipe. Whatever happens, the
// wait is over when this goes: the system never writes into a freed OVERLAPPED.
class TPendingConnect {
 public:
  explicit TPendingConnect(HANDLE pipe) : FPipe(pipe), FEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!FEvent) RaiseLastError("CreateEventW");
    FOverlapped.hEvent = FEvent.Get();
    if (ConnectNamedPipe(pipe, &FOverlapped)) return;
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      FPending = true;
    } else if (error != ERROR_PIPE_CONNECTED) {
      RaiseCallFailed("ConnectNamedPipe", error);
    }
  }
  TPendingConnect(const TPendingConnect&) = delete;
  TPendingConnect& operator=(const TPendingConnect&) = delete;
  ~TPendingConnect() {
    if (!FPending) return;
    CancelIoEx(FPipe, &FOverlapped);
    DWORD ignored = 0;
    GetOverlappedResult(FPipe, &FOverlapped, &ignored, TRUE);
  }

  // Waits until the client end has been opened; raises when the process
  // ends first or nothing happens within the bound.
  void Wait(HANDLE process, DWORD timeoutMs) {
    if (!FPending) return;
    const HANDLE handles[] = {FEvent.Get(), process};
    const DWORD waited = WaitForMultipleObjects(2, handles, FALSE, timeoutMs);
    if (waited == WAIT_OBJECT_0) {
      FPending = false;
      return;
    }
    if (waited == WAIT_OBJECT_0 + 1) {
      RaiseCallFailed("Starting the host (it ended before it opened its pipes)", ERROR_BROKEN_PIPE);
    }
    RaiseCallFailed("Starting the host (it did not open its pipes in time)", WAIT_TIMEOUT);
  }

 private:
  HANDLE FPipe;
  TUniqueHandleNull FEvent;
  OVERLAPPED FOverlapped{};
  bool FPending = false;
};

std::wstring RandomHex() {
  uint8_t bytes[8];
  SystemRandomBytes(bytes, sizeof(bytes));
  static constexpr wchar_t kHex[] = L"0123456789abcdef";
  std::wstring hex;
  for (const uint8_t b : bytes) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xF]);
  }
  return hex;
}

std::wstring CommandProcessorPath() {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) RaiseLastError("GetSystemDirectoryW");
  return std::wstring(folder, length) + L"\\cmd.exe";
}

}  // namespace

TNMClient::TNMClient(const THostStart& start) {
  if (start.Style == TStartStyle::AnonymousPipes) {
    StartThroughAnonymousPipes(start);
  } else {
    StartThroughNamedPipes(start);
  }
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

void TNMClient::StartProcess(const THostStart& start, std::wstring commandLine, const STARTUPINFOW& startup,
                             HANDLE job) {
  std::wstring environment;
  DWORD flags = CREATE_NO_WINDOW;
  if (!start.Environment.empty()) {
    environment = EnvironmentWith(start.Environment);
    flags |= CREATE_UNICODE_ENVIRONMENT;
  }
  if (job != nullptr) flags |= CREATE_SUSPENDED;
  PROCESS_INFORMATION process{};
  const BOOL started =
      start.Token != nullptr
          ? CreateProcessAsUserW(start.Token, nullptr, commandLine.data(), nullptr, nullptr, TRUE, flags,
                                 environment.empty() ? nullptr : environment.data(),
                                 start.CurrentDirectory.empty() ? nullptr : start.CurrentDirectory.c_str(),
                                 const_cast<STARTUPINFOW*>(&startup), &process)
          : CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, flags,
                           environment.empty() ? nullptr : environment.data(),
                           start.CurrentDirectory.empty() ? nullptr : start.CurrentDirectory.c_str(),
                           const_cast<STARTUPINFOW*>(&startup), &process);
  if (!started) RaiseLastError(start.Token != nullptr ? "CreateProcessAsUserW" : "CreateProcessW");
  FProcess.Reset(process.hProcess);
  TUniqueHandleNull thread(process.hThread);
  FProcessId = process.dwProcessId;
  FJob = job;
  if (job != nullptr) {
    if (!AssignProcessToJobObject(job, FProcess.Get())) {
      const DWORD error = GetLastError();
      TerminateProcess(FProcess.Get(), 1);
      RaiseCallFailed("AssignProcessToJobObject", error);
    }
    ResumeThread(thread.Get());
  }
}

void TNMClient::StartThroughAnonymousPipes(const THostStart& start) {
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
    childError = OpenNulForChild(inheritable);

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childInput.Get();
    startup.hStdOutput = childOutput.Get();
    startup.hStdError = childError.Get();
    StartProcess(start, start.CommandLine, startup, start.Job);
  }
  // Only the host holds its ends now: its exit alone ends our reads.
}

void TNMClient::StartThroughNamedPipes(const THostStart& start) {
  const std::wstring name = L"\\\\.\\pipe\\" + start.PipePrefix + L".nativeMessaging.";
  const std::wstring hex = RandomHex();
  const std::wstring inPath = name + L"in." + hex;
  const std::wstring outPath = name + L"out." + hex;
  FInput = CreateBrowserPipe(inPath, PIPE_ACCESS_OUTBOUND);
  FOutput = CreateBrowserPipe(outPath, PIPE_ACCESS_INBOUND);
  FOverlapped = true;
  FWriteEvent.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  FReadEvent.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!FWriteEvent || !FReadEvent) RaiseLastError("CreateEventW");
  TPendingConnect inConnect(FInput.Get());
  TPendingConnect outConnect(FOutput.Get());

  HANDLE job = start.Job;
  if (job == nullptr) {
    // Browsers run their hosts in a job of their own.
    FOwnJob.Reset(CreateJobObjectW(nullptr, nullptr));
    if (!FOwnJob) RaiseLastError("CreateJobObjectW");
    job = FOwnJob.Get();
  }
  {
    std::lock_guard<std::mutex> guard(gStartLock);
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    TUniqueFileHandle childError = OpenNulForChild(inheritable);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = childError.Get();
    if (start.Style == TStartStyle::CommandProcessor) {
      // cmd.exe opens both pipes for its redirections; /s takes away the
      // outer quotes, leaving the quoted host path and its arguments.
      TUniqueFileHandle childNul = OpenNulForChild(inheritable);
      startup.hStdInput = childNul.Get();
      startup.hStdOutput = childNul.Get();
      StartProcess(
          start,
          (start.CommandProcessor.empty() ? L"\"" + CommandProcessorPath() + L"\"" : start.CommandProcessor) +
              L" /d /s /c \"" + start.CommandLine + L"\" < " + inPath + L" > " + outPath,
          startup, job);
    } else {
      TUniqueFileHandle childInput(
          CreateFileW(inPath.c_str(), GENERIC_READ, 0, &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!childInput) RaiseLastError("CreateFileW(pipe)");
      TUniqueFileHandle childOutput(
          CreateFileW(outPath.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!childOutput) RaiseLastError("CreateFileW(pipe)");
      startup.hStdInput = childInput.Get();
      startup.hStdOutput = childOutput.Get();
      StartProcess(start, start.CommandLine, startup, job);
    }
  }

  // The host (or its command processor) opens the pipes as it starts; one
  // that ends or hangs before it has is reported, not waited for.
  try {
    inConnect.Wait(FProcess.Get(), kPipeOpenTimeoutMs);
    outConnect.Wait(FProcess.Get(), kPipeOpenTimeoutMs);
  } catch (...) {
    EndStartedProcesses();
    throw;
  }
}

void TNMClient::EndStartedProcesses() noexcept {
  // In a job of our own, the host goes too when what we started was the
  // command processor that runs it.
  if (!FOwnJob || !TerminateJobObject(FOwnJob.Get(), 1)) TerminateProcess(FProcess.Get(), 1);
}

TNMClient::~TNMClient() {
  CloseInput();
  DWORD exitCode = 0;
  if (!WaitForExit(std::chrono::seconds(10), exitCode)) {
    EndStartedProcesses();
    WaitForSingleObject(FProcess.Get(), 10000);
  }
  // The output ends with the host unless some other process still holds the
  // write end; the reader is then woken by cancelling its read.
  if (!WaitForEndOfOutput(std::chrono::seconds(2))) {
    // A cancel can land between two reads; repeat until the reader is out.
    while (WaitForSingleObject(FReader.Get(), 0) == WAIT_TIMEOUT) {
      if (FOverlapped) {
        CancelIoEx(FOutput.Get(), nullptr);
      } else {
        CancelSynchronousIo(FReader.Get());
      }
      WaitForSingleObject(FReader.Get(), 100);
    }
  }
  WaitForSingleObject(FReader.Get(), INFINITE);
}

void TNMClient::ReadOutput() {
  std::vector<char> buffer(65536);
  for (;;) {
    DWORD read = 0;
    const bool ok = Transfer(FOutput.Get(), false, buffer.data(), static_cast<DWORD>(buffer.size()), read);
    std::lock_guard<std::mutex> guard(FLock);
    if (!ok) {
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
  auto* next = static_cast<uint8_t*>(const_cast<void*>(data));
  while (size > 0) {
    if (!FInput) return false;
    const DWORD chunk = size > (1u << 20) ? (1u << 20) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!Transfer(FInput.Get(), true, next, chunk, written)) return false;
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

bool TNMClient::Transfer(HANDLE pipe, bool write, void* data, DWORD size, DWORD& done) {
  done = 0;
  if (!FOverlapped) {
    const BOOL ok = write ? WriteFile(pipe, data, size, &done, nullptr) : ReadFile(pipe, data, size, &done, nullptr);
    return ok && done > 0;
  }
  // Reads happen on the reader thread and writes on the caller's, each with
  // an event of its own.
  OVERLAPPED overlapped{};
  overlapped.hEvent = write ? FWriteEvent.Get() : FReadEvent.Get();
  const BOOL ok =
      write ? WriteFile(pipe, data, size, nullptr, &overlapped) : ReadFile(pipe, data, size, nullptr, &overlapped);
  if (!ok && GetLastError() != ERROR_IO_PENDING) return false;
  return GetOverlappedResult(pipe, &overlapped, &done, TRUE) && done > 0;
}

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
