// The per-machine package's custom actions, built into its Binary table.
//
// An administrator may choose INSTALLDIR=C:\Apps\Vendor\Zerbaloc\ at the
// first installation; Windows Installer then creates C:\Apps\ and
// C:\Apps\Vendor\ as well, and removes only the folders of its Directory
// table again. These actions note which folders above INSTALLDIR did not
// exist before, and remove them on uninstall when they are left empty.
//
// The record is the property CREATEDFOLDERS: the folders' full paths, each
// ending in a backslash, separated by "|" (which no Windows path holds). The
// package keeps it in its own registry key (a Registry row writes
// [CREATEDFOLDERS]) and reads it back with AppSearch in every session.

#include <windows.h>

#include <msi.h>
#include <msiquery.h>

#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kSeparator = L'|';

// A text the session hands out by MsiGet...W(buffer, size), whatever its length.
template <typename TGet>
std::wstring SessionText(const TGet& get) {
  DWORD size = 0;
  wchar_t empty[1] = {};
  if (get(empty, &size) != ERROR_MORE_DATA) return {};
  std::wstring text(size + 1, L'\0');
  size = static_cast<DWORD>(text.size());
  if (get(text.data(), &size) != ERROR_SUCCESS) return {};
  text.resize(size);
  return text;
}

std::wstring Property(MSIHANDLE session, const wchar_t* name) {
  return SessionText([&](wchar_t* text, DWORD* size) { return MsiGetPropertyW(session, name, text, size); });
}

std::wstring TargetPath(MSIHANDLE session, const wchar_t* folder) {
  return SessionText([&](wchar_t* text, DWORD* size) { return MsiGetTargetPathW(session, folder, text, size); });
}

std::wstring WithBackslash(std::wstring path) {
  if (!path.empty() && path.back() != L'\\') path += L'\\';
  return path;
}

// A folder below a drive ("C:\x\") or a share ("\\server\share\x\"): never a
// root, never a relative path, never anything but what the record may hold.
bool IsFolderBelowRoot(const std::wstring& path) {
  if (path.size() < 2 || path.back() != L'\\' || path.find(L'/') != std::wstring::npos) return false;
  size_t rootEnd = 0;  // the length of the root, its backslash included
  if (path.size() > 3 && iswalpha(path[0]) && path[1] == L':' && path[2] == L'\\') {
    rootEnd = 3;
  } else if (path.starts_with(L"\\\\")) {
    const size_t server = path.find(L'\\', 2);
    const size_t share = server == std::wstring::npos ? server : path.find(L'\\', server + 1);
    if (server == 2 || share == std::wstring::npos || share == server + 1) return false;
    rootEnd = share + 1;
  } else {
    return false;
  }
  if (path.size() <= rootEnd) return false;
  // No empty, "." or ".." step: each one names a folder of its own.
  for (size_t begin = rootEnd; begin < path.size();) {
    const size_t end = path.find(L'\\', begin);
    const std::wstring step = path.substr(begin, end - begin);
    if (step.empty() || step == L"." || step == L"..") return false;
    begin = end + 1;
  }
  return true;
}

bool SameFolder(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

std::vector<std::wstring> Split(const std::wstring& record) {
  std::vector<std::wstring> folders;
  for (size_t begin = 0; begin <= record.size();) {
    size_t end = record.find(kSeparator, begin);
    if (end == std::wstring::npos) end = record.size();
    std::wstring folder = record.substr(begin, end - begin);
    if (IsFolderBelowRoot(folder)) folders.push_back(std::move(folder));
    begin = end + 1;
  }
  return folders;
}

// Deepest first (a folder's path is longer than its parent's), each once.
std::vector<std::wstring> DeepestFirst(std::vector<std::wstring> folders) {
  std::stable_sort(folders.begin(), folders.end(),
                   [](const std::wstring& a, const std::wstring& b) { return a.size() > b.size(); });
  std::vector<std::wstring> unique;
  for (std::wstring& folder : folders) {
    const auto same = [&folder](const std::wstring& other) { return SameFolder(folder, other); };
    if (std::none_of(unique.begin(), unique.end(), same)) unique.push_back(std::move(folder));
  }
  return unique;
}

std::wstring Join(const std::vector<std::wstring>& folders) {
  std::wstring record;
  for (const std::wstring& folder : folders) record += (record.empty() ? L"" : std::wstring(1, kSeparator)) + folder;
  return record;
}

// The folders above `folder` that do not exist, deepest first; the search
// stops at the first that exists, as everything above it does too.
std::vector<std::wstring> MissingAncestors(const std::wstring& folder) {
  std::vector<std::wstring> missing;
  std::wstring path = WithBackslash(folder);
  for (;;) {
    const size_t slash = path.find_last_of(L'\\', path.size() - 2);
    if (slash == std::wstring::npos) break;
    path.resize(slash + 1);
    if (!IsFolderBelowRoot(path)) break;
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) break;
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) break;  // unknown: not ours to claim
    missing.push_back(path);
  }
  return missing;
}

}  // namespace

// Immediate, after CostFinalize, in every session but an uninstall: the
// record read back by AppSearch, with the folders above the resolved
// INSTALLDIR that do not exist now (at the first installation, those this
// installation is about to create; later, none, unless they were deleted
// and are made again). The Registry row writes it before the installation
// script runs, so it is kept by a repair, a change of features and an
// upgrade, whose new version reads the old one's record before removing it.
extern "C" __declspec(dllexport) UINT __stdcall RememberCreatedFolders(MSIHANDLE session) {
  std::vector<std::wstring> folders = Split(Property(session, L"CREATEDFOLDERS"));
  const std::wstring installDir = TargetPath(session, L"INSTALLDIR");
  if (IsFolderBelowRoot(WithBackslash(installDir))) {
    for (std::wstring& folder : MissingAncestors(installDir)) folders.push_back(std::move(folder));
  }
  return MsiSetPropertyW(session, L"CREATEDFOLDERS", Join(DeepestFirst(folders)).c_str()) == ERROR_SUCCESS
             ? ERROR_SUCCESS
             : ERROR_INSTALL_FAILURE;
}

// Deferred, in the system context, at the end of the script of an uninstall
// that is no part of an upgrade (after RemoveFiles, when INSTALLDIR is gone);
// CustomActionData is the record.
// Each folder goes only when it is empty (RemoveDirectory removes nothing
// else), deepest first, so that its parent may be empty after it; a link put
// in a folder's place is left alone. Nothing here fails the uninstall.
extern "C" __declspec(dllexport) UINT __stdcall RemoveCreatedFolders(MSIHANDLE session) {
  for (const std::wstring& folder : DeepestFirst(Split(Property(session, L"CustomActionData")))) {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
      continue;
    RemoveDirectoryW(folder.c_str());
  }
  return ERROR_SUCCESS;
}
