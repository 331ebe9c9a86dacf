/*
 * Reads a 64-bit PE file whole into memory and answers questions about it from those bytes,
 * without the loader mapping it. The constructor checks the headers and builds the section table,
 * and the lookups then work from that table and from FNt. Addresses go in and out as RVAs, which
 * At turns into file positions through the section that holds them. FNt and the section headers
 * point into FBytes, so the buffer must stay unchanged while they are in use.
 */
#include "tests/image/PeImage.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

TPeImage::TPeImage(const std::wstring& path) {
  std::ifstream file(std::filesystem::path(path), std::ios::binary);
  FBytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (FBytes.size() < sizeof(IMAGE_DOS_HEADER)) return;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(FBytes.data());
  // The sign is tested before the cast, since a negative e_lfanew would become a huge size_t.
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew < 0 ||
      static_cast<size_t>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS64) > FBytes.size()) {
    return;
  }
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(FBytes.data() + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) return;
  const auto* first = reinterpret_cast<const uint8_t*>(IMAGE_FIRST_SECTION(nt));
  if (first + size_t{nt->FileHeader.NumberOfSections} * sizeof(IMAGE_SECTION_HEADER) > FBytes.data() + FBytes.size()) {
    return;
  }
  // Set only once the headers and the section table are known to lie within the file, and before
  // the loop, because LongName reads FNt.
  FNt = nt;
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
    const auto* header = reinterpret_cast<const IMAGE_SECTION_HEADER*>(first) + i;
    // A name of exactly eight characters has no terminating null, hence the bounded length.
    std::string name(reinterpret_cast<const char*>(header->Name),
                     strnlen(reinterpret_cast<const char*>(header->Name), 8));
    if (name.size() > 1 && name[0] == '/') name = LongName(static_cast<uint32_t>(std::stoul(name.substr(1))));
    FSections.push_back({name, header});
  }
}

std::string TPeImage::LongName(uint32_t offset) const {
  // The string table follows the symbol table; without it the name stays
  // in its "/offset" form.
  const IMAGE_FILE_HEADER& header = FNt->FileHeader;
  // Offsets count from the start of the string table, including its 4-byte size field. With the
  // symbols at 4096 and 10 of them at 18 bytes each, the table starts at 4276 and "/4" names the
  // text at 4280.
  const size_t table = size_t{header.PointerToSymbolTable} + size_t{header.NumberOfSymbols} * IMAGE_SIZEOF_SYMBOL;
  if (header.PointerToSymbolTable == 0 || table + offset >= FBytes.size()) return "/" + std::to_string(offset);
  const char* text = reinterpret_cast<const char*>(FBytes.data() + table + offset);
  return std::string(text, strnlen(text, FBytes.size() - table - offset));
}

const TPeImage::TSection* TPeImage::Section(const std::string& name) const {
  for (const TSection& section : FSections) {
    if (section.Name == name) return &section;
  }
  return nullptr;
}

// Returns the section's data as stored, file padding included; byte i belongs to RVA
// VirtualAddress + i. Empty if the data runs past the end of the file.
std::string TPeImage::SectionBytes(const TSection& section) const {
  const IMAGE_SECTION_HEADER& h = *section.Header;
  if (size_t{h.PointerToRawData} + h.SizeOfRawData > FBytes.size()) return {};
  return std::string(reinterpret_cast<const char*>(FBytes.data() + h.PointerToRawData), h.SizeOfRawData);
}

const uint8_t* TPeImage::At(uint32_t rva, size_t size) const {
  for (const TSection& section : FSections) {
    const IMAGE_SECTION_HEADER& h = *section.Header;
    // Bounded by the stored size, so an address in a section's zero-filled tail, which has no
    // bytes in the file, gives null. With VirtualAddress 0x2000 and raw data at 0x600, RVA 0x2010
    // is read at 0x610.
    if (rva >= h.VirtualAddress && rva - h.VirtualAddress + size <= h.SizeOfRawData) {
      const size_t offset = size_t{h.PointerToRawData} + (rva - h.VirtualAddress);
      return offset + size <= FBytes.size() ? FBytes.data() + offset : nullptr;
    }
  }
  return nullptr;
}

std::string TPeImage::StringAt(uint32_t rva) const {
  std::string text;
  // Each character is looked up anew, so an unterminated string ends with its section's data.
  for (const uint8_t* c = At(rva, 1); c != nullptr && *c != 0; c = At(++rva, 1)) text += static_cast<char>(*c);
  return text;
}

std::vector<std::string> TPeImage::ImportedDlls() const {
  std::vector<std::string> dlls;
  const IMAGE_DATA_DIRECTORY& imports = Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
  for (uint32_t rva = imports.VirtualAddress; imports.Size != 0; rva += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    const auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(At(rva, sizeof(IMAGE_IMPORT_DESCRIPTOR)));
    // A descriptor without a name ends the table, whatever size the directory gives.
    if (entry == nullptr || entry->Name == 0) break;
    dlls.push_back(StringAt(entry->Name));
  }
  const IMAGE_DATA_DIRECTORY& delayed = Directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT);
  for (uint32_t rva = delayed.VirtualAddress; delayed.Size != 0; rva += sizeof(IMAGE_DELAYLOAD_DESCRIPTOR)) {
    const auto* entry =
        reinterpret_cast<const IMAGE_DELAYLOAD_DESCRIPTOR*>(At(rva, sizeof(IMAGE_DELAYLOAD_DESCRIPTOR)));
    if (entry == nullptr || entry->DllNameRVA == 0) break;
    dlls.push_back(StringAt(entry->DllNameRVA));
  }
  return dlls;
}

std::optional<uint32_t> TPeImage::SymbolAddress(const std::string& name) const {
  const IMAGE_FILE_HEADER& header = FNt->FileHeader;
  const size_t table = header.PointerToSymbolTable;
  if (table == 0 || table + size_t{header.NumberOfSymbols} * IMAGE_SIZEOF_SYMBOL > FBytes.size()) return std::nullopt;
  for (DWORD i = 0; i < header.NumberOfSymbols; ++i) {
    IMAGE_SYMBOL symbol;
    // Symbol records are 18 bytes long and so often unaligned; each is copied out before use.
    std::memcpy(&symbol, FBytes.data() + table + size_t{i} * IMAGE_SIZEOF_SYMBOL, IMAGE_SIZEOF_SYMBOL);
    const std::string symbolName = symbol.N.Name.Short != 0
                                       ? std::string(reinterpret_cast<const char*>(symbol.N.ShortName),
                                                     strnlen(reinterpret_cast<const char*>(symbol.N.ShortName), 8))
                                       : LongName(symbol.N.Name.Long);
    // Section numbers start at 1 and follow the header order kept in FSections; zero and negative
    // ones mark undefined, absolute and debugging symbols, which have no address here.
    if (symbolName == name && symbol.SectionNumber > 0 &&
        symbol.SectionNumber <= static_cast<SHORT>(FSections.size())) {
      return FSections[symbol.SectionNumber - 1].Header->VirtualAddress + symbol.Value;
    }
    // Auxiliary records occupy symbol slots but hold no name: after a symbol at 5 with two of
    // them, the next one read is 8.
    i += symbol.NumberOfAuxSymbols;
  }
  return std::nullopt;
}

uint32_t DebugLinkCrc(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) {
    crc ^= static_cast<uint8_t>(c);
    // The subtraction gives all ones when the low bit is set and zero otherwise, so the polynomial
    // is applied only for a set bit.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}
