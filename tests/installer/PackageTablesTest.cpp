// The packages' own tables, read through msi.dll: the rules Windows
// Installer holds a package to (file versions, key paths in the profile,
// where an upgrade removes the old version, package codes), which Wine's
// msiexec does not enforce, so an installation under Wine cannot show them.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rtl/Encoding.h"
#include "tests/installer/Installer.h"

namespace {

struct TPackageUnderTest {
  const char* Name;
  std::wstring Path;
  TScope Scope;
  std::wstring Version;
  std::wstring Host;  // the zbMessagingHost.exe it was built from
};

std::vector<TPackageUnderTest> Packages() {
  return {
      {"per-user", Package(), TScope::User, kVersion, BuiltFile(L"zbMessagingHost.exe")},
      {"per-machine", MachinePackage(), TScope::Machine, kVersion, BuiltFile(L"zbMessagingHost.exe")},
      {"per-user, next version", NextPackage(), TScope::User, kNextVersion, NextHost()},
  };
}

// The file a package's File row was built from, by its name there.
std::wstring Source(const TPackageUnderTest& package, const std::wstring& fileName) {
  return fileName == L"zbMessagingHost.exe" ? package.Host : BuiltFile(fileName);
}

TRows Query(const TPackageUnderTest& package, const std::wstring& query) {
  auto rows = QueryPackage(package.Path, query);
  EXPECT_TRUE(rows.has_value()) << "the query failed: " << WideToUtf8(query);
  return rows ? std::move(*rows) : TRows();
}

std::set<std::wstring> Column(const TRows& rows, size_t column = 0) {
  std::set<std::wstring> values;
  for (const auto& row : rows) values.insert(row.at(column));
  return values;
}

// The File table may hold "short|long" names.
std::wstring LongName(const std::wstring& name) {
  const size_t bar = name.find(L'|');
  return bar == std::wstring::npos ? name : name.substr(bar + 1);
}

// An 8.3 name as the File table's Filename type allows it: up to eight
// characters, a dot and up to three, none of those no short name may hold.
bool IsShortName(const std::wstring& name) {
  const size_t dot = name.find(L'.');
  const std::wstring base = name.substr(0, dot);
  const std::wstring extension = dot == std::wstring::npos ? L"" : name.substr(dot + 1);
  const auto valid = [](const std::wstring& part) {
    return part.find_first_of(L" \\?|><:/*\"+,;=[].") == std::wstring::npos;
  };
  return !base.empty() && base.size() <= 8 && extension.size() <= 3 && valid(base) && valid(extension) &&
         (dot == std::wstring::npos || !extension.empty());
}

// What Windows Installer compares a program by: its version resource's file
// version (four numbers) and the languages it lists, comma-separated.
struct TVersionResource {
  std::wstring Version;
  std::wstring Languages;
};
std::optional<TVersionResource> ReadVersionResource(const std::wstring& path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  std::vector<uint8_t> block(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return std::nullopt;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &length) || length < sizeof(*info))
    return std::nullopt;
  TVersionResource resource;
  for (const DWORD part : {HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS), HIWORD(info->dwFileVersionLS),
                           LOWORD(info->dwFileVersionLS)}) {
    resource.Version += (resource.Version.empty() ? L"" : L".") + std::to_wstring(part);
  }
  DWORD* translations = nullptr;
  if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations), &length))
    return std::nullopt;
  for (UINT i = 0; i < length / sizeof(DWORD); ++i) {
    resource.Languages += (resource.Languages.empty() ? L"" : L",") + std::to_wstring(LOWORD(translations[i]));
  }
  return resource;
}

// The folders Windows Installer resolves into the user's profile.
const std::set<std::wstring> kProfileFolders = {
    L"LocalAppDataFolder", L"AppDataFolder", L"PersonalFolder",  L"DesktopFolder", L"StartMenuFolder",
    L"ProgramMenuFolder",  L"StartupFolder", L"FavoritesFolder", L"SendToFolder",  L"TemplateFolder",
    L"MyPicturesFolder",   L"NetHoodFolder", L"PrintHoodFolder", L"RecentFolder",
};
// %LOCALAPPDATA%\Programs: every per-user application's, never the package's to remove.
constexpr wchar_t kSharedProgramsFolder[] = L"UserProgramsFolder";

// Each directory of the package with its parent.
std::map<std::wstring, std::wstring> Parents(const TPackageUnderTest& package) {
  std::map<std::wstring, std::wstring> parents;
  for (const auto& row : Query(package, L"SELECT `Directory`, `Directory_Parent` FROM `Directory`"))
    parents[row[0]] = row[1];
  return parents;
}

bool InProfile(const std::map<std::wstring, std::wstring>& parents, std::wstring directory) {
  for (int depth = 0; depth < 64 && !directory.empty(); ++depth) {
    if (kProfileFolders.contains(directory)) return true;
    const auto parent = parents.find(directory);
    if (parent == parents.end()) return false;
    directory = parent->second;
  }
  return false;
}

constexpr int kRegistryKeyPath = 4;  // msidbComponentAttributesRegistryKeyPath
constexpr int kNoElevation = 8;      // word count: elevation is not needed
constexpr int kOnlyDetect = 2;       // Upgrade: find the product, do not remove it
constexpr int kMigrateFeatures = 1;  // Upgrade: carry the installed features over

struct TRule {
  const char* What;
  std::optional<TScope> Only;  // the packages it is about; all when empty
  std::function<void(const TPackageUnderTest&)> Check;
};

const TRule kRules[] = {
    {"each program has its version resource's version and language and no hash; other files keep a hash", std::nullopt,
     [](const TPackageUnderTest& package) {
       const std::set<std::wstring> hashed = Column(Query(package, L"SELECT `File_` FROM `MsiFileHash`"));
       int programs = 0;
       for (const auto& row : Query(package, L"SELECT `File`, `FileName`, `Version`, `Language` FROM `File`")) {
         const std::wstring name = LongName(row[1]);
         SCOPED_TRACE(WideToUtf8(name));
         if (name.ends_with(L".exe")) {
           ++programs;
           const auto resource = ReadVersionResource(Source(package, name));
           ASSERT_TRUE(resource.has_value()) << "no version resource";
           EXPECT_EQ(row[2], resource->Version);
           EXPECT_EQ(row[3], resource->Languages);
           EXPECT_FALSE(hashed.contains(row[0])) << "a hash makes it an unversioned file";
         } else {
           EXPECT_EQ(row[2], L"");
           EXPECT_TRUE(hashed.contains(row[0])) << "an unversioned file without a hash is always copied";
         }
       }
       EXPECT_EQ(programs, 3) << "the host, the check tool and the reference application";
     }},
    {"carries its version", std::nullopt,
     [](const TPackageUnderTest& package) {
       EXPECT_EQ(PackageProperty(package.Path, L"ProductVersion"), package.Version);
     }},
    {"has no custom actions", TScope::User,
     [](const TPackageUnderTest& package) {
       // A package may have no CustomAction table at all.
       const auto actions = QueryPackage(package.Path, L"SELECT `Action` FROM `CustomAction`");
       EXPECT_EQ(actions.value_or(TRows()), TRows());
     }},
    {"notes the folders it makes above INSTALLDIR and removes them, when empty, on an uninstall that is no upgrade",
     TScope::Machine,
     [](const TPackageUnderTest& package) {
       // Custom action types: a function of a DLL in the Binary table (1),
       // a property set from formatted text (51); deferred into the
       // installation script (0x400), run in the system context
       // (0x800), its result ignored (0x40).
       constexpr int kDeferredInSystemContextIgnored = 1 | 0x40 | 0x400 | 0x800;
       TRows actionRows = Query(package, L"SELECT `Action`, `Type`, `Source`, `Target` FROM `CustomAction`");
       std::sort(actionRows.begin(), actionRows.end());
       EXPECT_EQ(actionRows, (TRows{
                                 {L"RememberCreatedFolders", L"1", L"SetupActions", L"RememberCreatedFolders"},
                                 {L"RemoveCreatedFolders", std::to_wstring(kDeferredInSystemContextIgnored),
                                  L"SetupActions", L"RemoveCreatedFolders"},
                                 {L"SetRemoveCreatedFolders", L"51", L"RemoveCreatedFolders", L"[CREATEDFOLDERS]"},
                             }));
       EXPECT_EQ(Column(Query(package, L"SELECT `Name` FROM `Binary`")), std::set<std::wstring>{L"SetupActions"});
       // The DLL the package carries has the functions it names.
       const HMODULE actions = LoadLibraryExW(BuiltFile(L"zbSetupActions.dll").c_str(), nullptr, 0);
       ASSERT_NE(actions, nullptr);
       for (const char* function : {"RememberCreatedFolders", "RemoveCreatedFolders"}) {
         EXPECT_NE(GetProcAddress(actions, function), nullptr) << function;
       }
       FreeLibrary(actions);

       std::map<std::wstring, std::pair<int, std::wstring>> sequence;  // action -> number, condition
       for (const auto& row : Query(package, L"SELECT `Action`, `Sequence`, `Condition` FROM `InstallExecuteSequence`"))
         sequence[row[0]] = {row[1].empty() ? -1 : std::stoi(row[1]), row[2]};
       const auto at = [&sequence](const wchar_t* action) {
         EXPECT_TRUE(sequence.contains(action)) << WideToUtf8(action);
         return sequence[action].first;
       };
       // Once INSTALLDIR is resolved, and before the script is written: in
       // every session that keeps the product (a repair, a change of
       // features and an upgrade's new version write the record again).
       EXPECT_LT(at(L"CostFinalize"), at(L"RememberCreatedFolders"));
       EXPECT_LT(at(L"RememberCreatedFolders"), at(L"InstallValidate"));
       EXPECT_EQ(sequence[L"RememberCreatedFolders"].second, L"NOT (REMOVE~=\"ALL\")");
       // The removal's data set before the script, the removal itself at
       // its end, after the files and INSTALLDIR are gone; never when an
       // upgrade removes the old version, whose folders the new one
       // installs into.
       EXPECT_LT(at(L"SetRemoveCreatedFolders"), at(L"InstallInitialize"));
       EXPECT_LT(at(L"RemoveFiles"), at(L"RemoveCreatedFolders"));
       EXPECT_LT(at(L"RemoveCreatedFolders"), at(L"InstallFinalize"));
       for (const auto& [action, entry] : sequence) {
         EXPECT_FALSE(entry.first > at(L"RemoveCreatedFolders") && entry.first < at(L"InstallFinalize"))
             << WideToUtf8(action) << " comes after the removal";
       }
       for (const wchar_t* action : {L"SetRemoveCreatedFolders", L"RemoveCreatedFolders"}) {
         EXPECT_EQ(sequence[action].second, L"REMOVE~=\"ALL\" AND NOT UPGRADINGPRODUCTCODE") << WideToUtf8(action);
       }

       // The record: written by the installation folder's component, read
       // back from the same value in every session (64-bit view, raw).
       EXPECT_EQ(Query(package,
                       L"SELECT `Root`, `Key`, `Name`, `Value`, `Component_` FROM `Registry` WHERE `Name` = "
                       L"'CreatedFolders'"),
                 (TRows{{L"2", L"Software\\Zerbaloc\\MessagingHost", L"CreatedFolders", L"[CREATEDFOLDERS]",
                         L"InstallFolder"}}));
       constexpr int kRawIn64BitView = 2 | 16;
       EXPECT_EQ(Query(package,
                       L"SELECT `RegLocator`.`Root`, `RegLocator`.`Key`, `RegLocator`.`Name`, `RegLocator`.`Type` "
                       L"FROM `AppSearch`, `RegLocator` WHERE `AppSearch`.`Property` = 'CREATEDFOLDERS' AND "
                       L"`AppSearch`.`Signature_` = `RegLocator`.`Signature_`"),
                 (TRows{{L"2", L"Software\\Zerbaloc\\MessagingHost", L"CreatedFolders",
                         std::to_wstring(kRawIn64BitView)}}));
       // Not passed on from a user's command line in a managed
       // installation: nobody names folders for the package to remove.
       const std::wstring secure = L";" + PackageProperty(package.Path, L"SecureCustomProperties") + L";";
       EXPECT_EQ(secure.find(L";CREATEDFOLDERS;"), std::wstring::npos);
     }},
    {"installs for the current user without asking for elevation", TScope::User,
     [](const TPackageUnderTest& package) {
       EXPECT_EQ(PackageProperty(package.Path, L"ALLUSERS"), L"2");
       EXPECT_EQ(PackageProperty(package.Path, L"MSIINSTALLPERUSER"), L"1");
       EXPECT_NE(PackageWordCount(package.Path) & kNoElevation, 0) << "the package asks for elevation";
     }},
    {"installs for the machine and requires elevation", TScope::Machine,
     [](const TPackageUnderTest& package) {
       EXPECT_EQ(PackageProperty(package.Path, L"ALLUSERS"), L"1");
       EXPECT_EQ(PackageProperty(package.Path, L"MSIINSTALLPERUSER"), L"");
       EXPECT_EQ(PackageWordCount(package.Path) & kNoElevation, 0) << "the package says it needs no elevation";
     }},
    {"every component in the profile is keyed by a value under HKCU", TScope::User,
     [](const TPackageUnderTest& package) {
       const auto parents = Parents(package);
       std::map<std::wstring, std::wstring> roots;  // registry value -> root
       for (const auto& row : Query(package, L"SELECT `Registry`, `Root` FROM `Registry`")) roots[row[0]] = row[1];
       int inProfile = 0;
       for (const auto& row :
            Query(package, L"SELECT `Component`, `Directory_`, `Attributes`, `KeyPath` FROM `Component`")) {
         if (!InProfile(parents, row[1])) continue;
         SCOPED_TRACE(WideToUtf8(row[0]));
         ++inProfile;
         EXPECT_NE(std::stoi(row[2]) & kRegistryKeyPath, 0) << "keyed by a file";
         EXPECT_EQ(roots[row[3]], L"1") << "its key path is not a value under HKCU";
       }
       EXPECT_EQ(inProfile, 7);
     }},
    {"every folder it may make in the profile has a row that removes it on uninstall when empty", TScope::User,
     [](const TPackageUnderTest& package) {
       // ICE64: Windows Installer does not remove a folder of the profile
       // by itself. A row without a file name removes the folder only when
       // it is empty, which keeps the Programs folder other per-user
       // applications share.
       const auto parents = Parents(package);
       std::set<std::wstring> removed;
       for (const auto& row : Query(package, L"SELECT `FileName`, `DirProperty`, `InstallMode` FROM `RemoveFile`")) {
         if (row[0].empty() && (std::stoi(row[2]) & 2) != 0) removed.insert(row[1]);
       }
       int folders = 0;
       for (const auto& [directory, parent] : parents) {
         if (!InProfile(parents, directory) || kProfileFolders.contains(directory)) continue;
         SCOPED_TRACE(WideToUtf8(directory));
         ++folders;
         EXPECT_TRUE(removed.contains(directory)) << "no RemoveFile row without a file name";
       }
       EXPECT_TRUE(parents.contains(kSharedProgramsFolder));
       EXPECT_EQ(folders, 2) << "Programs and the installation folder";
     }},
    {"every file name is a valid short name or carries one", std::nullopt,
     [](const TPackageUnderTest& package) {
       std::map<std::wstring, std::wstring> folderOf;  // component -> folder
       for (const auto& row : Query(package, L"SELECT `Component`, `Directory_` FROM `Component`"))
         folderOf[row[0]] = row[1];
       std::map<std::wstring, std::set<std::wstring>> shortNames;  // folder -> short names, upper case
       int files = 0;
       for (const auto& row : Query(package, L"SELECT `FileName`, `Component_` FROM `File`")) {
         SCOPED_TRACE(WideToUtf8(row[0]));
         ++files;
         const size_t bar = row[0].find(L'|');
         const std::wstring shortName = bar == std::wstring::npos ? row[0] : row[0].substr(0, bar);
         EXPECT_TRUE(IsShortName(shortName)) << "not an 8.3 name: an installation with SHORTFILENAMES fails";
         if (bar != std::wstring::npos) {
           EXPECT_FALSE(IsShortName(row[0].substr(bar + 1))) << "a long name that is a short name needs no other";
         }
         std::wstring upper = shortName;
         for (wchar_t& c : upper) c = towupper(c);
         EXPECT_TRUE(shortNames[folderOf[row[1]]].insert(upper).second) << "a short name twice in one folder";
       }
       EXPECT_EQ(files, 6);
     }},
    {"nothing in the user's registry or profile, and its programs keyed by their files", TScope::Machine,
     [](const TPackageUnderTest& package) {
       EXPECT_EQ(Column(Query(package, L"SELECT `Root` FROM `Registry`")), std::set<std::wstring>{L"2"});
       EXPECT_EQ(Column(Query(package, L"SELECT `Root` FROM `RegLocator`")), std::set<std::wstring>{L"2"});
       const auto parents = Parents(package);
       for (const auto& [directory, parent] : parents) {
         EXPECT_FALSE(InProfile(parents, directory)) << WideToUtf8(directory);
       }
       std::map<std::wstring, std::set<std::wstring>> files;  // component -> its files
       for (const auto& row : Query(package, L"SELECT `File`, `Component_` FROM `File`")) files[row[1]].insert(row[0]);
       for (const auto& row : Query(package, L"SELECT `Component`, `Attributes`, `KeyPath` FROM `Component`")) {
         if (!files.contains(row[0])) continue;
         SCOPED_TRACE(WideToUtf8(row[0]));
         EXPECT_EQ(std::stoi(row[1]) & kRegistryKeyPath, 0);
         EXPECT_TRUE(files[row[0]].contains(row[2])) << "not keyed by a file of its own";
       }
       EXPECT_EQ(files.size(), 6u);
     }},
    {"the old version is removed inside the installation's transaction, right after it begins", std::nullopt,
     [](const TPackageUnderTest& package) {
       std::map<int, std::wstring> sequence;
       for (const auto& row : Query(package, L"SELECT `Action`, `Sequence` FROM `InstallExecuteSequence`")) {
         if (!row[1].empty()) sequence[std::stoi(row[1])] = row[0];
       }
       auto initialize = sequence.begin();
       while (initialize != sequence.end() && initialize->second != L"InstallInitialize") ++initialize;
       ASSERT_NE(initialize, sequence.end());
       // Before it, the removal is no part of the transaction, and a failed
       // installation leaves neither version; after any action that writes
       // the installation script, the components would have to follow the
       // component rules across versions.
       const auto next = std::next(initialize);
       ASSERT_NE(next, sequence.end());
       EXPECT_EQ(next->second, L"RemoveExistingProducts");
     }},
    {"an upgrade keeps the features that are installed", std::nullopt,
     [](const TPackageUnderTest& package) {
       const TRows upgrades = Query(package, L"SELECT `Attributes` FROM `Upgrade`");
       int removing = 0;
       for (const auto& row : upgrades) {
         const int attributes = std::stoi(row[0]);
         if (attributes & kOnlyDetect) continue;
         ++removing;
         EXPECT_NE(attributes & kMigrateFeatures, 0) << "feature states are not carried over";
       }
       EXPECT_EQ(removing, 1);
       // Where the installer does not carry them over (Wine's msiexec does
       // not), the reference application's own value brings the property
       // back that turns its feature on.
       EXPECT_EQ(Query(package,
                       L"SELECT `Level`, `Condition` FROM `Condition` WHERE `Feature_` = "
                       L"'ReferenceApplication'"),
                 (TRows{{L"1", L"INSTALLREFERENCEAPP=1"}}));
       const TRows search = Query(package,
                                  L"SELECT `RegLocator`.`Root`, `RegLocator`.`Key`, `RegLocator`.`Name` FROM "
                                  L"`AppSearch`, `RegLocator` WHERE `AppSearch`.`Property` = 'INSTALLREFERENCEAPP' "
                                  L"AND `AppSearch`.`Signature_` = `RegLocator`.`Signature_`");
       const TRows written = Query(package,
                                   L"SELECT `Root`, `Key`, `Name` FROM `Registry` WHERE `Component_` = "
                                   L"'ReferenceApplication' AND `Value` = '1'");
       EXPECT_EQ(search.size(), 1u);
       EXPECT_EQ(search, written);
     }},
};

TEST(PackageTables, EveryPackageKeepsTheRulesOfWindowsInstaller) {
  for (const TPackageUnderTest& package : Packages()) {
    SCOPED_TRACE(package.Name);
    for (const TRule& rule : kRules) {
      if (rule.Only && *rule.Only != package.Scope) continue;
      SCOPED_TRACE(rule.What);
      rule.Check(package);
    }
  }
}

TEST(PackageTables, ProductsUpgradeCodesAndPackageCodes) {
  const auto productCode = [](const std::wstring& package) { return PackageProperty(package, L"ProductCode"); };
  const auto upgradeCode = [](const std::wstring& package) { return PackageProperty(package, L"UpgradeCode"); };
  struct TCase {
    const char* What;
    std::wstring A, B;
    std::function<std::wstring(const std::wstring&)> Of;
    bool Equal;
  };
  const TCase cases[] = {
      // Windows Installer refuses a different package of an installed
      // product (1638); the same package is a repair.
      {"a rebuild from the same files is the same package", Package(), RebuiltPackage(), PackageCode, true},
      {"a rebuild is the same product", Package(), RebuiltPackage(), productCode, true},
      {"the same files copied with new time stamps are the same package", Package(), RetimedPackage(), PackageCode,
       true},
      {"the next version is another package", Package(), NextPackage(), PackageCode, false},
      {"the next version is another product", Package(), NextPackage(), productCode, false},
      {"the next version upgrades this one", Package(), NextPackage(), upgradeCode, true},
      {"the machine's package is another package", Package(), MachinePackage(), PackageCode, false},
      {"the machine's package is another product", Package(), MachinePackage(), productCode, false},
      {"the two packages never upgrade each other", Package(), MachinePackage(), upgradeCode, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const std::wstring a = c.Of(c.A);
    const std::wstring b = c.Of(c.B);
    EXPECT_EQ(a.size(), 38u) << WideToUtf8(a);
    EXPECT_EQ(b.size(), 38u) << WideToUtf8(b);
    EXPECT_EQ(a == b, c.Equal) << WideToUtf8(a) << " and " << WideToUtf8(b);
  }
}

}  // namespace
