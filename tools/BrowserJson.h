#pragma once
// JSON as each browser's own reader takes it. A manifest or policy text one
// browser accepts can be refused by another (comments, raw line breaks in
// strings, a byte order mark, bytes that are not UTF-8, escaped lone
// surrogates), so the check parses with the rules of the browser it judges
// for, not with a reader of its own taste.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct TJsonRules {
  // The whole text must be UTF-8 before parsing starts (Firefox's IOUtils
  // refuses a file that is not); otherwise only strings are checked, as
  // Chromium's reader does.
  bool WholeTextUtf8 = false;
  bool ByteOrderMark = false;        // a UTF-8 BOM before the value is skipped
  bool Comments = false;             // /* */ and // comments between tokens
  bool NewlinesInStrings = false;    // raw \r and \n inside strings
  bool XEscapes = false;             // \xNN in strings
  bool TrailingCommas = false;       // [1,2,] and {"a":1,}
  bool LoneSurrogates = true;        // \uD800 alone is a string's content
  bool FiniteNumbers = false;        // a number beyond a double is an error
  size_t MaxDepth = 0;               // 0: no limit
};

// Chromium's JSONFileValueDeserializer, which native messaging manifests are
// read with: its default options, JSON_PARSE_CHROMIUM_EXTENSIONS (comments,
// \r and \n in strings, \x escapes), a leading BOM, invalid UTF-8 and lone
// surrogates refused, numbers that fit a double, nesting up to 200.
TJsonRules ChromiumManifestJson();
// Chromium's policy loader reading a list or dictionary policy written as
// one string: JSON_ALLOW_TRAILING_COMMAS and nothing else.
TJsonRules ChromiumPolicyJson();
// Firefox: IOUtils.readJSON, that is the whole file checked as UTF-8 (a BOM
// is taken), then the JavaScript JSON.parse, which is RFC 8259 exactly.
TJsonRules FirefoxManifestJson();

enum class TJsonType { Null, Boolean, Number, String, Array, Object };

struct TJsonValue {
  TJsonType Type = TJsonType::Null;
  bool Boolean = false;
  double Number = 0;
  std::u16string String;
  std::vector<std::unique_ptr<TJsonValue>> Items;
  // Object members in the order written; a name written twice keeps its
  // last value, as both browsers do.
  std::vector<std::pair<std::u16string, std::unique_ptr<TJsonValue>>> Members;

  const TJsonValue* Member(std::u16string_view name) const;
};

struct TJsonResult {
  std::unique_ptr<TJsonValue> Value;  // null when the text is refused
  std::wstring Error;                 // why, with the byte offset
};

TJsonResult ParseJson(std::string_view text, const TJsonRules& rules);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing past U+10FFFF); the offset of the first bad byte otherwise.
bool IsUtf8(std::string_view bytes, size_t* badOffset = nullptr);
