/*
 * Works out which way a browser would start a given host, then reads the environment, the file
 * system and the registry for what would stop that start. CheckLaunch settles the style first,
 * because it decides whether the command processor is examined at all; the host's compatibility
 * layers are examined in every case. The judging helpers append to one shared TLaunchCheck: faults
 * for what stops a start, notes for what does not. LaunchStyleText turns the finished result into
 * words.
 */
#include "tools/LaunchEnvironment.h"

#include <windows.h>

#include <cwctype>

#include "rtl/Handles.h"
#include "tools/BrowserPolicies.h"

namespace {

// Changes character by character, so the length and the offsets stay those of the input. Both
// sides of a comparison must have gone through it, or be upper-case literals.
std::wstring Upper(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

std::wstring FullPath(const std::wstring& path) {
  wchar_t full[MAX_PATH * 4];
  const DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(std::size(full)), full, nullptr);
  // On success the length excludes the terminator; a value of the buffer's size or more is the
  // room needed, with no usable text in the buffer. Then, as on failure, the path is returned as
  // it came.
  return length == 0 || length >= std::size(full) ? path : std::wstring(full, length);
}

// Each value under the key is named after a program's path and holds its layers. The program is
// made a full path before comparing; the stored names are only upper-cased. A key that cannot be
// opened counts as no layers.
std::wstring LayersIn(HKEY root, REGSAM view, const std::wstring& program) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, L"Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers", 0,
                    KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS)
    return {};
  const TUniqueRegKey key(opened);
  const std::wstring wanted = Upper(FullPath(program));
  for (DWORD index = 0;; ++index) {
    wchar_t name[MAX_PATH * 4];
    // RegEnumValueW overwrites both lengths with what it found, so they must be set anew for each
    // value.
    DWORD nameLength = static_cast<DWORD>(std::size(name));
    wchar_t data[1024] = {};
    // Registry strings need not end in a null. Holding back one character of the zeroed buffer
    // (2046 of 2048 bytes offered) keeps `data` terminated for the return below.
    DWORD size = sizeof(data) - sizeof(wchar_t);
    DWORD type = 0;
    const LSTATUS status =
        RegEnumValueW(opened, index, name, &nameLength, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) continue;
    if (Upper(std::wstring(name, nameLength)) == wanted) return data;
  }
  return {};
}

// Matches whole words only, and `layer` must be upper case and not empty. In "~ RUNASADMIN" the
// match starts at 2 after a space and ends at 12, the end of the text, so it counts; in
// "XRUNASADMIN" it does not.
bool HasLayer(const std::wstring& layers, std::wstring_view layer) {
  const std::wstring upper = Upper(layers);
  size_t at = 0;
  while ((at = upper.find(layer, at)) != std::wstring::npos) {
    const size_t end = at + layer.size();
    const bool startsWord = at == 0 || upper[at - 1] == L' ';
    const bool endsWord = end == upper.size() || upper[end] == L' ';
    if (startsWord && endsWord) return true;
    at = end;
  }
  return false;
}

// What a compatibility layer on `program` does to a start by a browser:
// RUNASADMIN makes CreateProcess ask for elevation (error 740), which a
// browser's start cannot give.
void JudgeLayers(const std::wstring& program, const std::wstring& what, const std::wstring& style,
                 TLaunchCheck& launch) {
  // `style` goes in front of faults only; a note reads the same whichever way the host is started.
  const std::wstring layers = CompatibilityLayers(program);
  if (layers.empty()) return;
  if (HasLayer(layers, L"RUNASADMIN")) {
    launch.Faults.push_back(style + what + L" " + program + L" has the compatibility layer RUNASADMIN (\"" + layers +
                            L"\"): Windows asks for elevation, which a browser's start cannot give (error 740)");
  } else {
    launch.Notes.push_back(what + L" " + program + L" has compatibility layers \"" + layers + L"\"");
  }
}

// The command processor's faults: Chromium reads COMSPEC and puts it at the
// head of the command line as it is, unquoted; cmd.exe itself honours the
// user's DisableCMD policy.
void JudgeCommandProcessor(TLaunchCheck& launch) {
  const std::wstring style = L"through the command processor: ";
  // With no buffer the call returns the size including the terminator, and the second call the
  // length without it: 28, then 27 for C:\Windows\System32\cmd.exe. The resize thus drops the
  // extra null.
  const DWORD length = GetEnvironmentVariableW(L"COMSPEC", nullptr, 0);
  if (length == 0) {
    launch.Faults.push_back(style + L"COMSPEC is not set, and the browser refuses to start a host without it");
    return;
  }
  std::wstring comspec(length, L'\0');
  comspec.resize(GetEnvironmentVariableW(L"COMSPEC", comspec.data(), length));
  // Stored before the tests below, so the report can show the value even when it turns out to be
  // faulty.
  launch.CommandProcessor = comspec;
  // CreateProcess takes the program from the front of the line: unquoted,
  // it ends at the first space.
  std::wstring program = comspec;
  // Takes what lies between the quotes: with the closing one at index 9, the 8 characters from
  // index 1. Without a closing quote, the rest of the text is taken.
  if (!program.empty() && program.front() == L'"') {
    program = program.substr(1, program.find(L'"', 1) == std::wstring::npos ? std::wstring::npos
                                                                              : program.find(L'"', 1) - 1);
  } else if (program.find(L' ') != std::wstring::npos) {
    launch.Notes.push_back(L"COMSPEC " + comspec +
                           L" holds a space and the browser does not quote it: Windows guesses where the program "
                           L"name ends");
  }
  const DWORD attributes = GetFileAttributesW(program.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    launch.Faults.push_back(style + L"COMSPEC names " + comspec + L", which is no program");
    return;
  }
  const size_t slash = program.find_last_of(L"\\/");
  if (Upper(program.substr(slash == std::wstring::npos ? 0 : slash + 1)) != L"CMD.EXE")
    launch.Notes.push_back(L"COMSPEC names " + comspec + L", not cmd.exe; the browser runs it with /d /s /c");

  DWORD disabled = 0;
  DWORD size = sizeof(disabled);
  // Only a DWORD of exactly 1 is a fault; a missing value, another type or another number passes.
  // There is no return after it, so the layers are still examined and both faults can be reported.
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Policies\\Microsoft\\Windows\\System", L"DisableCMD",
                   RRF_RT_REG_DWORD, nullptr, &disabled, &size) == ERROR_SUCCESS &&
      disabled == 1) {
    launch.Faults.push_back(style +
                            L"the policy HKCU\\Software\\Policies\\Microsoft\\Windows\\System DisableCMD = 1 turns "
                            L"the command processor off, scripts and /c included");
  }
  JudgeLayers(program, L"the command processor", style, launch);
}

// The length test must come first: for a shorter path the subtraction would wrap around and substr
// would throw.
bool IsExe(const std::wstring& path) { return path.size() >= 4 && Upper(path.substr(path.size() - 4)) == L".EXE"; }

}  // namespace

// The user's layers come first, then the machine's, joined by a space so that HasLayer still sees
// separate words. KEY_WOW64_64KEY makes a 32-bit build read the 64-bit view of the machine's key.
std::wstring CompatibilityLayers(const std::wstring& program) {
  std::wstring layers = LayersIn(HKEY_CURRENT_USER, 0, program);
  const std::wstring machine = LayersIn(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, program);
  if (!machine.empty()) layers += (layers.empty() ? L"" : L" ") + machine;
  return layers;
}

// The order of the tests matters: the policy is consulted only for an .exe host of a browser with
// a known policy key, since it cannot change the style of any other. A policy set to false gives
// CommandProcessor, whereas an absent one gives Either.
TLaunchCheck CheckLaunch(const TBrowserModel& browser, const std::wstring& host) {
  TLaunchCheck launch;
  if (browser.Family == TBrowserFamily::Firefox) {
    // Firefox's subprocess starts an .exe itself.
    launch.Style = TLaunchStyle::Direct;
    launch.StyleReason = L"Firefox starts an .exe host itself";
  } else if (!IsExe(host)) {
    launch.Style = TLaunchStyle::CommandProcessor;
    launch.StyleReason = L"a host that is not an .exe always goes through the command processor";
  } else if (browser.PolicyKey.empty()) {
    launch.Style = TLaunchStyle::Either;
    launch.StyleReason = L"no policy of this browser is known; its own rollout decides";
  } else if (const auto policy = ReadBooleanPolicy(browser.PolicyKey, L"NativeHostsExecutablesLaunchDirectly")) {
    launch.Style = policy->Value ? TLaunchStyle::Direct : TLaunchStyle::CommandProcessor;
    launch.StyleReason = L"the policy " + policy->Where + L" = " + (policy->Value ? L"1" : L"0");
  } else {
    launch.Style = TLaunchStyle::Either;
    launch.StyleReason =
        L"no NativeHostsExecutablesLaunchDirectly policy: the browser's rollout of starting .exe hosts directly "
        L"decides";
  }
  // Either includes the command processor, so its faults are recorded even though a direct start
  // might not meet them; their prefix says which style they belong to.
  if (launch.Style != TLaunchStyle::Direct) JudgeCommandProcessor(launch);
  const wchar_t* const style = launch.Style == TLaunchStyle::Either   ? L"in either style: "
                               : launch.Style == TLaunchStyle::Direct ? L"directly: "
                                                                       : L"through the command processor: ";
  JudgeLayers(host, L"the host", style, launch);
  return launch;
}

// Where COMSPEC was not set, the literal %COMSPEC% stands in for the path. Either leaves the
// switch and is worded by the last return.
std::wstring LaunchStyleText(const TLaunchCheck& launch) {
  switch (launch.Style) {
    case TLaunchStyle::CommandProcessor:
      return L"started through " + (launch.CommandProcessor.empty() ? L"%COMSPEC%" : launch.CommandProcessor) +
             L" (" + launch.StyleReason + L")";
    case TLaunchStyle::Direct:
      return L"started directly (" + launch.StyleReason + L")";
    case TLaunchStyle::Either:
      break;
  }
  return L"started through " + (launch.CommandProcessor.empty() ? L"%COMSPEC%" : launch.CommandProcessor) +
         L" or directly (" + launch.StyleReason + L")";
}
