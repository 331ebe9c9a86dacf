// The shipped programs as built, read as Windows reads them: the loader's
// flags, the relocations that let it move the image, the protection of each
// section, the DLLs it will look for, and what of the build's debugging aids
// is left in the file.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "host/Probes.h"
#include "tests/image/PeImage.h"

namespace {

// What the package installs.
const wchar_t* const kShipped[] = {L"zbMessagingHost.exe", L"zbHostCheck.exe", L"Zerbaloc.exe"};

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string ReadFile(const std::wstring& path) {
  std::ifstream file(std::filesystem::path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST(Image, TheLoaderMayMoveItAndNeverRunsData) {
  struct TFlag {
    WORD Bit;
    const char* Name;
  };
  const TFlag flags[] = {
      {IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE, "DYNAMIC_BASE"},
      {IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA, "HIGH_ENTROPY_VA"},
      {IMAGE_DLLCHARACTERISTICS_NX_COMPAT, "NX_COMPAT"},
      {IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE, "TERMINAL_SERVER_AWARE"},
  };
  for (const wchar_t* program : kShipped) {
    SCOPED_TRACE(Narrow(program));
    const TPeImage image(HostDirectoryFile(program));
    ASSERT_TRUE(image.Valid());
    for (const TFlag& flag : flags) {
      EXPECT_TRUE(image.OptionalHeader().DllCharacteristics & flag.Bit) << flag.Name;
    }
    // Without relocations a randomised base cannot be used.
    EXPECT_FALSE(image.FileHeader().Characteristics & IMAGE_FILE_RELOCS_STRIPPED);
    EXPECT_GT(image.Directory(IMAGE_DIRECTORY_ENTRY_BASERELOC).Size, 0u);
    EXPECT_NE(image.Section(".reloc"), nullptr);
    for (const TPeImage::TSection& section : image.Sections()) {
      const DWORD c = section.Header->Characteristics;
      EXPECT_FALSE((c & IMAGE_SCN_MEM_WRITE) && (c & IMAGE_SCN_MEM_EXECUTE)) << section.Name << " is writable code";
    }
  }
}

// A DLL that is neither a Known DLL (the system maps those from its own
// folder, whatever the program's folder holds) nor an API set (resolved by
// the loader to a system DLL) is looked for beside the program first.
TEST(Image, ImportsOnlyKnownDllsAndApiSets) {
  // The KnownDLLs list of Windows 10 and 11; ntdll is always the system's.
  const char* const known[] = {
      "advapi32.dll", "clbcatq.dll",  "combase.dll", "comdlg32.dll", "coml2.dll",  "difxapi.dll", "gdi32.dll",
      "gdiplus.dll",  "imagehlp.dll", "imm32.dll",   "kernel32.dll", "msctf.dll",  "msvcrt.dll",  "normaliz.dll",
      "nsi.dll",      "ntdll.dll",    "ole32.dll",   "oleaut32.dll", "psapi.dll",  "rpcrt4.dll",  "sechost.dll",
      "setupapi.dll", "shcore.dll",   "shell32.dll", "shlwapi.dll",  "user32.dll", "wldap32.dll", "ws2_32.dll"};
  for (const wchar_t* program : kShipped) {
    SCOPED_TRACE(Narrow(program));
    const TPeImage image(HostDirectoryFile(program));
    ASSERT_TRUE(image.Valid());
    const std::vector<std::string> dlls = image.ImportedDlls();
    EXPECT_FALSE(dlls.empty());
    for (const std::string& dll : dlls) {
      const std::string name = Lower(dll);
      const bool isKnown = std::find(std::begin(known), std::end(known), name) != std::end(known);
      EXPECT_TRUE(isKnown || name.rfind("api-ms-win-", 0) == 0) << dll << " would be looked for beside the program";
    }
  }
}

// What is installed carries no debug information or symbols; the build keeps
// them in a file beside each program, which the program names with the
// checksum of its contents so a debugger can tell it is the right one.
TEST(Image, DebugInformationIsKeptBesideNotInside) {
  for (const wchar_t* program : kShipped) {
    SCOPED_TRACE(Narrow(program));
    const TPeImage image(HostDirectoryFile(program));
    ASSERT_TRUE(image.Valid());
    for (const TPeImage::TSection& section : image.Sections()) {
      EXPECT_NE(section.Name.rfind(".debug", 0), 0u) << section.Name;
      EXPECT_NE(section.Name.rfind(".zdebug", 0), 0u) << section.Name;
    }
    EXPECT_EQ(image.FileHeader().NumberOfSymbols, 0u) << "a symbol table";
    EXPECT_EQ(image.Directory(IMAGE_DIRECTORY_ENTRY_DEBUG).Size, 0u);

    const TPeImage::TSection* link = image.Section(".gnu_debuglink");
    ASSERT_NE(link, nullptr);
    const std::string bytes = image.SectionBytes(*link);
    const std::string name(bytes.c_str());
    EXPECT_EQ(name, Narrow(program) + ".debug");
    const size_t crcAt = (name.size() + 1 + 3) & ~size_t{3};
    ASSERT_GE(bytes.size(), crcAt + 4);
    uint32_t crc = 0;
    std::memcpy(&crc, bytes.data() + crcAt, 4);
    const std::wstring debugPath = HostDirectoryFile(std::wstring(program) + L".debug");
    EXPECT_EQ(crc, DebugLinkCrc(ReadFile(debugPath)));
    const TPeImage debug(debugPath);
    ASSERT_TRUE(debug.Valid());
    EXPECT_NE(debug.Section(".debug_info"), nullptr);
  }
}

// Functions with arrays or addresses of locals check a guard value on the
// way out and call the failure handler when it was overwritten: the calls
// are in the program's code. The symbols come from the debug file (the
// program has none) or, for a build that was not split, from the program.
TEST(Image, FunctionsCheckAStackGuard) {
  for (const wchar_t* program : kShipped) {
    SCOPED_TRACE(Narrow(program));
    const TPeImage image(HostDirectoryFile(program));
    ASSERT_TRUE(image.Valid());
    const TPeImage debug(HostDirectoryFile(std::wstring(program) + L".debug"));
    const TPeImage& symbols = debug.Valid() ? debug : image;
    EXPECT_TRUE(symbols.SymbolAddress("__stack_chk_guard").has_value());
    const auto fail = symbols.SymbolAddress("__stack_chk_fail");
    ASSERT_TRUE(fail.has_value());
    const TPeImage::TSection* text = image.Section(".text");
    ASSERT_NE(text, nullptr);
    const std::string code = image.SectionBytes(*text);
    size_t calls = 0;
    for (size_t i = 0; i + 5 <= code.size(); ++i) {
      if (static_cast<uint8_t>(code[i]) != 0xE8) continue;  // call rel32
      int32_t displacement = 0;
      std::memcpy(&displacement, code.data() + i + 1, 4);
      const int64_t target = int64_t{text->Header->VirtualAddress} + static_cast<int64_t>(i) + 5 + displacement;
      if (target == static_cast<int64_t>(*fail)) ++calls;
    }
    EXPECT_GE(calls, 10u) << "checked functions";
  }
}

// Where a program looks for libraries is settled before any code of it
// runs. The loader reads DependentLoadFlags from the load configuration
// (Windows 10 1607 and later; older systems ignore it) and resolves the
// program's imports, and what they import, in the system folder only; Wine
// need not honour it, so the test reads what Windows reads. Loads after the
// imports follow the process's default directories, which the program
// restricts in the first initialiser its runtime calls: before any
// constructor of a static object, one of which touches user32 (the main
// thread's message queue), and user32 then loads what it needs.
TEST(Image, LibrariesComeFromTheSystemFolderFromTheFirstLoad) {
  // The mingw-w64 headers still call DependentLoadFlags Reserved1.
  constexpr size_t kFlagsAt = offsetof(IMAGE_LOAD_CONFIG_DIRECTORY64, Reserved1);
  for (const wchar_t* program : kShipped) {
    SCOPED_TRACE(Narrow(program));
    const TPeImage image(HostDirectoryFile(program));
    ASSERT_TRUE(image.Valid());
    const IMAGE_DATA_DIRECTORY& directory = image.Directory(IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG);
    ASSERT_GE(directory.Size, kFlagsAt + sizeof(WORD)) << "no load configuration that reaches DependentLoadFlags";
    const uint8_t* config = image.At(directory.VirtualAddress, directory.Size);
    ASSERT_NE(config, nullptr) << "the load configuration is not in the file";
    DWORD size = 0;
    std::memcpy(&size, config, sizeof size);
    EXPECT_EQ(size, directory.Size) << "the structure's own size";
    WORD flags = 0;
    std::memcpy(&flags, config + kFlagsAt, sizeof flags);
    EXPECT_EQ(flags, LOAD_LIBRARY_SEARCH_SYSTEM32) << "DependentLoadFlags";

    // The runtime calls the pointers between __xi_a and __xi_z in turn,
    // skipping null ones, before its C++ initialisation.
    const TPeImage debug(HostDirectoryFile(std::wstring(program) + L".debug"));
    ASSERT_TRUE(debug.Valid());
    const auto first = debug.SymbolAddress("__xi_a");
    const auto last = debug.SymbolAddress("__xi_z");
    const auto ours = debug.SymbolAddress("zb_restrict_library_search_first");
    ASSERT_TRUE(first && last && ours);
    std::optional<uint32_t> firstCalled;
    for (uint32_t at = *first; at < *last && !firstCalled; at += sizeof(uint64_t)) {
      const uint8_t* entry = image.At(at, sizeof(uint64_t));
      ASSERT_NE(entry, nullptr);
      uint64_t target = 0;
      std::memcpy(&target, entry, sizeof target);
      if (target != 0) firstCalled = at;
    }
    EXPECT_EQ(firstCalled, ours) << "another initialiser runs before the search is restricted";
  }
}

}  // namespace
