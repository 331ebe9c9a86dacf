/*
 * Converts text between UTF-8 and UTF-16 in both directions, and from UTF-16 to the ANSI code
 * page. Two templates do the UTF work and append to whatever the target already holds; the public
 * functions differ only in the string type they pass, so plain and wiping strings get the same
 * text. Malformed UTF input turns into U+FFFD and the conversion goes on, so callers get no error
 * to check.
 */
#include "rtl/Encoding.h"

#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

constexpr char16_t kReplacement = 0xFFFD;

template <class TOut>
void AppendUtf16(TOut& out, uint32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // Above U+FFFF the remaining 20 bits are split over two units: U+1F600 leaves 0xF600, which
    // gives 0xD83D and 0xDE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

template <class TOut>
void AppendUtf8(TOut& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

template <class TOut>
void DecodeUtf8(std::string_view utf8, TOut& out) {
  // Enough for the whole result: no byte yields more than one unit, and a four-byte sequence
  // yields two.
  out.reserve(out.size() + utf8.size());
  const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
  const size_t n = utf8.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t b = p[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int len;
    uint32_t cp;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they fall through to the
    // replacement below.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, cp = b & 0x0F;
      // A smaller second byte would encode a value below 0x800, which has a shorter form.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no encoded surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, cp = b & 0x07;
      // These two bounds keep the result within 0x10000 to 0x10FFFF, the range a surrogate pair
      // can express.
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    // k counts the bytes accepted so far. A byte that does not fit is left for the next round: E2
    // 82 41 stops at k = 2, gives one U+FFFD, and 41 is then read as "A".
    size_t k = 1;
    for (; k < static_cast<size_t>(len) && i + k < n; ++k) {
      const uint8_t c = p[i + k];
      const uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (c < min || c > max) break;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (k == static_cast<size_t>(len)) {
      AppendUtf16(out, cp);
    } else {
      out.push_back(kReplacement);
    }
    i += k;
  }
}

template <class TOut>
void EncodeUtf8(std::u16string_view utf16, TOut& out) {
  // Only a lower bound, exact for ASCII; a single unit can take three bytes, so the string may
  // still grow.
  out.reserve(out.size() + utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    uint32_t cp = utf16[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    AppendUtf8(out, cp);
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  DecodeUtf8(utf8, out);
  return out;
}

void AppendUtf8AsUtf16(std::string_view utf8, TWipingU16String& out) { DecodeUtf8(utf8, out); }

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  EncodeUtf8(utf16, out);
  return out;
}

void AppendUtf16AsUtf8(std::u16string_view utf16, TWipingString& out) { EncodeUtf8(utf16, out); }

#ifdef _WIN32

std::string Utf16ToAnsi(std::u16string_view utf16) {
  if (utf16.empty()) return {};
  const auto* src = reinterpret_cast<const wchar_t*>(utf16.data());
  const int len = static_cast<int>(utf16.size());
  // The first call only measures. The length is passed explicitly, so no terminator is counted or
  // written.
  const int need = WideCharToMultiByte(CP_ACP, 0, src, len, nullptr, 0, nullptr, nullptr);
  if (need <= 0) return {};
  std::string out(static_cast<size_t>(need), '\0');
  WideCharToMultiByte(CP_ACP, 0, src, len, out.data(), need, nullptr, nullptr);
  return out;
}

#else

std::string Utf16ToAnsi(std::u16string_view utf16) {
  // Code page 1252: Latin-1 with printable characters in 0x80..0x9F.
  static constexpr char16_t k80[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                       0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    const char16_t c = utf16[i];
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    char mapped = '?';
    // Zero marks a byte without a character and is skipped. U+20AC is found at k = 0 and becomes
    // 0x80.
    for (int k = 0; k < 32; ++k) {
      if (k80[k] != 0 && k80[k] == c) mapped = static_cast<char>(0x80 + k);
    }
    // A surrogate pair is one character and becomes one "?".
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) ++i;
    out.push_back(mapped);
  }
  return out;
}

#endif
