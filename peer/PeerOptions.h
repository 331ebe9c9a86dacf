#pragma once
// What the environment asks of this run of the application.

#include <windows.h>

#include <string>

struct TPeerOptions {
  std::wstring MarkerFile;    // empty: no marker
  std::wstring StartedEvent;  // empty: nobody waits
  DWORD IdleTimeout = INFINITE;

  static TPeerOptions FromEnvironment();
};
