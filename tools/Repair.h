#pragma once
// When a registration the check finds broken is one of the keys a Zerbaloc
// package writes and that package is installed, the command that has
// Windows Installer write its keys and files again.

#include <optional>
#include <string>
#include <vector>

#include "tools/HostCheck.h"

struct TRepair {
  std::wstring Command;  // e.g. msiexec /i {product code} REINSTALL=ALL REINSTALLMODE=amus
  std::wstring Package;  // which package, as shown
};

std::optional<TRepair> RepairFor(const std::vector<TBrowserCheck>& checks);
