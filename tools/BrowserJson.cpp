/*
 * Parses JSON text into a tree of TJsonValue under a set of switches, so one parser can be as
 * strict or as lenient as the browser being judged for. Three functions fill in those switches,
 * and ParseJson hands them with the text to a recursive-descent parser that walks the bytes once
 * with a single shared position. The first failure is recorded with its byte offset, and a null
 * pointer then travels back up through the nested calls. Strings come out as UTF-16, decoded by
 * the same UTF-8 routine that IsUtf8 runs over whole texts.
 */
#include "tools/BrowserJson.h"

#include <cmath>
#include <cstdlib>
#include <cwchar>

TJsonRules ChromiumManifestJson() {
  TJsonRules rules;
  rules.ByteOrderMark = true;
  rules.Comments = true;
  rules.NewlinesInStrings = true;
  rules.XEscapes = true;
  rules.LoneSurrogates = false;
  rules.FiniteNumbers = true;
  // The outermost value has depth 0, so a value inside 200 containers is still taken and one
  // inside 201 is refused.
  rules.MaxDepth = 200;
  return rules;
}

TJsonRules ChromiumPolicyJson() {
  TJsonRules rules;
  rules.ByteOrderMark = true;
  rules.TrailingCommas = true;
  rules.LoneSurrogates = false;
  rules.FiniteNumbers = true;
  rules.MaxDepth = 200;
  return rules;
}

TJsonRules FirefoxManifestJson() {
  TJsonRules rules;
  rules.WholeTextUtf8 = true;
  // Firefox's own tests keep a manifest with a BOM working.
  rules.ByteOrderMark = true;
  return rules;
}

// Runs through all members without stopping at a match, so for {"a":1,"a":2} the later value wins.
// Gives null when the name is absent; the pointer stays owned by this object.
const TJsonValue* TJsonValue::Member(std::u16string_view name) const {
  const TJsonValue* found = nullptr;
  for (const auto& [memberName, value] : Members) {
    if (memberName == name) found = value.get();
  }
  return found;
}

namespace {

// The length of the UTF-8 sequence at `at`, 0 when it is not a well-formed one.
size_t Utf8SequenceLength(std::string_view bytes, size_t at, char32_t* decoded) {
  // char may be signed, and a byte such as 0xE2 would then compare as negative.
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  const uint8_t lead = byte(at);
  if (lead < 0x80) {
    *decoded = lead;
    return 1;
  }
  size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII; leads above
  // 0xF4 would pass U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (at + length > bytes.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  // Lead bytes alone do not settle this: E0 80 80 decodes to 0, below the minimum 0x800, and F4 90
  // 80 80 decodes to 0x110000.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *decoded = value;
  return length;
}

// Holds the position and the first error for one parse. Text and rules are only referred to, not
// copied, so both must outlive the parser.
class TParser {
 public:
  TParser(std::string_view text, const TJsonRules& rules) : FText(text), FRules(rules) {}

  TJsonResult Run() {
    TJsonResult result;
    size_t bad = 0;
    if (FRules.WholeTextUtf8 && !IsUtf8(FText, &bad)) {
      result.Error = L"not UTF-8 (byte " + std::to_wstring(bad) + L")";
      return result;
    }
    // Skipping by position keeps error offsets counted from the start of the text, mark included.
    // Without the rule the mark is refused as an unexpected character at byte 0.
    if (FRules.ByteOrderMark && FText.starts_with("\xEF\xBB\xBF")) FAt = 3;
    auto value = ParseValue(0);
    if (value && SkipSpace() && FAt != FText.size()) Fail(L"text after the value");
    // The error decides, not the value: trailing text or an unclosed comment after a complete
    // value leaves the value non-null.
    if (!FError.empty()) {
      result.Error = FError + L" at byte " + std::to_wstring(FErrorAt);
      return result;
    }
    result.Value = std::move(value);
    return result;
  }

 private:
  // Keeps only the first error, since that is where parsing went wrong. Returning null lets
  // callers fail and return in one statement.
  std::unique_ptr<TJsonValue> Fail(std::wstring what) {
    if (FError.empty()) {
      FError = std::move(what);
      FErrorAt = FAt;
    }
    return nullptr;
  }

  bool AtEnd() const { return FAt >= FText.size(); }
  // The '\0' at the end matches no JSON character, so callers can compare without a bounds check.
  // A real NUL byte looks the same, hence AtEnd where the difference matters.
  char Peek() const { return AtEnd() ? '\0' : FText[FAt]; }

  // Whitespace, and comments where the rules take them; false on a comment
  // that never ends.
  bool SkipSpace() {
    for (;;) {
      while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\r' || Peek() == '\n')) ++FAt;
      // A slash that opens no comment is left in place, and the caller then reports it as whatever
      // it did not expect there.
      if (!FRules.Comments || Peek() != '/' || FAt + 1 >= FText.size()) return true;
      if (FText[FAt + 1] == '/') {
        while (!AtEnd() && Peek() != '\n' && Peek() != '\r') ++FAt;
      } else if (FText[FAt + 1] == '*') {
        const size_t end = FText.find("*/", FAt + 2);
        if (end == std::string_view::npos) {
          Fail(L"a comment that does not end");
          return false;
        }
        FAt = end + 2;
      } else {
        return true;
      }
    }
  }

  std::unique_ptr<TJsonValue> ParseValue(size_t depth) {
    if (!SkipSpace()) return nullptr;
    if (FRules.MaxDepth != 0 && depth > FRules.MaxDepth) return Fail(L"nested too deep");
    if (AtEnd()) return Fail(L"no value");
    auto value = std::make_unique<TJsonValue>();
    const char c = Peek();
    if (c == '{') return ParseObject(std::move(value), depth);
    if (c == '[') return ParseArray(std::move(value), depth);
    if (c == '"') {
      value->Type = TJsonType::String;
      if (!ParseString(value->String)) return nullptr;
      return value;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(std::move(value));
    for (const auto& [word, type, truth] : {std::tuple{"true", TJsonType::Boolean, true},
                                            std::tuple{"false", TJsonType::Boolean, false},
                                            std::tuple{"null", TJsonType::Null, false}}) {
      // Only the prefix is compared. For "truex" the position moves to 4, and Run then refuses the
      // rest as text after the value.
      if (FText.substr(FAt).starts_with(word)) {
        FAt += std::char_traits<char>::length(word);
        value->Type = type;
        value->Boolean = truth;
        return value;
      }
    }
    return Fail(L"an unexpected character");
  }

  std::unique_ptr<TJsonValue> ParseObject(std::unique_ptr<TJsonValue> value, size_t depth) {
    value->Type = TJsonType::Object;
    ++FAt;
    if (!SkipSpace()) return nullptr;
    if (Peek() == '}') {
      ++FAt;
      return value;
    }
    for (;;) {
      if (!SkipSpace()) return nullptr;
      if (Peek() != '"') return Fail(L"a member name that is not a string");
      std::u16string name;
      if (!ParseString(name)) return nullptr;
      if (!SkipSpace()) return nullptr;
      if (Peek() != ':') return Fail(L"no ':' after a member name");
      ++FAt;
      auto member = ParseValue(depth + 1);
      if (!member) return nullptr;
      // Repeated names are all stored; Member chooses among them.
      value->Members.emplace_back(std::move(name), std::move(member));
      if (!SkipSpace()) return nullptr;
      if (Peek() == ',') {
        ++FAt;
        if (!SkipSpace()) return nullptr;
        // Looked at before the loop goes round, because the next pass demands a quote. With
        // {"a":1,} the error points at the brace, byte 7.
        if (Peek() == '}') {
          if (!FRules.TrailingCommas) return Fail(L"a comma before '}'");
          ++FAt;
          return value;
        }
        continue;
      }
      if (Peek() == '}') {
        ++FAt;
        return value;
      }
      return Fail(L"neither ',' nor '}' after a member");
    }
  }

  std::unique_ptr<TJsonValue> ParseArray(std::unique_ptr<TJsonValue> value, size_t depth) {
    value->Type = TJsonType::Array;
    ++FAt;
    if (!SkipSpace()) return nullptr;
    if (Peek() == ']') {
      ++FAt;
      return value;
    }
    for (;;) {
      // An item sits one level deeper than its array, which is what the depth limit counts. A
      // comma with no item before it fails in this call.
      auto item = ParseValue(depth + 1);
      if (!item) return nullptr;
      value->Items.push_back(std::move(item));
      if (!SkipSpace()) return nullptr;
      if (Peek() == ',') {
        ++FAt;
        if (!SkipSpace()) return nullptr;
        if (Peek() == ']') {
          if (!FRules.TrailingCommas) return Fail(L"a comma before ']'");
          ++FAt;
          return value;
        }
        continue;
      }
      if (Peek() == ']') {
        ++FAt;
        return value;
      }
      return Fail(L"neither ',' nor ']' after an item");
    }
  }

  std::unique_ptr<TJsonValue> ParseNumber(std::unique_ptr<TJsonValue> value) {
    const size_t start = FAt;
    const auto digits = [this] {
      const size_t from = FAt;
      while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++FAt;
      return FAt - from;
    };
    if (Peek() == '-') ++FAt;
    // A leading zero stands alone: "01" ends the number after the 0, and the caller then refuses
    // the 1.
    if (Peek() == '0') {
      ++FAt;
    } else if (digits() == 0) {
      return Fail(L"a number without digits");
    }
    if (Peek() == '.') {
      ++FAt;
      if (digits() == 0) return Fail(L"a number without digits after '.'");
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++FAt;
      if (Peek() == '+' || Peek() == '-') ++FAt;
      if (digits() == 0) return Fail(L"a number without digits in its exponent");
    }
    value->Type = TJsonType::Number;
    // strtod needs a terminated string, which a view does not promise, so the slice is copied. Its
    // form is already checked, so forms strtod knows beyond JSON, such as hex or "inf", cannot get
    // here.
    value->Number = std::strtod(std::string(FText.substr(start, FAt - start)).c_str(), nullptr);
    // 1e999 becomes infinity and is refused here; a number too small, such as 1e-999, is finite
    // and passes.
    if (FRules.FiniteNumbers && !std::isfinite(value->Number)) return Fail(L"a number too large for a double");
    return value;
  }

  // Reads exactly `count` digits, most significant first: "1F" gives 1 * 16 + 15 = 31. On failure
  // the position stays at the offending character, so the caller must report or rewind.
  bool Hex(size_t count, uint32_t& out) {
    out = 0;
    for (size_t i = 0; i < count; ++i) {
      if (AtEnd()) return false;
      const char c = Peek();
      uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      out = out * 16 + digit;
      ++FAt;
    }
    return true;
  }

  // Expects the position on the opening quote and leaves it behind the closing one. Decoded text
  // is appended to `out`, which may hold a partial string when this returns false.
  bool ParseString(std::u16string& out) {
    ++FAt;
    for (;;) {
      if (AtEnd()) {
        Fail(L"a string that does not end");
        return false;
      }
      const char c = Peek();
      if (c == '"') {
        ++FAt;
        return true;
      }
      if (c == '\\') {
        ++FAt;
        const char escape = Peek();
        // After a backslash that ends the text this moves one past the end; the '\0' from Peek
        // falls to the default case, which fails before anything is read there.
        ++FAt;
        switch (escape) {
          case '"': out += u'"'; break;
          case '\\': out += u'\\'; break;
          case '/': out += u'/'; break;
          case 'b': out += u'\b'; break;
          case 'f': out += u'\f'; break;
          case 'n': out += u'\n'; break;
          case 'r': out += u'\r'; break;
          case 't': out += u'\t'; break;
          case 'x': {
            uint32_t code = 0;
            // The rule is tested first, so no digits are consumed when it is off. Two digits name
            // a code unit up to 0xFF, not a UTF-8 byte.
            if (!FRules.XEscapes || !Hex(2, code)) {
              Fail(L"an escape \\x the reader does not take");
              return false;
            }
            out += static_cast<char16_t>(code);
            break;
          }
          case 'u': {
            uint32_t code = 0;
            if (!Hex(4, code)) {
              Fail(L"a \\u escape without four hex digits");
              return false;
            }
            if (code >= 0xD800 && code <= 0xDBFF && FText.substr(FAt).starts_with("\\u")) {
              const size_t mark = FAt;
              FAt += 2;
              uint32_t low = 0;
              if (Hex(4, low) && low >= 0xDC00 && low <= 0xDFFF) {
                out += static_cast<char16_t>(code);
                out += static_cast<char16_t>(low);
                break;
              }
              FAt = mark;
            }
            if (code >= 0xD800 && code <= 0xDFFF && !FRules.LoneSurrogates) {
              Fail(L"an escaped lone surrogate");
              return false;
            }
            out += static_cast<char16_t>(code);
            break;
          }
          default:
            Fail(L"an unknown escape");
            return false;
        }
        continue;
      }
      const auto byte = static_cast<uint8_t>(c);
      if (byte < 0x20) {
        if (!(FRules.NewlinesInStrings && (c == '\r' || c == '\n'))) {
          Fail(L"a control character inside a string");
          return false;
        }
        // Line breaks are kept as written, so \r\n stays two characters.
        out += static_cast<char16_t>(c);
        ++FAt;
        continue;
      }
      char32_t decoded = 0;
      const size_t length = Utf8SequenceLength(FText, FAt, &decoded);
      if (length == 0) {
        Fail(L"a byte that is not UTF-8 inside a string");
        return false;
      }
      FAt += length;
      if (decoded >= 0x10000) {
        // Split into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D give 0xD83D
        // and lower ten bits 0x200 give 0xDE00.
        decoded -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (decoded >> 10));
        out += static_cast<char16_t>(0xDC00 + (decoded & 0x3FF));
      } else {
        out += static_cast<char16_t>(decoded);
      }
    }
  }

  std::string_view FText;
  const TJsonRules& FRules;
  size_t FAt = 0;
  std::wstring FError;
  // Means something only while FError is not empty.
  size_t FErrorAt = 0;
};

}  // namespace

TJsonResult ParseJson(std::string_view text, const TJsonRules& rules) { return TParser(text, rules).Run(); }

// Steps from sequence to sequence, so the offset is where the bad sequence begins: for 61 E2 28 it
// is 1, not 2. It is written only on failure; an empty text passes.
bool IsUtf8(std::string_view bytes, size_t* badOffset) {
  for (size_t at = 0; at < bytes.size();) {
    char32_t decoded = 0;
    const size_t length = Utf8SequenceLength(bytes, at, &decoded);
    if (length == 0) {
      if (badOffset != nullptr) *badOffset = at;
      return false;
    }
    at += length;
  }
  return true;
}
