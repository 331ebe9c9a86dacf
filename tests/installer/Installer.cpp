#include "tests/installer/Installer.h"

#include <msi.h>
#include <msiquery.h>

#include <chrono>
#include <utility>

#include "host/Probes.h"
#include "rtl/Handles.h"
#include "tools/NMClient.h"

namespace {

// An MSIHANDLE closed when it goes.
class TMsiHandle {
 public:
  TMsiHandle() = default;
  ~TMsiHandle() {
    if (FHandle != 0) MsiCloseHandle(FHandle);
  }
  TMsiHandle(const TMsiHandle&) = delete;
  TMsiHandle& operator=(const TMsiHandle&) = delete;
  MSIHANDLE* operator&() { return &FHandle; }
  MSIHANDLE Get() const { return FHandle; }

 private:
  MSIHANDLE FHandle = 0;
};

std::wstring HostKey(const std::wstring& parent) { return L"Software\\" + parent + std::wstring(kNativeHostName); }

}  // namespace

std::wstring Package() { return HostDirectoryFile(L"zbMessagingHost.msi"); }
std::wstring NextPackage() { return HostDirectoryFile(L"zbMessagingHost.next.msi"); }
std::wstring NextHost() { return HostDirectoryFile(L"..\\next\\zbMessagingHost.exe"); }
std::wstring BuiltFile(const std::wstring& name) { return HostDirectoryFile(name); }

std::wstring PackageProperty(const std::wstring& package, const std::wstring& name) {
  TMsiHandle database;
  if (MsiOpenDatabaseW(package.c_str(), MSIDBOPEN_READONLY, &database) != ERROR_SUCCESS) return {};
  TMsiHandle view;
  const std::wstring query = L"SELECT `Value` FROM `Property` WHERE `Property` = '" + name + L"'";
  if (MsiDatabaseOpenViewW(database.Get(), query.c_str(), &view) != ERROR_SUCCESS) return {};
  if (MsiViewExecute(view.Get(), 0) != ERROR_SUCCESS) return {};
  TMsiHandle record;
  if (MsiViewFetch(view.Get(), &record) != ERROR_SUCCESS) return {};
  wchar_t value[1024];
  DWORD size = 1024;
  if (MsiRecordGetStringW(record.Get(), 1, value, &size) != ERROR_SUCCESS) return {};
  return std::wstring(value, size);
}

std::wstring UserProgramsFolder() {
  wchar_t path[MAX_PATH];
  const DWORD length = ExpandEnvironmentStringsW(L"%LOCALAPPDATA%\\Programs\\", path, MAX_PATH);
  return length > 0 && length <= MAX_PATH ? std::wstring(path) : std::wstring();
}

std::wstring DefaultInstallFolder() { return UserProgramsFolder() + L"Zerbaloc\\"; }

const std::vector<TRegistration>& Registrations() {
  static const std::vector<TRegistration> registrations = {
      {HostKey(L"Google\\Chrome\\NativeMessagingHosts\\"), L"zbMessagingHost.chromium.json"},
      {HostKey(L"Microsoft\\Edge\\NativeMessagingHosts\\"), L"zbMessagingHost.chromium.json"},
      {HostKey(L"Chromium\\NativeMessagingHosts\\"), L"zbMessagingHost.chromium.json"},
      {HostKey(L"Mozilla\\NativeMessagingHosts\\"), L"zbMessagingHost.firefox.json"},
      {HostKey(L"Vivaldi\\NativeMessagingHosts\\"), L"zbMessagingHost.chromium.json"},
  };
  return registrations;
}

const std::vector<std::wstring>& TouchedKeys() {
  static const std::vector<std::wstring> keys = [] {
    std::vector<std::wstring> list;
    for (const TRegistration& registration : Registrations()) {
      // The key and every parent below Software.
      std::wstring key = registration.Key;
      while (key != L"Software") {
        list.push_back(key);
        key.erase(key.find_last_of(L'\\'));
      }
    }
    list.push_back(L"Software\\Zerbaloc\\MessagingHost");
    list.push_back(L"Software\\Zerbaloc");
    return list;
  }();
  return keys;
}

bool KeyExists(HKEY root, const std::wstring& key, REGSAM view) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ | view, &opened) != ERROR_SUCCESS) return false;
  RegCloseKey(opened);
  return true;
}

std::optional<std::wstring> DefaultValue(HKEY root, const std::wstring& key) {
  std::vector<wchar_t> value(32768);
  DWORD size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value.data(), &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(value.data());
}

bool FileExists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string ReadBytes(const std::wstring& path) {
  TUniqueFileHandle file(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return {};
  std::string bytes;
  char buffer[65536];
  DWORD read = 0;
  while (ReadFile(file.Get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) bytes.append(buffer, read);
  return bytes;
}

bool WriteBytes(const std::wstring& path, const std::string& bytes) {
  TUniqueFileHandle file(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  return file && WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

TRun RunProgram(const std::wstring& commandLine, DWORD timeoutMs) {
  TRun run;
  TNMClient process({commandLine, {}, nullptr, {}});
  process.CloseInput();
  DWORD exitCode = 0;
  if (!process.WaitForEndOfOutput(std::chrono::milliseconds(timeoutMs)) ||
      !process.WaitForExit(std::chrono::milliseconds(timeoutMs), exitCode))
    return run;
  run.ExitCode = static_cast<long>(exitCode);
  run.Output = process.Pending();
  return run;
}

std::wstring UninstallEntry(const std::wstring& productCode) {
  const std::wstring key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + productCode;
  const std::pair<HKEY, std::wstring> places[] = {{HKEY_CURRENT_USER, L"HKCU\\"}, {HKEY_LOCAL_MACHINE, L"HKLM\\"}};
  for (const auto& [root, label] : places) {
    if (KeyExists(root, key, KEY_WOW64_64KEY)) return label + key;
  }
  return {};
}

bool ProductInstalled(const std::wstring& productCode) {
  return MsiQueryProductStateW(productCode.c_str()) == INSTALLSTATE_DEFAULT;
}

namespace {
// An install or uninstall takes seconds. Bounded well inside the tests'
// time-out, so that a hung one still leaves the test time to uninstall.
constexpr DWORD kMsiexecBoundMs = 60000;
}  // namespace

TInstallation::TInstallation(const std::wstring& package, const std::wstring& properties)
    : FProductCode(PackageProperty(package, L"ProductCode")) {
  std::wstring commandLine = L"msiexec.exe /i \"" + package + L"\" /qn";
  if (!properties.empty()) commandLine += L" " + properties;
  FInstallExitCode = RunProgram(commandLine, kMsiexecBoundMs).ExitCode;
}

TInstallation::~TInstallation() {
  if (!FProductCode.empty() && ProductInstalled(FProductCode)) Uninstall();
}

long TInstallation::Uninstall() {
  return RunProgram(L"msiexec.exe /x " + FProductCode + L" /qn", kMsiexecBoundMs).ExitCode;
}

TFootprint Footprint() {
  TFootprint footprint;
  footprint.ProgramsFolder = DirectoryExists(UserProgramsFolder());
  footprint.InstallFolder = DirectoryExists(DefaultInstallFolder());
  for (const std::wstring& key : TouchedKeys()) footprint.Keys.push_back(KeyExists(HKEY_CURRENT_USER, key));
  return footprint;
}
