#pragma once
// A Windows program file read the way the loader reads it: its headers, its
// section table, its import tables and its COFF symbols, straight from the
// bytes, with the structures of the platform's own headers.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class TPeImage {
 public:
  // Reads the whole file; Valid() tells whether it is a 64-bit PE image.
  explicit TPeImage(const std::wstring& path);
  bool Valid() const noexcept { return FNt != nullptr; }

  const IMAGE_FILE_HEADER& FileHeader() const { return FNt->FileHeader; }
  const IMAGE_OPTIONAL_HEADER64& OptionalHeader() const { return FNt->OptionalHeader; }
  const IMAGE_DATA_DIRECTORY& Directory(int index) const { return FNt->OptionalHeader.DataDirectory[index]; }

  struct TSection {
    std::string Name;  // long names resolved through the string table
    const IMAGE_SECTION_HEADER* Header;
  };
  const std::vector<TSection>& Sections() const { return FSections; }
  const TSection* Section(const std::string& name) const;
  // The raw bytes of a section as the file holds them.
  std::string SectionBytes(const TSection& section) const;

  // The DLLs named by the import table and by the delay-load table.
  std::vector<std::string> ImportedDlls() const;

  // The address (relative to the image base) of a defined COFF symbol.
  std::optional<uint32_t> SymbolAddress(const std::string& name) const;

  // The file's bytes that the loader maps at that address, when all of them
  // are in the file.
  const uint8_t* At(uint32_t rva, size_t size) const;

 private:
  std::string StringAt(uint32_t rva) const;
  std::string LongName(uint32_t offset) const;

  std::vector<uint8_t> FBytes;
  const IMAGE_NT_HEADERS64* FNt = nullptr;
  std::vector<TSection> FSections;
};

// The CRC-32 that a .gnu_debuglink section records of its debug file.
uint32_t DebugLinkCrc(const std::string& bytes);
