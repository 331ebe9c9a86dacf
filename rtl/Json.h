#pragma once
// A small JSON object model: read from UTF-8 bytes, written back as compact
// ASCII text. Text inside the model is UTF-16. Numbers keep the exact text
// they were read with, object members keep their order and duplicates. A
// number beyond the range of a double (1e400, or some 310 digits) stops the
// reader like a syntax error; no browser writes one.
//
// Nothing here recurses over the tree: reading, destroying and writing all
// work with explicit stacks on the heap, so any nesting depth the input's
// size allows is read, written and freed without exhausting the machine
// stack.
//
// Everything that holds text of a message (strings, names, numbers, the
// containers, the values themselves, and the reader's working storage)
// overwrites its memory before freeing it: see TWipingAllocator.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/Exception.h"
#include "rtl/WipingAllocator.h"

enum class TJSONKind { Object, Array, String, Number, True, False, Null };

// Text inside the model: UTF-16 that is wiped when it is freed.
using TJSONText = TWipingU16String;

class TJSONValue : public TWipedOnDelete {
 public:
  TJSONValue(const TJSONValue&) = delete;
  TJSONValue& operator=(const TJSONValue&) = delete;
  virtual ~TJSONValue() = default;

  TJSONKind Kind() const noexcept { return FKind; }
  bool IsContainer() const noexcept { return FKind == TJSONKind::Object || FKind == TJSONKind::Array; }

  // Looks a member up by its exact (case-sensitive) name and returns the
  // first match; nothing when there is none or this is not an object.
  class TJSONFound FindValue(std::u16string_view name) const;

  // The value as text: a string's contents, a number's text, "true",
  // "false", or empty text for null. Objects and arrays have no text form
  // and raise EJSONException.
  TJSONText AsString() const;

  // The value as the container it is; EJSONException when it is another kind.
  const class TJSONObject& AsObject() const;
  const class TJSONArray& AsArray() const;

  // Compact serialisation. Strings are escaped per UTF-16 code unit so the
  // result is pure ASCII.
  TJSONText ToJSON() const;

 protected:
  explicit TJSONValue(TJSONKind kind) noexcept : FKind(kind) {}

 private:
  TJSONKind FKind;
};

using TJSONValuePtr = std::unique_ptr<TJSONValue>;

// What a look-up found: a member's value, or nothing. Reaching through it
// when nothing was found raises EJSONException naming the member, so a
// member that is missing from a document is an error with a message, never
// a read through a null pointer. Lookups chain: FindValue on nothing finds
// nothing.
class TJSONFound {
 public:
  TJSONFound(const TJSONValue* value, std::u16string_view name) : FValue(value), FName(name) {}

  explicit operator bool() const noexcept { return FValue != nullptr; }
  friend bool operator==(const TJSONFound& found, std::nullptr_t) noexcept { return found.FValue == nullptr; }
  // The value, or null: for code that tells the two apart itself.
  const TJSONValue* get() const noexcept { return FValue; }

  const TJSONValue& operator*() const { return Value(); }
  const TJSONValue* operator->() const { return &Value(); }
  const TJSONValue& Value() const;
  TJSONFound FindValue(std::u16string_view name) const;

 private:
  const TJSONValue* FValue;
  std::u16string FName;  // the path looked up, for the message
};

class TJSONString final : public TJSONValue {
 public:
  explicit TJSONString(TJSONText value) : TJSONValue(TJSONKind::String), FValue(std::move(value)) {}
  const TJSONText& Value() const noexcept { return FValue; }

 private:
  TJSONText FValue;
};

// A number as written: the reader hands over the source text untouched.
class TJSONNumber final : public TJSONValue {
 public:
  explicit TJSONNumber(TJSONText text) : TJSONValue(TJSONKind::Number), FText(std::move(text)) {}
  const TJSONText& Text() const noexcept { return FText; }

 private:
  TJSONText FText;
};

class TJSONTrue final : public TJSONValue {
 public:
  TJSONTrue() noexcept : TJSONValue(TJSONKind::True) {}
};

class TJSONFalse final : public TJSONValue {
 public:
  TJSONFalse() noexcept : TJSONValue(TJSONKind::False) {}
};

class TJSONNull final : public TJSONValue {
 public:
  TJSONNull() noexcept : TJSONValue(TJSONKind::Null) {}
};

// Shared by objects and arrays: owns the children and frees the whole
// subtree without recursion.
class TJSONContainer : public TJSONValue {
 protected:
  using TJSONValue::TJSONValue;
  // Moves every direct child that is a container into `out` and frees the
  // others, leaving this container empty.
  virtual void ReleaseChildren(TWipingVector<TJSONValuePtr>& out) = 0;
  // Called by each derived destructor: frees the subtree level by level,
  // so the depth of the tree never becomes depth of the call stack.
  void FreeChildren() noexcept;
};

class TJSONArray final : public TJSONContainer {
 public:
  TJSONArray() noexcept : TJSONContainer(TJSONKind::Array) {}
  ~TJSONArray() override;

  void Add(TJSONValuePtr value);
  size_t Count() const noexcept { return FItems.size(); }
  const TJSONValue& Items(size_t index) const { return *FItems.at(index); }

 protected:
  void ReleaseChildren(TWipingVector<TJSONValuePtr>& out) override;

 private:
  TWipingVector<TJSONValuePtr> FItems;
};

struct TJSONPair {
  TJSONText Name;
  TJSONValuePtr Value;
};

class TJSONObject final : public TJSONContainer {
 public:
  TJSONObject() noexcept : TJSONContainer(TJSONKind::Object) {}
  ~TJSONObject() override;

  // Appends a member; an existing member of the same name stays.
  void AddPair(std::u16string_view name, TJSONValuePtr value);
  void AddPair(std::u16string_view name, std::u16string_view value);
  void AddPair(TJSONPair pair);

  size_t Count() const noexcept { return FPairs.size(); }
  const TJSONPair& Pairs(size_t index) const { return FPairs.at(index); }

  // Reads a JSON object from data[offset, size) and appends its members to
  // this object. Never raises (apart from running out of memory).
  //  - a UTF-8 byte-order mark is skipped, then blanks; the text must then
  //    begin with "{", or nothing is read;
  //  - reading stops at the first syntax error; members completed before it
  //    stay, a member whose value was cut off is dropped whole;
  //  - anything after the closing "}" is ignored;
  //  - malformed UTF-8 inside strings becomes U+FFFD, one per ill-formed
  //    subsequence; every \uXXXX escape becomes that one UTF-16 code unit,
  //    so an escaped surrogate without its partner is kept as it is.
  // Returns the offset just past the closing "}", or -1 when reading stopped
  // at an error.
  int64_t Parse(const uint8_t* data, size_t size, size_t offset = 0);

 protected:
  void ReleaseChildren(TWipingVector<TJSONValuePtr>& out) override;

 private:
  TWipingVector<TJSONPair> FPairs;
};

// What reading data with TJSONObject::Parse and asking the object for the
// text of its first member named exactly `name` (FindValue, AsString) would
// give, without building the object: the text is read as Parse reads it,
// and reading stops as soon as that member is complete. True and the text
// when the value is a string, a number or a literal; false and empty text
// when reading ends, or stops at an error, before such a member is complete,
// and when its value is an object or an array.
bool FindMemberText(const uint8_t* data, size_t size, std::u16string_view name, TJSONText& text);
