#include "host/Launch.h"

#include <objbase.h>
#include <shellapi.h>

#include "rtl/Handles.h"

namespace {

DWORD CreateApplicationProcess(const std::wstring& path, DWORD flags) {
  // The path is quoted so a directory with blanks cannot make the system
  // guess at a different program.
  std::wstring commandLine = L"\"" + path + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup,
                      &process)) {
    const DWORD error = GetLastError();
    return error == ERROR_SUCCESS ? ERROR_GEN_FAILURE : error;
  }
  TUniqueHandleNull processHandle(process.hProcess);
  TUniqueHandleNull threadHandle(process.hThread);
  return ERROR_SUCCESS;
}

void ShellOpenApplication(const std::wstring& path) {
  // The shell may hand the start to COM; it wants the thread initialised.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // No error boxes for a browser's background helper, and done before we
  // return: the host may end right after.
  info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.lpFile = path.c_str();
  info.nShow = SW_SHOWNORMAL;
  ShellExecuteExW(&info);
  if (SUCCEEDED(com)) CoUninitialize();
}

}  // namespace

TProcessStarter TProcessStarter::System() { return {CreateApplicationProcess, ShellOpenApplication}; }

DWORD StartApplication(const std::wstring& path, const TProcessStarter& starter) {
  // Browsers end the host's whole job when the connection closes; the
  // application must not go with it. It is kept off the host's console (a
  // GUI program needs none, and a console that stays alive for it would hold
  // the browser's pipes open after the host has gone).
  DWORD error = starter.Create(path, CREATE_BREAKAWAY_FROM_JOB | DETACHED_PROCESS);
  // A job that forbids breaking away refuses with access denied; start
  // inside the job rather than not at all.
  if (error == ERROR_ACCESS_DENIED) error = starter.Create(path, DETACHED_PROCESS);
  // Only the shell can ask the user to let a program run elevated.
  if (error == kErrorElevationRequired) starter.ShellOpen(path);
  return error;
}
