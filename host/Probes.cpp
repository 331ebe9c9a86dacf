#include "host/Probes.h"

#include <windows.h>
#define SECURITY_WIN32
#include <lmcons.h>
#include <secext.h>

#include <cstdio>
#include <vector>

#include "host/Extensions.h"
#include "rtl/Encoding.h"
#include "rtl/Handles.h"
#include "rtl/SystemError.h"
#include "rtl/SystemLibrary.h"

namespace {

// The system's text for an error, or its number when there is none.
std::wstring ErrorText(DWORD code) {
  const std::string text = SystemErrorText(code);
  return text.empty() ? L"System error " + std::to_wstring(code) + L"." : Utf8ToWide(text);
}

bool SamCompatibleName(std::wstring& name) {
  // secur32.dll is no Known DLL: imported, it would be looked for in the
  // program's folder first. Loaded from the system folder instead; the
  // call stays the same, so the name (and the key it seeds) stays exactly
  // what the desktop application derives.
  static const TSystemLibrary secur32(L"secur32.dll");
  static const auto getUserNameEx = secur32.Function<decltype(&GetUserNameExW)>("GetUserNameExW");
  if (getUserNameEx == nullptr) return false;
  std::vector<wchar_t> buffer(260);
  ULONG size = static_cast<ULONG>(buffer.size());
  if (!getUserNameEx(NameSamCompatible, buffer.data(), &size)) return false;
  // On success the size is the number of characters without the null.
  if (size == 0 || size >= buffer.size()) return false;
  name.assign(buffer.data(), size);
  return true;
}

bool ComputerAndAccountName(std::wstring& name) {
  wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD computerSize = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(computer, &computerSize) || computerSize == 0) return false;
  wchar_t account[UNLEN + 1];
  DWORD accountSize = UNLEN + 1;  // in: buffer size; out: characters including the null
  if (!GetUserNameW(account, &accountSize) || accountSize <= 1) return false;
  name.assign(computer, computerSize);
  name += L'\\';
  name.append(account, accountSize - 1);
  return true;
}

}  // namespace

std::wstring ModuleFileName() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    buffer.resize(buffer.size() * 2);  // the path was cut short
  }
}

std::wstring HostDirectoryFile(std::wstring_view fileName) {
  std::wstring path = ModuleFileName();
  path.erase(path.find_last_of(L'\\') + 1);  // npos + 1 == 0: no directory at all
  return path.append(fileName);
}

namespace {

// The helpers below answer ERROR_SUCCESS or the system's error of the call
// that failed, so that a refusal can say why.

// The last error of a call that has just failed; never ERROR_SUCCESS, so a
// failure cannot pass for success.
DWORD FailureCode() {
  const DWORD error = GetLastError();
  return error == ERROR_SUCCESS ? ERROR_GEN_FAILURE : error;
}

// The user SID in a token, copied out of the token's own buffer.
DWORD TokenUserSid(HANDLE token, std::vector<uint8_t>& sid) {
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenUser, nullptr, 0, &size)) {
    const DWORD error = FailureCode();
    if (error != ERROR_INSUFFICIENT_BUFFER) return error;
  }
  if (size == 0) return ERROR_INVALID_SID;
  std::vector<uint8_t> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return FailureCode();
  const PSID user = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  if (!IsValidSid(user)) return ERROR_INVALID_SID;
  const auto* first = static_cast<const uint8_t*>(user);
  sid.assign(first, first + GetLengthSid(user));
  return ERROR_SUCCESS;
}

DWORD ProcessUserSid(HANDLE process, std::vector<uint8_t>& sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return FailureCode();
  const TUniqueHandleNull owner(token);
  return TokenUserSid(token, sid);
}

DWORD ProcessImagePath(HANDLE process, std::wstring& path) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD size = static_cast<DWORD>(buffer.size());
    if (QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) {
      path.assign(buffer.data(), size);
      return ERROR_SUCCESS;
    }
    const DWORD error = FailureCode();
    if (error != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= 32768) return error;
    buffer.resize(buffer.size() * 2);
  }
}

DWORD ReadProcessIdentity(DWORD processId, TProcessIdentity& identity) {
  TUniqueHandleNull process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  if (!process) return FailureCode();
  const DWORD error = ProcessImagePath(process.Get(), identity.ImagePath);
  return error != ERROR_SUCCESS ? error : ProcessUserSid(process.Get(), identity.UserSid);
}

}  // namespace

bool QueryProcessIdentity(DWORD processId, TProcessIdentity& identity) {
  return ReadProcessIdentity(processId, identity) == ERROR_SUCCESS;
}

bool CurrentUserSid(std::vector<uint8_t>& sid) { return ProcessUserSid(GetCurrentProcess(), sid) == ERROR_SUCCESS; }

namespace {

bool SameImage(std::wstring_view image, std::wstring_view executable) {
  // Ordinal, case folded as the file system folds names: the same file may
  // be spelled in other letter case, but never in other characters.
  return CompareStringOrdinal(image.data(), static_cast<int>(image.size()), executable.data(),
                              static_cast<int>(executable.size()), TRUE) == CSTR_EQUAL;
}

bool SameUser(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // SIDs are compared as the system compares them; an empty or malformed
  // one matches nothing.
  const auto valid = [](const std::vector<uint8_t>& sid) {
    return !sid.empty() && IsValidSid(const_cast<uint8_t*>(sid.data())) &&
           GetLengthSid(const_cast<uint8_t*>(sid.data())) == sid.size();
  };
  return valid(a) && valid(b) && EqualSid(const_cast<uint8_t*>(a.data()), const_cast<uint8_t*>(b.data()));
}

}  // namespace

bool IsTrustedServer(const TProcessIdentity& server, std::wstring_view executable,
                     const std::vector<uint8_t>& userSid) {
  return SameImage(server.ImagePath, executable) && SameUser(server.UserSid, userSid);
}

namespace {

// Checks the process at the other end of a pipe against the executable we
// trust, saying why it is refused.
TServerCheck CheckProcess(DWORD processId, std::wstring_view executable) {
  TServerCheck check;
  check.ProcessId = processId;
  TProcessIdentity process;
  std::vector<uint8_t> self;
  check.Error = ReadProcessIdentity(processId, process);
  if (check.Error == ERROR_SUCCESS) check.Error = ProcessUserSid(GetCurrentProcess(), self);
  if (check.Error != ERROR_SUCCESS) {
    check.ImagePath = std::move(process.ImagePath);
    return check;
  }
  if (IsTrustedServer(process, executable, self)) {
    check.Verdict = TServerVerdict::Trusted;
  } else {
    check.Verdict = SameImage(process.ImagePath, executable) ? TServerVerdict::OtherUser : TServerVerdict::OtherImage;
  }
  check.ImagePath = std::move(process.ImagePath);
  return check;
}

}  // namespace

TServerCheck CheckPipeServer(HANDLE pipe, std::wstring_view executable) {
  ULONG processId = 0;
  if (!GetNamedPipeServerProcessId(pipe, &processId)) {
    TServerCheck check;
    check.Error = FailureCode();
    return check;
  }
  return CheckProcess(processId, executable);
}

bool PipeServedBy(HANDLE pipe, std::wstring_view executable) {
  return CheckPipeServer(pipe, executable).Verdict == TServerVerdict::Trusted;
}

bool PipeClientIs(HANDLE pipe, std::wstring_view executable) {
  ULONG processId = 0;
  return GetNamedPipeClientProcessId(pipe, &processId) &&
         CheckProcess(processId, executable).Verdict == TServerVerdict::Trusted;
}

TUserNameSource TUserNameSource::System() { return {SamCompatibleName, ComputerAndAccountName}; }

std::wstring PipeNameFromUserName(std::wstring_view userName) {
  std::wstring name(userName);
  for (wchar_t& c : name) {
    if (c == L'\\') c = L'.';
  }
  return name + L".zb19";
}

std::wstring BuildPipeName(const TUserNameSource& source) {
  std::wstring userName;
  if (source.SamCompatible && source.SamCompatible(userName)) return PipeNameFromUserName(userName);
  userName.clear();
  if (source.ComputerAndAccount && source.ComputerAndAccount(userName)) return PipeNameFromUserName(userName);
  return {};
}

std::wstring GetFileVersionText(const std::wstring& path) {
  std::wstring text;
  ReadFileVersion(path, text);
  return text;
}

bool ReadFileVersion(const std::wstring& path, std::wstring& text) {
  const auto failure = [&path, &text](DWORD error) {
    text = L"Cannot read the version of " + path + L": " + ErrorText(error);
    return false;
  };
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) {
    const DWORD error = GetLastError();
    return failure(error);
  }
  std::vector<uint8_t> block(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) {
    const DWORD error = GetLastError();
    return failure(error);
  }
  VS_FIXEDFILEINFO* info = nullptr;
  UINT infoSize = 0;
  if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &infoSize) || info == nullptr ||
      infoSize < sizeof(VS_FIXEDFILEINFO) || info->dwSignature != VS_FFI_SIGNATURE) {
    return failure(ERROR_RESOURCE_TYPE_NOT_FOUND);
  }
  wchar_t version[32];
  swprintf(version, 32, L"%u.%u.%u", static_cast<unsigned>(HIWORD(info->dwFileVersionMS)),
           static_cast<unsigned>(LOWORD(info->dwFileVersionMS)), static_cast<unsigned>(HIWORD(info->dwFileVersionLS)));
  text = version;
  return true;
}

std::wstring GetAppVersionString() {
  // Only running out of memory can interrupt this; the version text then
  // says so instead of the host failing to start.
  try {
    return GetFileVersionText(HostDirectoryFile(kApplicationFileName));
  } catch (const std::bad_alloc&) {
    return L"Out of memory";
  }
}

TCaller IdentifyCaller(std::wstring_view commandLine) {
  static constexpr TCaller kCallers[] = {
      {L"Microsoft Edge", kEdgeExtensionId},
      {L"Mozilla Firefox", kFirefoxAddonId},
      {L"Google Chrome", kChromeExtensionId},
  };
  for (const TCaller& caller : kCallers) {
    if (commandLine.find(caller.ExtensionId) != std::wstring_view::npos) return caller;
  }
  return {kUnknownBrowser, {}};
}

std::wstring IdentifyBrowser(std::wstring_view commandLine) {
  return std::wstring(IdentifyCaller(commandLine).Browser);
}
