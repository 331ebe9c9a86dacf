#pragma once
// Helpers for the installer tests: the packages the build made, msiexec,
// what an installation puts where, and running the installed programs.
//
// Everything here reaches the user's HKCU and profile: the tests take the
// CTest resource lock "installer", and every installation is uninstalled by
// the object that made it, also when a test fails.

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "host/Extensions.h"

// The packages beside the test executable: this version, and one a minor
// version up built from a host of that version (what an upgrade installs).
std::wstring Package();
std::wstring NextPackage();
// The host the next package carries.
std::wstring NextHost();
inline constexpr wchar_t kVersion[] = L"" ZB_VERSION;
inline constexpr wchar_t kNextVersion[] = L"" ZB_NEXT_VERSION;

// A property of a package's Property table; empty when it has none.
std::wstring PackageProperty(const std::wstring& package, const std::wstring& name);

// %LOCALAPPDATA%\Programs\ and the default installation folder in it.
std::wstring UserProgramsFolder();
std::wstring DefaultInstallFolder();

// The files beside the test executable that the package was built from.
std::wstring BuiltFile(const std::wstring& name);

// The keys the package writes, each with the manifest its default value names.
struct TRegistration {
  std::wstring Key;  // under HKCU
  std::wstring Manifest;
};
const std::vector<TRegistration>& Registrations();
// The keys above them that an installation may have created (Software\Google,
// ...), and the package's own, for checking that an uninstall leaves them
// as they were.
const std::vector<std::wstring>& TouchedKeys();

bool KeyExists(HKEY root, const std::wstring& key, REGSAM view = 0);
// The key's default value when it is text.
std::optional<std::wstring> DefaultValue(HKEY root, const std::wstring& key);
bool FileExists(const std::wstring& path);
bool DirectoryExists(const std::wstring& path);
std::string ReadBytes(const std::wstring& path);
bool WriteBytes(const std::wstring& path, const std::string& bytes);

// Runs a program to its end, its output collected; its exit code, or -1 when
// it could not be started or did not end within the bound.
struct TRun {
  long ExitCode = -1;
  std::string Output;
};
TRun RunProgram(const std::wstring& commandLine, DWORD timeoutMs = 180000);

// The Apps & features entry of a product: its Uninstall key, looked up for
// the user and for the machine (Wine 8 keeps per-user products in the
// machine's), or empty when there is none.
std::wstring UninstallEntry(const std::wstring& productCode);
// Whether Windows Installer counts the product as installed.
bool ProductInstalled(const std::wstring& productCode);

// An installation made with msiexec /i ... /qn and the given properties;
// uninstalled with msiexec /x when this goes, unless that happened already.
class TInstallation {
 public:
  explicit TInstallation(const std::wstring& package, const std::wstring& properties = L"");
  TInstallation(const TInstallation&) = delete;
  TInstallation& operator=(const TInstallation&) = delete;
  ~TInstallation();

  long InstallExitCode() const { return FInstallExitCode; }
  const std::wstring& ProductCode() const { return FProductCode; }
  // msiexec /x; its exit code.
  long Uninstall();

 private:
  std::wstring FProductCode;
  long FInstallExitCode = -1;
};

// The state of what an installation may add, for comparing before and after.
struct TFootprint {
  bool ProgramsFolder = false;
  bool InstallFolder = false;
  std::vector<bool> Keys;  // TouchedKeys(), in order
  bool operator==(const TFootprint&) const = default;
};
TFootprint Footprint();
