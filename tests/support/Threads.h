// What tests ask of the system about threads and about Wine.
#pragma once

#include <windows.h>

#include <tlhelp32.h>

#include <vector>

// Whether this runs under Wine: Wine's ntdll exports its version.
inline bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The ids of a process's threads, from a Toolhelp snapshot; none when the
// snapshot cannot be taken.
inline std::vector<DWORD> ThreadsOf(DWORD processId) {
  std::vector<DWORD> threads;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return threads;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == processId) threads.push_back(entry.th32ThreadID);
  }
  CloseHandle(snapshot);
  return threads;
}
