#include "rtl/Json.h"

#include <rapidjson/encodings.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "rtl/Encoding.h"

// ---------------------------------------------------------------------------
// Reading
//
// RapidJSON copies raw string bytes untouched (so malformed UTF-8 survives to
// our own decoder, which replaces it) and resolves escapes through the target
// encoding's Encode. Our target encoding tags every escaped code point below
// U+0020 and every escaped surrogate with a NUL byte: raw control bytes are
// rejected by the reader, so a NUL in the reader's output can only come from
// an escape, and the tag carries the exact UTF-16 code unit the escape named.

namespace {

constexpr uint8_t kEscapeTag = 0;

struct TaggedUTF8 : rapidjson::UTF8<char> {
  template <typename OutputStream>
  static void Encode(OutputStream& os, unsigned codepoint) {
    const bool surrogate = codepoint >= 0xD800 && codepoint <= 0xDFFF;
    if (codepoint < 0x20 || surrogate) {
      os.Put(static_cast<char>(kEscapeTag));
      os.Put(static_cast<char>(codepoint >> 8));
      os.Put(static_cast<char>(codepoint & 0xFF));
    } else {
      rapidjson::UTF8<char>::Encode(os, codepoint);
    }
  }
  template <typename OutputStream>
  static void EncodeUnsafe(OutputStream& os, unsigned codepoint) {
    Encode(os, codepoint);
  }
};

}  // namespace

// Bytes from UTF-8 input to our tagged target are copied as they are, exactly
// as RapidJSON does for identical encodings.
template <>
struct rapidjson::Transcoder<rapidjson::UTF8<char>, TaggedUTF8> {
  template <typename InputStream, typename OutputStream>
  RAPIDJSON_FORCEINLINE static bool Transcode(InputStream& is, OutputStream& os) {
    os.Put(is.Take());
    return true;
  }
  template <typename InputStream, typename OutputStream>
  RAPIDJSON_FORCEINLINE static bool TranscodeUnsafe(InputStream& is, OutputStream& os) {
    os.Put(is.Take());
    return true;
  }
  template <typename InputStream, typename OutputStream>
  RAPIDJSON_FORCEINLINE static bool Validate(InputStream& is, OutputStream& os) {
    return rapidjson::UTF8<char>::Validate(is, os);
  }
};

namespace {

// Turns the reader's tagged UTF-8 into UTF-16. Returns false when an escape
// named a surrogate that is not part of a pair (the reader itself only
// refuses a lone high surrogate; a lone low one reaches us here).
bool DecodeTagged(const char* data, size_t size, std::u16string& out) {
  out.clear();
  out.reserve(size);
  size_t runStart = 0;
  for (size_t i = 0; i < size;) {
    if (static_cast<uint8_t>(data[i]) != kEscapeTag) {
      ++i;
      continue;
    }
    out += Utf8ToUtf16(std::string_view(data + runStart, i - runStart));
    if (i + 3 > size) return false;  // cannot happen: the tag is always complete
    const auto unit =
        static_cast<char16_t>((static_cast<uint8_t>(data[i + 1]) << 8) | static_cast<uint8_t>(data[i + 2]));
    if (unit >= 0xD800 && unit <= 0xDFFF) return false;  // pairs arrive combined, never as two units
    out.push_back(unit);
    i += 3;
    runStart = i;
  }
  out += Utf8ToUtf16(std::string_view(data + runStart, size - runStart));
  return true;
}

std::u16string AsciiToUtf16(const char* data, size_t size) { return std::u16string(data, data + size); }

// Builds the tree. A container is attached to its parent only when it is
// complete, so an error leaves behind exactly the members read in full.
class TTreeBuilder : public rapidjson::BaseReaderHandler<TaggedUTF8, TTreeBuilder> {
 public:
  explicit TTreeBuilder(TJSONObject& root) : FRoot(root) {}

  bool Null() { return AddValue(std::make_unique<TJSONNull>()); }
  bool Bool(bool b) {
    if (b) return AddValue(std::make_unique<TJSONTrue>());
    return AddValue(std::make_unique<TJSONFalse>());
  }
  bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
    return AddValue(std::make_unique<TJSONNumber>(AsciiToUtf16(str, length)));
  }
  bool String(const char* str, rapidjson::SizeType length, bool) {
    std::u16string text;
    if (!DecodeTagged(str, length, text)) return false;
    return AddValue(std::make_unique<TJSONString>(std::move(text)));
  }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    return DecodeTagged(str, length, FFrames.back().PendingName);
  }
  bool StartObject() {
    if (FFrames.empty()) {
      FFrames.push_back({nullptr, &FRoot, {}});
      return true;
    }
    return Open(std::make_unique<TJSONObject>());
  }
  bool StartArray() {
    if (FFrames.empty()) return false;  // the caller made sure the text starts with "{"
    return Open(std::make_unique<TJSONArray>());
  }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  // Only for the BaseReaderHandler's defaults, which never run with the
  // flags we read with.
  bool Default() { return false; }

 private:
  struct TFrame {
    TJSONValuePtr Owned;  // null for the root, which the caller owns
    TJSONValue* Container;
    std::u16string PendingName;
  };

  bool Open(TJSONValuePtr container) {
    if (static_cast<int>(FFrames.size()) >= TJSONObject::MaxDepth) return false;
    TJSONValue* raw = container.get();
    FFrames.push_back({std::move(container), raw, {}});
    return true;
  }

  bool Close() {
    TFrame done = std::move(FFrames.back());
    FFrames.pop_back();
    if (FFrames.empty()) return true;  // the root is complete
    return AddValue(std::move(done.Owned));
  }

  bool AddValue(TJSONValuePtr value) {
    TFrame& top = FFrames.back();
    if (top.Container->Kind() == TJSONKind::Object) {
      static_cast<TJSONObject*>(top.Container)->AddPair(std::move(top.PendingName), std::move(value));
      top.PendingName.clear();
    } else {
      static_cast<TJSONArray*>(top.Container)->Add(std::move(value));
    }
    return true;
  }

  TJSONObject& FRoot;
  // Open containers, outermost first. Unfinished ones are freed with the
  // builder; none of them is inside another, so that is flat.
  std::vector<TFrame> FFrames;
};

}  // namespace

int64_t TJSONObject::Parse(const uint8_t* data, size_t size, size_t offset) {
  if (data == nullptr || offset >= size) return -1;
  size_t pos = offset;
  if (size - pos >= 3 && data[pos] == 0xEF && data[pos + 1] == 0xBB && data[pos + 2] == 0xBF) pos += 3;
  while (pos < size && (data[pos] == ' ' || data[pos] == '\t' || data[pos] == '\n' || data[pos] == '\r')) ++pos;
  if (pos >= size || data[pos] != '{') return -1;

  rapidjson::MemoryStream stream(reinterpret_cast<const char*>(data + pos), size - pos);
  rapidjson::GenericReader<rapidjson::UTF8<char>, TaggedUTF8> reader;
  TTreeBuilder builder(*this);
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
  if (result.IsError()) return -1;
  return static_cast<int64_t>(pos + stream.Tell());
}

// ---------------------------------------------------------------------------
// Tree

void TJSONContainer::FreeChildren() noexcept {
  std::vector<TJSONValuePtr> pending;
  ReleaseChildren(pending);
  while (!pending.empty()) {
    TJSONValuePtr next = std::move(pending.back());
    pending.pop_back();
    // Emptied first, so its own destructor has nothing left to free.
    static_cast<TJSONContainer&>(*next).ReleaseChildren(pending);
  }
}

TJSONArray::~TJSONArray() { FreeChildren(); }

// A missing value is stored as null, so every slot of the tree holds a value.
static TJSONValuePtr OrNull(TJSONValuePtr value) {
  if (!value) return std::make_unique<TJSONNull>();
  return value;
}

void TJSONArray::Add(TJSONValuePtr value) { FItems.push_back(OrNull(std::move(value))); }

void TJSONArray::ReleaseChildren(std::vector<TJSONValuePtr>& out) {
  // Only containers can nest; everything else goes here, in place.
  for (auto& item : FItems)
    if (item->IsContainer()) out.push_back(std::move(item));
  FItems.clear();
}

TJSONObject::~TJSONObject() { FreeChildren(); }

void TJSONObject::AddPair(std::u16string name, TJSONValuePtr value) {
  FPairs.push_back({std::move(name), OrNull(std::move(value))});
}

void TJSONObject::AddPair(std::u16string name, std::u16string value) {
  AddPair(std::move(name), std::make_unique<TJSONString>(std::move(value)));
}

void TJSONObject::ReleaseChildren(std::vector<TJSONValuePtr>& out) {
  for (auto& pair : FPairs)
    if (pair.Value->IsContainer()) out.push_back(std::move(pair.Value));
  FPairs.clear();
}

const TJSONValue* TJSONValue::FindValue(std::u16string_view name) const {
  if (FKind != TJSONKind::Object) return nullptr;
  const auto& object = static_cast<const TJSONObject&>(*this);
  for (size_t i = 0; i < object.Count(); ++i) {
    const TJSONPair& pair = object.Pairs(i);
    if (pair.Name == name) return pair.Value.get();
  }
  return nullptr;
}

std::u16string TJSONValue::AsString() const {
  switch (FKind) {
    case TJSONKind::String:
      return static_cast<const TJSONString&>(*this).Value();
    case TJSONKind::Number:
      return static_cast<const TJSONNumber&>(*this).Text();
    case TJSONKind::True:
      return u"true";
    case TJSONKind::False:
      return u"false";
    case TJSONKind::Null:
      return {};
    case TJSONKind::Object:
    case TJSONKind::Array:
      break;
  }
  throw EJSONException("Conversion from a JSON object or array to a string is not supported");
}

// ---------------------------------------------------------------------------
// Writing

namespace {

void AppendHex4(std::u16string& out, char16_t unit) {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  out += u"\\u";
  out.push_back(kHex[(unit >> 12) & 0xF]);
  out.push_back(kHex[(unit >> 8) & 0xF]);
  out.push_back(kHex[(unit >> 4) & 0xF]);
  out.push_back(kHex[unit & 0xF]);
}

void AppendQuoted(std::u16string& out, const std::u16string& text) {
  out.push_back(u'"');
  for (const char16_t unit : text) {
    switch (unit) {
      case u'"':
        out += u"\\\"";
        break;
      case u'\\':
        out += u"\\\\";
        break;
      case u'/':
        out += u"\\/";
        break;
      case u'\b':
        out += u"\\b";
        break;
      case u'\t':
        out += u"\\t";
        break;
      case u'\n':
        out += u"\\n";
        break;
      case u'\f':
        out += u"\\f";
        break;
      case u'\r':
        out += u"\\r";
        break;
      default:
        if (unit < 32 || unit > 127) {
          AppendHex4(out, unit);
        } else {
          out.push_back(unit);
        }
    }
  }
  out.push_back(u'"');
}

}  // namespace

std::u16string TJSONValue::ToJSON() const {
  // One frame per open container: which child comes next.
  struct TFrame {
    const TJSONValue* Container;
    size_t Next;
  };
  std::u16string out;
  std::vector<TFrame> open;
  const TJSONValue* value = this;
  for (;;) {
    if (value != nullptr) {
      switch (value->Kind()) {
        case TJSONKind::String:
          AppendQuoted(out, static_cast<const TJSONString*>(value)->Value());
          break;
        case TJSONKind::Number:
          out += static_cast<const TJSONNumber*>(value)->Text();
          break;
        case TJSONKind::True:
          out += u"true";
          break;
        case TJSONKind::False:
          out += u"false";
          break;
        case TJSONKind::Null:
          out += u"null";
          break;
        case TJSONKind::Object:
          out.push_back(u'{');
          open.push_back({value, 0});
          break;
        case TJSONKind::Array:
          out.push_back(u'[');
          open.push_back({value, 0});
          break;
      }
      value = nullptr;
    }
    if (open.empty()) break;
    TFrame& top = open.back();
    if (top.Container->Kind() == TJSONKind::Object) {
      const auto& object = static_cast<const TJSONObject&>(*top.Container);
      if (top.Next == object.Count()) {
        out.push_back(u'}');
        open.pop_back();
        continue;
      }
      if (top.Next > 0) out.push_back(u',');
      const TJSONPair& pair = object.Pairs(top.Next++);
      AppendQuoted(out, pair.Name);
      out.push_back(u':');
      value = pair.Value.get();
    } else {
      const auto& array = static_cast<const TJSONArray&>(*top.Container);
      if (top.Next == array.Count()) {
        out.push_back(u']');
        open.pop_back();
        continue;
      }
      if (top.Next > 0) out.push_back(u',');
      value = &array.Items(top.Next++);
    }
  }
  return out;
}
