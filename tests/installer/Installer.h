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

// The packages beside the test executable: this version for the user and
// for the machine, one a minor version up built from a host of that version
// (what an upgrade installs) for each, and this version's per-user package built a
// second time from the same files, in a folder of its own, and once more
// from copies of those files with other time stamps.
std::wstring Package();
std::wstring MachinePackage();
std::wstring NextPackage();
std::wstring MachineNextPackage();
std::wstring RebuiltPackage();
std::wstring RetimedPackage();
// The host the next package carries.
std::wstring NextHost();
inline constexpr wchar_t kVersion[] = L"" ZB_VERSION;
inline constexpr wchar_t kNextVersion[] = L"" ZB_NEXT_VERSION;

// The names zbHostCheck gives the browsers on its lines.
inline const std::string kChrome = "Google Chrome";
inline const std::string kEdge = "Microsoft Edge";
inline const std::string kChromium = "Chromium";
inline const std::string kBrave = "Brave";
inline const std::string kVivaldi = "Vivaldi";
inline const std::string kOpera = "Opera";
inline const std::string kFirefox = "Mozilla Firefox (also ESR, Developer Edition, Nightly, LibreWolf)";

// A property of a package's Property table; empty when it has none.
std::wstring PackageProperty(const std::wstring& package, const std::wstring& name);
// The rows a query of a package's tables gives, every column as text
// (integers in decimal, a null as empty); nothing when the query fails (a
// table the package does not have, for one).
using TRows = std::vector<std::vector<std::wstring>>;
std::optional<TRows> QueryPackage(const std::wstring& package, const std::wstring& query);
// From the summary information: the package code, and the word count (for a
// package, its flags: 8 means no elevation is needed).
std::wstring PackageCode(const std::wstring& package);
int PackageWordCount(const std::wstring& package);

// %LOCALAPPDATA%\Programs\ and the default installation folder in it.
std::wstring UserProgramsFolder();
std::wstring DefaultInstallFolder();
// The per-machine package's default folder, %ProgramFiles%\Zerbaloc\.
std::wstring MachineInstallFolder();

// The files beside the test executable that the package was built from.
std::wstring BuiltFile(const std::wstring& name);

// The keys a package writes, each with the manifest its default value names:
// under HKCU for the user's package, under HKLM (64-bit view) for the
// machine's.
struct TRegistration {
  std::wstring Key;  // below the root
  std::wstring Manifest;
};
const std::vector<TRegistration>& Registrations();
// The keys above them that an installation may have created (Software\Google,
// ...), and the package's own, for checking that an uninstall leaves them
// as they were.
const std::vector<std::wstring>& TouchedKeys();

bool KeyExists(HKEY root, const std::wstring& key, REGSAM view = 0);
// The key's default value when it is text.
std::optional<std::wstring> DefaultValue(HKEY root, const std::wstring& key, REGSAM view = 0);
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
// The same with the administrator's limited token, as a user who is not
// elevated runs it (the test prefix runs everything elevated).
TRun RunProgramAsUser(const std::wstring& commandLine, DWORD timeoutMs = 180000);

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

// The state of what an installation may add, for comparing before and after:
// the default folder and the touched keys of the user's package, or of the
// machine's. (%LOCALAPPDATA%\Programs is not part of it: it is shared by
// every per-user application, made when missing and never removed.)
enum class TScope { User, Machine };
struct TFootprint {
  bool InstallFolder = false;
  std::vector<bool> Keys;  // TouchedKeys(), in order
  bool operator==(const TFootprint&) const = default;
};
TFootprint Footprint(TScope scope = TScope::User);
