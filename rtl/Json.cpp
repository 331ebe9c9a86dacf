#include "rtl/Json.h"

#include <rapidjson/reader.h>

#include <cstring>

#include "rtl/Encoding.h"
#include "rtl/SecureZero.h"

// ---------------------------------------------------------------------------
// Reading
//
// RapidJSON reads the structure, the numbers and the literals; strings are
// decoded by TSource instead. RapidJSON refuses an escaped surrogate that is
// not part of a pair, and browsers send those: JSON.stringify writes one for
// every unpaired surrogate of a JavaScript string, and JavaScript's own reader
// keeps each \uXXXX as that one UTF-16 code unit. Our values are UTF-16, so
// an escape here is just its code unit, paired or not, and a pair is two
// units that follow each other. No tag or stand-in passes through RapidJSON's
// string buffer, so no input can be mistaken for one.

namespace {

int HexDigit(uint8_t c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text RapidJSON reads: the bytes as they are, except that each string is
// decoded here when RapidJSON takes its opening quote and shown to RapidJSON
// as an empty string (the closing quote comes next). The handler then takes
// the decoded text. A string that cannot be decoded shows RapidJSON the end
// of the input, which it reports as a string without its closing quote.
class TSource {
 public:
  using Ch = char;

  TSource(const uint8_t* data, size_t size) noexcept : FData(data), FSize(size) {}

  Ch Peek() const noexcept {
    switch (FState) {
      case TState::Text:
        return FPos < FSize ? static_cast<Ch>(FData[FPos]) : '\0';
      case TState::ClosingQuote:
        return '"';
      case TState::Broken:
        break;
    }
    return '\0';
  }

  Ch Take() {
    const Ch c = Peek();
    if (FState == TState::ClosingQuote) {
      ++FPos;
      FState = TState::Text;
    } else if (FState == TState::Text && FPos < FSize) {
      ++FPos;
      // RapidJSON takes a quote outside a string only to begin one.
      if (c == '"') FState = DecodeString() ? TState::ClosingQuote : TState::Broken;
    }
    return c;
  }

  // Offset in the text: past the last byte taken.
  size_t Tell() const noexcept { return FPos; }

  // The string decoded last; the handler takes it once RapidJSON reports it.
  TJSONText TakeString() noexcept { return std::move(FString); }
  // Whether the strings that come next are decoded into text, or only
  // checked (a reader that is after one member needs no other text).
  void DecodeStrings(bool decode) noexcept { FDecode = decode; }

  // RapidJSON's stream concept; only in-place parsing writes, and we do not.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

 private:
  enum class TState { Text, ClosingQuote, Broken };

  // Decodes the string that begins at FPos (just past its opening quote) into
  // FString and leaves FPos at its closing quote. Raw bytes go through the
  // UTF-8 decoder, which turns malformed UTF-8 into U+FFFD, in runs between
  // the escapes. Returns false for an unknown or incomplete escape, a raw
  // control character, or a string the input ends in.
  bool DecodeString() {
    FString.clear();
    size_t run = FPos;
    auto flush = [&](size_t end) {
      if (FDecode && end > run)
        AppendUtf8AsUtf16(std::string_view(reinterpret_cast<const char*>(FData) + run, end - run), FString);
    };
    while (FPos < FSize) {
      const uint8_t c = FData[FPos];
      if (c == '"') {
        flush(FPos);
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++FPos;
        continue;
      }
      flush(FPos);
      if (FPos + 1 >= FSize) return false;
      char16_t unit = 0;
      switch (FData[FPos + 1]) {
        case '"':
          unit = u'"';
          break;
        case '\\':
          unit = u'\\';
          break;
        case '/':
          unit = u'/';
          break;
        case 'b':
          unit = u'\b';
          break;
        case 'f':
          unit = u'\f';
          break;
        case 'n':
          unit = u'\n';
          break;
        case 'r':
          unit = u'\r';
          break;
        case 't':
          unit = u'\t';
          break;
        case 'u': {
          if (FSize - FPos < 6) return false;
          unsigned code = 0;
          for (size_t i = 2; i < 6; ++i) {
            const int digit = HexDigit(FData[FPos + i]);
            if (digit < 0) return false;
            code = (code << 4) | static_cast<unsigned>(digit);
          }
          unit = static_cast<char16_t>(code);
          FPos += 4;
          break;
        }
        default:
          return false;
      }
      if (FDecode) FString.push_back(unit);
      FPos += 2;
      run = FPos;
    }
    return false;
  }

  const uint8_t* FData;
  size_t FSize;
  size_t FPos = 0;
  TState FState = TState::Text;
  bool FDecode = true;
  TJSONText FString;
};

// The handler holds a reference to the source and takes each decoded string
// from it: RapidJSON must read through that same object. It works on a copy
// of a stream whose traits allow it, and the copy would decode strings the
// handler never sees.
static_assert(rapidjson::StreamTraits<TSource>::copyOptimization == 0, "RapidJSON must not copy the source");

// RapidJSON's working stack holds the text of each number while it is read:
// the stack wipes its memory before it gives it back. Each block carries its
// size in front, as Free is told nothing else.
class TWipingStackAllocator {
 public:
  [[maybe_unused]] static constexpr bool kNeedFree = true;

  void* Malloc(size_t size) {
    if (size == 0) return nullptr;
    auto* block = static_cast<uint8_t*>(::operator new(kHeader + size));
    std::memcpy(block, &size, sizeof size);
    return block + kHeader;
  }
  void* Realloc(void* original, size_t originalSize, size_t newSize) {
    void* resized = Malloc(newSize);
    if (original != nullptr && resized != nullptr)
      std::memcpy(resized, original, originalSize < newSize ? originalSize : newSize);
    Free(original);
    return resized;
  }
  static void Free(void* p) noexcept {
    if (p == nullptr) return;
    auto* block = static_cast<uint8_t*>(p) - kHeader;
    size_t size;
    std::memcpy(&size, block, sizeof size);
    SecureZero(block, kHeader + size);
    ::operator delete(block);
  }

 private:
  static constexpr size_t kHeader = 16;  // keeps the blocks' alignment
};

TJSONText AsciiToUtf16(const char* data, size_t size) { return TJSONText(data, data + size); }

// Builds the tree. A container is attached to its parent only when it is
// complete, so an error leaves behind exactly the members read in full.
class TTreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<char>, TTreeBuilder> {
 public:
  TTreeBuilder(TJSONObject& root, TSource& source) : FRoot(root), FSource(source) {}

  bool Null() { return AddValue(std::make_unique<TJSONNull>()); }
  bool Bool(bool b) {
    if (b) return AddValue(std::make_unique<TJSONTrue>());
    return AddValue(std::make_unique<TJSONFalse>());
  }
  bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
    return AddValue(std::make_unique<TJSONNumber>(AsciiToUtf16(str, length)));
  }
  // RapidJSON saw an empty string; the text is the source's.
  bool String(const char*, rapidjson::SizeType, bool) {
    return AddValue(std::make_unique<TJSONString>(FSource.TakeString()));
  }
  bool Key(const char*, rapidjson::SizeType, bool) {
    FNames.push_back(FSource.TakeString());
    return true;
  }
  bool StartObject() {
    if (!FRootOpen) {
      FRootOpen = true;
      return true;
    }
    FOpen.push_back(std::make_unique<TJSONObject>());
    return true;
  }
  bool StartArray() {
    if (!FRootOpen) return false;  // the caller made sure the text starts with "{"
    FOpen.push_back(std::make_unique<TJSONArray>());
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  // Only for the BaseReaderHandler's defaults, which never run with the
  // flags we read with.
  bool Default() { return false; }

 private:
  bool Close() {
    if (FOpen.empty()) return true;  // the root is complete
    TJSONValuePtr done = std::move(FOpen.back());
    FOpen.pop_back();
    return AddValue(std::move(done));
  }

  bool AddValue(TJSONValuePtr value) {
    TJSONValue* top = FOpen.empty() ? &FRoot : FOpen.back().get();
    if (top->Kind() == TJSONKind::Object) {
      // Names pair with values last in, first out: a nested object's members
      // all come before the value of the name that opened it.
      static_cast<TJSONObject*>(top)->AddPair(TJSONPair{std::move(FNames.back()), std::move(value)});
      FNames.pop_back();
    } else {
      static_cast<TJSONArray*>(top)->Add(std::move(value));
    }
    return true;
  }

  TJSONObject& FRoot;
  TSource& FSource;
  bool FRootOpen = false;
  // The containers open inside the root, outermost first: one pointer per
  // level, so the nesting depth costs little beyond the containers
  // themselves. Unfinished ones are freed with the builder; none of them is
  // inside another yet, so that is flat.
  std::vector<TJSONValuePtr> FOpen;
  // Names read whose value is not complete yet, outermost first.
  TWipingVector<TJSONText> FNames;
};

// Reads like TTreeBuilder but keeps nothing: it only follows the nesting,
// decodes the names of the top-level members and the value of the one it is
// after, and stops as soon as that member is complete.
class TMemberFinder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<char>, TMemberFinder> {
 public:
  TMemberFinder(TSource& source, std::u16string_view name, TJSONText& text)
      : FSource(source), FName(name), FText(text) {}

  // Whether the member was found with a value that has text.
  bool Found() const noexcept { return FFound; }

  bool Null() { return Scalar(u""); }
  bool Bool(bool b) { return Scalar(b ? u"true" : u"false"); }
  bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
    if (!FInMember) return AfterValue();
    FText = AsciiToUtf16(str, length);
    return Done(true);
  }
  bool String(const char*, rapidjson::SizeType, bool) {
    if (!FInMember) return AfterValue();
    FText = FSource.TakeString();
    return Done(true);
  }
  bool Key(const char*, rapidjson::SizeType, bool) {
    if (FDepth != 1) return true;
    const TJSONText name = FSource.TakeString();
    FInMember = std::u16string_view(name) == FName;
    // Only the value of the member asked for is read as text.
    FSource.DecodeStrings(FInMember);
    return true;
  }
  bool StartObject() {
    if (FDepth == 0) {
      FDepth = 1;  // the root: its names come next
      return true;
    }
    return Open();
  }
  bool StartArray() { return Open(); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  bool Default() { return false; }

 private:
  bool Scalar(std::u16string_view text) {
    if (!FInMember) return AfterValue();
    FText.assign(text.begin(), text.end());
    return Done(true);
  }
  bool Open() {
    // An object or an array has no text: whether it completes or not, the
    // member asked for gives none.
    if (FInMember) return Done(false);
    ++FDepth;
    FSource.DecodeStrings(false);
    return true;
  }
  bool Close() {
    if (--FDepth == 0) return true;  // the root ended without the member
    return AfterValue();
  }
  // A value ended; back at the top level, a name comes next.
  bool AfterValue() {
    if (FDepth == 1) FSource.DecodeStrings(true);
    return true;
  }
  // Ends the reading.
  bool Done(bool found) {
    FFound = found;
    return false;
  }

  TSource& FSource;
  std::u16string_view FName;
  TJSONText& FText;
  int64_t FDepth = 0;
  bool FInMember = false;
  bool FFound = false;
};

// Skips what may come before the root object; the offset of its "{", or -1
// when the text does not begin with an object.
int64_t RootStart(const uint8_t* data, size_t size, size_t offset) {
  if (data == nullptr || offset >= size) return -1;
  size_t pos = offset;
  if (size - pos >= 3 && data[pos] == 0xEF && data[pos + 1] == 0xBB && data[pos + 2] == 0xBF) pos += 3;
  while (pos < size && (data[pos] == ' ' || data[pos] == '\t' || data[pos] == '\n' || data[pos] == '\r')) ++pos;
  if (pos >= size || data[pos] != '{') return -1;
  return static_cast<int64_t>(pos);
}

// The iterative reader keeps its nesting on the heap, so the depth of the
// text never becomes depth of the call stack; the message size is the only
// limit.
using TReader = rapidjson::GenericReader<rapidjson::UTF8<char>, rapidjson::UTF8<char>, TWipingStackAllocator>;
constexpr unsigned kReadFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag;

}  // namespace

int64_t TJSONObject::Parse(const uint8_t* data, size_t size, size_t offset) {
  const int64_t start = RootStart(data, size, offset);
  if (start < 0) return -1;
  const auto pos = static_cast<size_t>(start);
  TSource source(data + pos, size - pos);
  TReader reader;
  TTreeBuilder builder(*this, source);
  const rapidjson::ParseResult result = reader.Parse<kReadFlags>(source, builder);
  if (result.IsError()) return -1;
  return static_cast<int64_t>(pos + source.Tell());
}

bool FindMemberText(const uint8_t* data, size_t size, std::u16string_view name, TJSONText& text) {
  text.clear();
  const int64_t start = RootStart(data, size, 0);
  if (start < 0) return false;
  const auto pos = static_cast<size_t>(start);
  TSource source(data + pos, size - pos);
  TReader reader;
  TMemberFinder finder(source, name, text);
  reader.Parse<kReadFlags>(source, finder);
  if (!finder.Found()) text.clear();
  return finder.Found();
}

// ---------------------------------------------------------------------------
// Tree

void TJSONContainer::FreeChildren() noexcept {
  TWipingVector<TJSONValuePtr> pending;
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

void TJSONArray::ReleaseChildren(TWipingVector<TJSONValuePtr>& out) {
  // Only containers can nest; everything else goes here, in place.
  for (auto& item : FItems)
    if (item->IsContainer()) out.push_back(std::move(item));
  FItems.clear();
}

TJSONObject::~TJSONObject() { FreeChildren(); }

void TJSONObject::AddPair(TJSONPair pair) {
  pair.Value = OrNull(std::move(pair.Value));
  FPairs.push_back(std::move(pair));
}

void TJSONObject::AddPair(std::u16string_view name, TJSONValuePtr value) {
  AddPair(TJSONPair{TJSONText(name), std::move(value)});
}

void TJSONObject::AddPair(std::u16string_view name, std::u16string_view value) {
  AddPair(name, std::make_unique<TJSONString>(TJSONText(value)));
}

void TJSONObject::ReleaseChildren(TWipingVector<TJSONValuePtr>& out) {
  for (auto& pair : FPairs)
    if (pair.Value->IsContainer()) out.push_back(std::move(pair.Value));
  FPairs.clear();
}

TJSONFound TJSONValue::FindValue(std::u16string_view name) const {
  if (FKind == TJSONKind::Object) {
    const auto& object = static_cast<const TJSONObject&>(*this);
    for (size_t i = 0; i < object.Count(); ++i) {
      const TJSONPair& pair = object.Pairs(i);
      if (pair.Name == name) return {pair.Value.get(), name};
    }
  }
  return {nullptr, name};
}

const TJSONObject& TJSONValue::AsObject() const {
  if (FKind != TJSONKind::Object) throw EJSONException("a JSON value that is not an object was read as one");
  return static_cast<const TJSONObject&>(*this);
}

const TJSONArray& TJSONValue::AsArray() const {
  if (FKind != TJSONKind::Array) throw EJSONException("a JSON value that is not an array was read as one");
  return static_cast<const TJSONArray&>(*this);
}

const TJSONValue& TJSONFound::Value() const {
  if (FValue == nullptr) throw EJSONException("no JSON member \"" + Utf16ToUtf8(FName) + "\"");
  return *FValue;
}

TJSONFound TJSONFound::FindValue(std::u16string_view name) const {
  std::u16string path = FName + u"." + std::u16string(name);
  return {FValue != nullptr ? FValue->FindValue(name).get() : nullptr, path};
}

TJSONText TJSONValue::AsString() const {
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

void AppendHex4(TJSONText& out, char16_t unit) {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  out += u"\\u";
  out.push_back(kHex[(unit >> 12) & 0xF]);
  out.push_back(kHex[(unit >> 8) & 0xF]);
  out.push_back(kHex[(unit >> 4) & 0xF]);
  out.push_back(kHex[unit & 0xF]);
}

void AppendQuoted(TJSONText& out, const TJSONText& text) {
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

TJSONText TJSONValue::ToJSON() const {
  // One frame per open container: which child comes next.
  struct TFrame {
    const TJSONValue* Container;
    size_t Next;
  };
  TJSONText out;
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
