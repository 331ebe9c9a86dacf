#include "tools/Repair.h"

#include <windows.h>
#include <msi.h>

#include "host/Extensions.h"
#include "rtl/SystemLibrary.h"

namespace {

struct TPackage {
  const wchar_t* UpgradeCode;
  std::wstring_view Root;  // where its keys are, as the report shows them
  const wchar_t* Name;
};

const TPackage kPackages[] = {
    {L"" ZB_UPGRADE_CODE_USER, L"HKCU\\", L"the per-user package"},
    {L"" ZB_UPGRADE_CODE_MACHINE, L"HKLM\\", L"the machine's package"},
};

// The keys the packages write, below the root.
constexpr std::wstring_view kPackageKeys[] = {
    L"Software\\Google\\Chrome\\NativeMessagingHosts\\",
    L"Software\\Microsoft\\Edge\\NativeMessagingHosts\\",
    L"Software\\Chromium\\NativeMessagingHosts\\",
    L"Software\\Mozilla\\NativeMessagingHosts\\",
};

bool IsPackageKey(const std::wstring& key, std::wstring_view root) {
  for (const std::wstring_view below : kPackageKeys) {
    if (key == std::wstring(root) + std::wstring(below) + std::wstring(kNativeHostName)) return true;
  }
  return false;
}

// The installed product of a package, by its upgrade code. msi.dll is no
// Known DLL: it comes from the system folder at run time, never from beside
// the tool.
std::wstring InstalledProduct(const wchar_t* upgradeCode) {
  static const TSystemLibrary msi(L"msi.dll");
  static const auto enumRelatedProducts =
      msi.Function<decltype(&MsiEnumRelatedProductsW)>("MsiEnumRelatedProductsW");
  if (enumRelatedProducts == nullptr) return {};
  wchar_t product[39] = {};
  if (enumRelatedProducts(upgradeCode, 0, 0, product) != ERROR_SUCCESS) return {};
  return product;
}

}  // namespace

std::optional<TRepair> RepairFor(const std::vector<TBrowserCheck>& checks) {
  for (const TPackage& package : kPackages) {
    bool broken = false;
    for (const TBrowserCheck& check : checks) {
      broken = broken || (check.State == TBrowserState::Broken && IsPackageKey(check.Key, package.Root));
    }
    if (!broken) continue;
    const std::wstring product = InstalledProduct(package.UpgradeCode);
    if (product.empty()) continue;
    // REINSTALLMODE a: every file again (an edited manifest is not older
    // than the package's, so the usual "o" would keep it); m, u: the
    // machine's and the user's registry values; s: shortcuts. The same as
    // msiexec /famus, which Wine's msiexec does not carry out.
    return TRepair{L"msiexec /i " + product + L" REINSTALL=ALL REINSTALLMODE=amus", package.Name};
  }
  return std::nullopt;
}
