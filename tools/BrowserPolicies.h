#pragma once
// An administrator's policies as Chromium's Windows policy loader reads them
// (policy_loader_win, registry_dict): the browser's key under
// Software\Policies of the machine, then of the user; a policy set in both
// is the machine's. Only the mandatory level: the native messaging
// policies cannot be recommended.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct TPolicySetting {
  std::wstring Where;  // as shown, e.g. HKLM\Software\Policies\Google\Chrome\NativeMessagingBlocklist
};

struct TBooleanPolicy : TPolicySetting {
  bool Value = false;
};

struct TListPolicy : TPolicySetting {
  std::vector<std::wstring> Entries;
};

// `policyKey` below Software\Policies, e.g. L"Google\\Chrome". Nothing when
// neither place sets the policy in a form the loader converts.
//
// A boolean: REG_DWORD (either byte order; non-zero is true) or a string
// holding a decimal integer.
std::optional<TBooleanPolicy> ReadBooleanPolicy(std::wstring_view policyKey, std::wstring_view name);
// A list of strings: a subkey of the policy's name whose values with
// numeric names are the entries (REG_SZ or REG_EXPAND_SZ, taken unexpanded;
// other types dropped), or one string value holding a JSON list. A subkey
// and a value of the same name: the subkey's entries count.
std::optional<TListPolicy> ReadListPolicy(std::wstring_view policyKey, std::wstring_view name);

// Where the policies live, from a hive root; for the tests.
std::wstring PolicyRegistryKey(std::wstring_view policyKey);
