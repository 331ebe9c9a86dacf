/*
 * Reads MSI packages through msi.dll, runs msiexec, and looks at the registry and the disk to tell
 * what an installation put there. Package properties go through QueryPackage, which turns a table
 * query into rows of text; the package code and word count come from the summary information
 * instead. Programs start through one private function, Run, whose result keeps its -1 until both
 * the output and the exit code are in. TInstallation reads the product code before it installs and
 * uninstalls by that code when destroyed. A global test environment clears leftovers before the
 * first test, because state in the registry and on disk outlives the process.
 */
#include "tests/installer/Installer.h"

#include <msi.h>
#include <msiquery.h>
#include <wtypes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "host/Probes.h"
#include "rtl/Encoding.h"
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
  // Lets the object stand where an MSI call wants an MSIHANDLE* to fill. It does not close a
  // handle already held, so pass only a fresh object.
  MSIHANDLE* operator&() { return &FHandle; }
  MSIHANDLE Get() const { return FHandle; }

 private:
  MSIHANDLE FHandle = 0;
};

// The parent is joined as it stands, so it must end in a backslash.
std::wstring HostKey(const std::wstring& parent) { return L"Software\\" + parent + std::wstring(kNativeHostName); }

}  // namespace

std::wstring Package() { return HostDirectoryFile(L"zbMessagingHost.msi"); }
std::wstring MachinePackage() { return HostDirectoryFile(L"zbMessagingHost-machine.msi"); }
std::wstring NextPackage() { return HostDirectoryFile(L"zbMessagingHost.next.msi"); }
std::wstring MachineNextPackage() { return HostDirectoryFile(L"zbMessagingHost-machine.next.msi"); }
std::wstring RebuiltPackage() { return HostDirectoryFile(L"..\\rebuilt\\zbMessagingHost.msi"); }
std::wstring RetimedPackage() { return HostDirectoryFile(L"..\\retimed\\zbMessagingHost.msi"); }
std::wstring NextHost() { return HostDirectoryFile(L"..\\next\\zbMessagingHost.exe"); }
std::wstring BuiltFile(const std::wstring& name) { return HostDirectoryFile(name); }

// An empty list means the query ran and matched nothing; nullopt means that opening, running,
// fetching or reading failed. The handles close in reverse order of declaration: record, view,
// database.
std::optional<TRows> QueryPackage(const std::wstring& package, const std::wstring& query) {
  TMsiHandle database;
  if (MsiOpenDatabaseW(package.c_str(), MSIDBOPEN_READONLY, &database) != ERROR_SUCCESS) return std::nullopt;
  TMsiHandle view;
  if (MsiDatabaseOpenViewW(database.Get(), query.c_str(), &view) != ERROR_SUCCESS) return std::nullopt;
  if (MsiViewExecute(view.Get(), 0) != ERROR_SUCCESS) return std::nullopt;
  TRows rows;
  for (;;) {
    // Declared inside the loop so that each pass closes its record and hands MsiViewFetch an empty
    // handle.
    TMsiHandle record;
    const UINT fetched = MsiViewFetch(view.Get(), &record);
    if (fetched == ERROR_NO_MORE_ITEMS) return rows;
    if (fetched != ERROR_SUCCESS) return std::nullopt;
    std::vector<std::wstring>& row = rows.emplace_back();
    const UINT columns = MsiRecordGetFieldCount(record.Get());
    // Record fields count from 1; field 0 is not a column.
    for (UINT column = 1; column <= columns; ++column) {
      DWORD size = 0;
      wchar_t empty[1] = {};
      // The first call only asks for the length, which comes back without the terminator. For
      // "abc" it gives 3; the text grows to 4 to hold the terminator, the second call writes it
      // and sets size to 3 again, and the last resize drops the terminator.
      UINT result = MsiRecordGetStringW(record.Get(), column, empty, &size);
      std::wstring text;
      if (result == ERROR_MORE_DATA) {
        text.resize(size + 1);
        size = static_cast<DWORD>(text.size());
        result = MsiRecordGetStringW(record.Get(), column, text.data(), &size);
        text.resize(size);
      }
      if (result != ERROR_SUCCESS) return std::nullopt;
      row.push_back(std::move(text));
    }
  }
}

std::wstring PackageProperty(const std::wstring& package, const std::wstring& name) {
  // The name goes between the quotes unescaped, so it must hold no single quote. The backticks are
  // needed because Property names both the table and a column.
  const auto rows = QueryPackage(package, L"SELECT `Value` FROM `Property` WHERE `Property` = '" + name + L"'");
  return rows && !rows->empty() ? rows->front().front() : std::wstring();
}

namespace {

// One property of the package's summary information.
struct TSummaryValue {
  INT Integer = 0;
  std::wstring Text;
};
// Only the field that matches the property's type is filled; the other keeps its default. Text
// that does not fit the 256 characters makes the call fail and gives nullopt. A package code, a
// GUID in braces, takes 38.
std::optional<TSummaryValue> SummaryValue(const std::wstring& package, UINT property) {
  TMsiHandle summary;
  if (MsiGetSummaryInformationW(0, package.c_str(), 0, &summary) != ERROR_SUCCESS) return std::nullopt;
  TSummaryValue value;
  UINT type = 0;
  FILETIME unused{};
  wchar_t text[256];
  DWORD size = 256;
  if (MsiSummaryInfoGetPropertyW(summary.Get(), property, &type, &value.Integer, &unused, text, &size) != ERROR_SUCCESS)
    return std::nullopt;
  if (type == VT_LPSTR) value.Text.assign(text, size);
  return value;
}

}  // namespace

std::wstring PackageCode(const std::wstring& package) {
  constexpr UINT kRevisionNumber = 9;  // PID_REVNUMBER: for an installer package, its package code
  const auto value = SummaryValue(package, kRevisionNumber);
  return value ? value->Text : std::wstring();
}

int PackageWordCount(const std::wstring& package) {
  constexpr UINT kWordCount = 15;  // PID_WORDCOUNT: for an installer package, its flags
  const auto value = SummaryValue(package, kWordCount);
  return value ? value->Integer : -1;
}

std::wstring UserProgramsFolder() {
  wchar_t path[MAX_PATH];
  const DWORD length = ExpandEnvironmentStringsW(L"%LOCALAPPDATA%\\Programs\\", path, MAX_PATH);
  // The returned length counts the terminator, so a length equal to MAX_PATH still fits; a larger
  // one is the size that would have been needed.
  return length > 0 && length <= MAX_PATH ? std::wstring(path) : std::wstring();
}

std::wstring DefaultInstallFolder() { return UserProgramsFolder() + L"Zerbaloc\\"; }

std::wstring MachineInstallFolder() {
  wchar_t path[MAX_PATH];
  const DWORD length = ExpandEnvironmentStringsW(L"%ProgramFiles%\\Zerbaloc\\", path, MAX_PATH);
  return length > 0 && length <= MAX_PATH ? std::wstring(path) : std::wstring();
}

const std::vector<TRegistration>& Registrations() {
  // Built on first use, so it does not depend on the order in which static objects of different
  // files are initialized.
  static const std::vector<TRegistration> registrations = {
      {HostKey(L"Google\\Chrome\\NativeMessagingHosts\\"), L"zbMessagingHost.chromium.json"},
      {HostKey(L"Microsoft\\Edge\\NativeMessagingHosts\\"), L"zbMessagingHost.chromium.json"},
      {HostKey(L"Chromium\\NativeMessagingHosts\\"), L"zbMessagingHost.chromium.json"},
      {HostKey(L"Mozilla\\NativeMessagingHosts\\"), L"zbMessagingHost.firefox.json"},
  };
  return registrations;
}

const std::vector<std::wstring>& TouchedKeys() {
  static const std::vector<std::wstring> keys = [] {
    std::vector<std::wstring> list;
    for (const TRegistration& registration : Registrations()) {
      // The key and every parent below Software.
      std::wstring key = registration.Key;
      // Walks upwards: Software\Chromium\NativeMessagingHosts\<host> adds itself, then
      // Software\Chromium\NativeMessagingHosts, then Software\Chromium, and stops at Software.
      // Each key must lie below Software, or the walk would reach a name without a backslash and
      // erase would throw.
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
  // False also covers a key that exists but may not be read. A view of 0 takes the default view of
  // the test process.
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ | view, &opened) != ERROR_SUCCESS) return false;
  RegCloseKey(opened);
  return true;
}

std::optional<std::wstring> DefaultValue(HKEY root, const std::wstring& key, REGSAM view) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS) return std::nullopt;
  const TUniqueRegKey owner(opened);
  std::vector<wchar_t> value(32768);
  DWORD size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  // With no subkey and no value name this reads the default value of the opened key. The size is
  // in bytes, and a value of another type, such as a number, gives nullopt.
  if (RegGetValueW(opened, nullptr, nullptr, RRF_RT_REG_SZ, nullptr, value.data(), &size) != ERROR_SUCCESS)
    return std::nullopt;
  // RegGetValueW guarantees a terminator even when the stored text lacks one, so the text can be
  // taken up to the first null.
  return std::wstring(value.data());
}

bool FileExists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // The test for INVALID_FILE_ATTRIBUTES has to stay: that value has all bits set, the directory
  // bit included, so without it a missing path would count as a directory.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string ReadBytes(const std::wstring& path) {
  TUniqueFileHandle file(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  // A file that cannot be opened gives the same empty result as an empty file; call FileExists
  // where the difference matters.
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
  // The length is cut to 32 bits for WriteFile, and the comparison with the full size catches
  // that: 4 GB plus 5 bytes would write 5 and return false.
  return file && WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

namespace {

TRun Run(const std::wstring& commandLine, DWORD timeoutMs, HANDLE token) {
  TRun run;
  THostStart start{commandLine, {}, nullptr, {}};
  start.Token = token;
  TNMClient process(start);
  process.CloseInput();
  DWORD exitCode = 0;
  // The bound applies to each wait separately, so a call with 60000 may wait up to two minutes.
  // When either wait fails, the caller gets -1 and no output.
  if (!process.WaitForEndOfOutput(std::chrono::milliseconds(timeoutMs)) ||
      !process.WaitForExit(std::chrono::milliseconds(timeoutMs), exitCode))
    return run;
  // A program that ends with 0xFFFFFFFF also comes out as -1, the value for a run that failed.
  run.ExitCode = static_cast<long>(exitCode);
  run.Output = process.Pending();
  return run;
}

}  // namespace

TRun RunProgram(const std::wstring& commandLine, DWORD timeoutMs) { return Run(commandLine, timeoutMs, nullptr); }

TRun RunProgramAsUser(const std::wstring& commandLine, DWORD timeoutMs) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  const TUniqueHandleNull own(token);
  TOKEN_ELEVATION_TYPE type{};
  DWORD size = 0;
  TOKEN_LINKED_TOKEN linked{};
  // Only the elevated half of a split administrator token is of type Full. The type must be
  // checked, because the linked token of a limited one is the elevated one, the opposite of what
  // is wanted here.
  if (!GetTokenInformation(token, TokenElevationType, &type, sizeof(type), &size) || type != TokenElevationTypeFull ||
      !GetTokenInformation(token, TokenLinkedToken, &linked, sizeof(linked), &size))
    return Run(commandLine, timeoutMs, nullptr);  // not elevated already
  // The query hands over a new handle that the caller must close; it stays open until Run has
  // returned.
  const TUniqueHandleNull limited(linked.LinkedToken);
  return Run(commandLine, timeoutMs, limited.Get());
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
  // INSTALLSTATE_DEFAULT means installed for the current user. Unknown, merely advertised, or
  // installed for another user counts as not installed.
  return MsiQueryProductStateW(productCode.c_str()) == INSTALLSTATE_DEFAULT;
}

namespace {
// An install or uninstall takes seconds. Bounded well inside the tests'
// time-out, so that a hung one still leaves the test time to uninstall.
constexpr DWORD kMsiexecBoundMs = 60000;
}  // namespace

TInstallation::TInstallation(const std::wstring& package, const std::wstring& properties)
    : FProductCode(PackageProperty(package, L"ProductCode")) {
  // The path is quoted for its spaces. The properties are appended as given, so the caller quotes
  // values that need it. A failed installation does not throw; it shows in InstallExitCode.
  std::wstring commandLine = L"msiexec.exe /i \"" + package + L"\" /qn";
  if (!properties.empty()) commandLine += L" " + properties;
  FInstallExitCode = RunProgram(commandLine, kMsiexecBoundMs).ExitCode;
}

TInstallation::~TInstallation() {
  // Asks Windows Installer instead of relying on the exit code: a product that was registered
  // despite a failure code is still removed, and one already uninstalled is left alone.
  if (!FProductCode.empty() && ProductInstalled(FProductCode)) Uninstall();
}

long TInstallation::Uninstall() {
  return RunProgram(L"msiexec.exe /x " + FProductCode + L" /qn", kMsiexecBoundMs).ExitCode;
}

TFootprint Footprint(TScope scope) {
  TFootprint footprint;
  const bool machine = scope == TScope::Machine;
  footprint.InstallFolder = DirectoryExists(machine ? MachineInstallFolder() : DefaultInstallFolder());
  // Footprints compare by position, so the keys must be taken in the fixed order of TouchedKeys.
  for (const std::wstring& key : TouchedKeys()) {
    footprint.Keys.push_back(machine ? KeyExists(HKEY_LOCAL_MACHINE, key, KEY_WOW64_64KEY)
                                     : KeyExists(HKEY_CURRENT_USER, key));
  }
  return footprint;
}

namespace {

// Whether anything of `root`'s `key` went (RegDeleteTreeW with a subkey
// removes the key itself as well).
bool DeleteKeyTree(HKEY root, const std::wstring& key, REGSAM view) {
  HKEY software = nullptr;
  if (RegOpenKeyExW(root, L"Software", 0, KEY_ALL_ACCESS | view, &software) != ERROR_SUCCESS) return false;
  const bool deleted =
      RegDeleteTreeW(software, key.substr(std::wstring(L"Software\\").size()).c_str()) == ERROR_SUCCESS;
  RegCloseKey(software);
  return deleted;
}

// A test that ctest ended at its time-out had no chance to undo what it made.
// Before the first test of this program, whatever of that is still there
// goes: the products of every package, the browsers' keys for this host, the
// package's own keys and the installation folders. The output says what
// went, so one test's time-out shows once instead of failing the tests after
// it with "an earlier installation is in the way".
class TLeftovers : public ::testing::Environment {
 public:
  void SetUp() override {
    std::vector<std::wstring> removed;
    std::vector<std::wstring> products;
    for (const std::wstring& package :
         {Package(), MachinePackage(), NextPackage(), MachineNextPackage(), RebuiltPackage(), RetimedPackage()}) {
      const std::wstring code = PackageProperty(package, L"ProductCode");
      // A rebuilt package shares its product code with the first, so each code is handled once. An
      // empty code means the package could not be read.
      if (code.empty() || std::find(products.begin(), products.end(), code) != products.end()) continue;
      products.push_back(code);
      if (!ProductInstalled(code)) continue;
      const long exitCode = RunProgram(L"msiexec.exe /x " + code + L" /qn", kMsiexecBoundMs).ExitCode;
      removed.push_back(L"product " + code + L" (msiexec /x: " + std::to_wstring(exitCode) + L")");
    }
    const std::pair<HKEY, std::wstring> roots[] = {{HKEY_CURRENT_USER, L"HKCU\\"}, {HKEY_LOCAL_MACHINE, L"HKLM\\"}};
    const std::pair<REGSAM, std::wstring> views[] = {{KEY_WOW64_64KEY, L""}, {KEY_WOW64_32KEY, L" (32-bit view)"}};
    std::vector<std::wstring> keys;
    for (const TRegistration& registration : Registrations()) keys.push_back(registration.Key);
    // Takes MessagingHost below it along. For the browsers only this host's own key is listed,
    // since their parent keys may hold settings of others.
    keys.push_back(L"Software\\Zerbaloc");
    for (const auto& [root, hive] : roots) {
      for (const auto& [view, label] : views) {
        for (const std::wstring& key : keys) {
          // HKCU\Software is the same in both views, so the second pass finds the key gone and
          // does not report it twice.
          if (KeyExists(root, key, view) && DeleteKeyTree(root, key, view)) removed.push_back(hive + key + label);
        }
      }
    }
    for (const std::wstring& folder : {DefaultInstallFolder(), MachineInstallFolder()}) {
      std::error_code error;
      if (!folder.empty() && DirectoryExists(folder) && std::filesystem::remove_all(folder, error) > 0)
        removed.push_back(folder);
    }
    if (removed.empty()) return;
    std::string text = "removed what an earlier test left behind:";
    for (const std::wstring& what : removed) text += "\n  " + WideToUtf8(what);
    std::fprintf(stderr, "%s\n", text.c_str());
  }
};

// The variable exists for its initializer, which registers the environment before main runs.
// GoogleTest takes ownership and deletes the object, so nothing here may.
[[maybe_unused]] ::testing::Environment* const kLeftovers = ::testing::AddGlobalTestEnvironment(new TLeftovers);

}  // namespace
