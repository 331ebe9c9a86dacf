/*
 * Pins down a JSON reader and writer, and a separate look-up of one member straight from the text.
 * Most tests pass bytes to TJSONObject::Parse, which returns the position after the closing brace
 * or a negative number, and judge the tree by what ToJSON writes. Broken input does not empty the
 * object: members completed before the fault remain, and many expectations rest on that. Further
 * tests cover look-ups that raise EJSONException, nesting far too deep for recursion, and
 * FindMemberText, which has to give the same answer as parsing the whole object.
 */
#include "rtl/Json.h"

#include <gtest/gtest.h>

#include <functional>

#include <span>
#include <string>

namespace {

// Narrows the writer's output for comparison with plain literals. The writer escapes everything
// from 128 up, so nothing is lost; a larger code unit is reported as a failure but does not stop
// the loop.
std::string Ascii(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    EXPECT_LT(c, 128) << "non-ASCII output";
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// The outcome of one parse: the position after the object, or a negative number if its closing
// brace was not reached, and the tree written back as text.
struct TParsed {
  int64_t result;
  std::string json;
};

// Writes the object back even when Parse reports failure, because that is how the tests see which
// members survived.
TParsed ParseText(const std::string& text) {
  TJSONObject object;
  const int64_t result = object.Parse(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return {result, Ascii(object.ToJSON())};
}

// One row for CheckReads. The json column is also fed back to the reader, so it must be a complete
// object in exactly the form the writer produces, even where the input is broken.
struct TReadCase {
  const char* what;
  std::string input;
  std::string json;  // the object's serialisation after reading
  bool complete;     // whether reading reached the closing brace
};

void CheckReads(std::span<const TReadCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TParsed parsed = ParseText(c.input);
    EXPECT_EQ(parsed.json, c.json);
    // Only the sign matters here, since blanks, a byte-order mark or trailing text make the
    // position differ from the length of the output.
    EXPECT_EQ(parsed.result >= 0, c.complete);
    // What the writer made reads back whole into the same tree.
    const TParsed again = ParseText(parsed.json);
    // The written text has nothing before or after the object, so the whole of it must be
    // consumed. For example, the broken {"a":1,} is written as {"a":1}, and its second reading
    // must return 7.
    EXPECT_EQ(again.result, static_cast<int64_t>(parsed.json.size()));
    EXPECT_EQ(again.json, parsed.json);
  }
}

TEST(Json, ReadsAndWritesCompactly) {
  // A string counts as complete only with its closing quote, while a number is complete where the
  // input ends: "id":"12 is dropped but "id":12 is kept. In "b":01 the reader takes 0 as the value
  // and then fails on the 1, so b stays as 0 and c is never reached. 1e400 is well-formed but
  // exceeds a double's largest value, about 1.8e308. The row with a raw NUL passes its length, 17,
  // because a std::string built from the bare literal would end at the NUL.
  const TReadCase cases[] = {
      {"one member", R"({"cmd":"getVersion"})", R"({"cmd":"getVersion"})", true},
      {"blanks dropped", " \t\r\n{ \"a\" : 1 , \"b\" : [ 1 , { } , [ ] ] , \"c\" : { \"d\" : null } } ",
       R"({"a":1,"b":[1,{},[]],"c":{"d":null}})", true},
      {"literals", R"({"t":true,"f":false,"n":null})", R"({"t":true,"f":false,"n":null})", true},
      {"numbers keep their text", R"({"a":1.50,"b":-0,"c":1E+2,"d":0.10e-3,"e":123456789012345678901234567890})",
       R"({"a":1.50,"b":-0,"c":1E+2,"d":0.10e-3,"e":123456789012345678901234567890})", true},
      {"duplicates kept in order", R"({"cmd":"a","x":1,"cmd":"b"})", R"({"cmd":"a","x":1,"cmd":"b"})", true},
      {"byte-order mark skipped", "\xEF\xBB\xBF {\"a\":1}", R"({"a":1})", true},
      {"empty object", "{}", "{}", true},
      {"trailing text ignored", R"({"a":1} {"b":2} garbage)", R"({"a":1})", true},
      // Not an object: nothing is read.
      {"empty input", "", "{}", false},
      {"array at the top", R"([{"cmd":"getVersion"}])", "{}", false},
      {"string at the top", R"("getVersion")", "{}", false},
      {"number at the top", "7", "{}", false},
      {"not JSON", "cmd=getVersion", "{}", false},
      {"byte-order mark twice", "\xEF\xBB\xBF\xEF\xBB\xBF{\"a\":1}", "{}", false},
      {"form feed is no blank", "\f{\"a\":1}", "{}", false},
      // Cut off or broken: completed members stay, a cut-off member goes.
      {"ends after a complete member", R"({"cmd":"getVersion")", R"({"cmd":"getVersion"})", false},
      {"ends inside the next value", R"({"cmd":"getVersion","id":"12)", R"({"cmd":"getVersion"})", false},
      {"a number ends where nothing can continue it", R"({"cmd":"getVersion","id":12)",
       R"({"cmd":"getVersion","id":12})", false},
      {"ends inside a name", R"({"cmd":"getVersion","i)", R"({"cmd":"getVersion"})", false},
      {"cut-off nested object dropped whole", R"({"a":1,"b":{"c":2,"d":)", R"({"a":1})", false},
      {"cut-off array dropped whole", R"({"a":[1,2)", "{}", false},
      {"member name without quotes", R"({"cmd":"getVersion",x:1})", R"({"cmd":"getVersion"})", false},
      {"single quotes", R"({'cmd':'getVersion'})", "{}", false},
      {"trailing comma", R"({"a":1,})", R"({"a":1})", false},
      {"raw control character in a string", "{\"a\":1,\"b\":\"x\ty\"}", R"({"a":1})", false},
      {"raw NUL in a string", std::string("{\"a\":1,\"b\":\"x\0y\"}", 17), R"({"a":1})", false},
      {"bad escape", R"({"a":1,"b":"\x"})", R"({"a":1})", false},
      {"escape with three hex digits", R"({"a":1,"b":"\u12"})", R"({"a":1})", false},
      {"escape with a non-hex digit", R"({"a":1,"b":"\u12g4"})", R"({"a":1})", false},
      {"input ends inside an escape", R"({"a":1,"b":"\u00)", R"({"a":1})", false},
      {"input ends after a reverse solidus", R"({"a":1,"b":"\)", R"({"a":1})", false},
      {"a number beyond a double's range stops the reader", R"({"a":1,"b":1e400,"c":2})", R"({"a":1})", false},
      {"leading zero: the zero is a number, the digit after it an error", R"({"a":1,"b":01,"c":2})", R"({"a":1,"b":0})",
       false},
  };
  CheckReads(cases);
}

TEST(Json, EscapesEachUtf16CodeUnit) {
  // Input spelling is not preserved in strings: a bare solidus comes out as \/, and hex digits
  // come out in upper case. Characters above U+FFFF become two escapes: for U+1F600, subtracting
  // 0x10000 leaves 0xF600, whose upper ten bits 0x3D give D83D and whose lower ten bits 0x200 give
  // DE00. Malformed UTF-8 is replaced and reading goes on, so such rows are still complete.
  const TReadCase cases[] = {
      {"quote, reverse solidus, solidus", R"({"s":"a\"b\\c/d\/e"})", R"({"s":"a\"b\\c\/d\/e"})", true},
      {"short escapes", R"({"s":"\b\t\n\f\r"})", R"({"s":"\b\t\n\f\r"})", true},
      {"other control characters, upper-case hex", R"({"s":"\u0000\u0001\u000b\u001f"})",
       R"({"s":"\u0000\u0001\u000B\u001F"})", true},
      {"printable ASCII and 127 as they are", "{\"s\":\" ~\x7F\"}", "{\"s\":\" ~\x7F\"}", true},
      {"128 and above escaped", "{\"s\":\"\xC2\x80\xC3\xA9\xE2\x82\xAC\"}", R"({"s":"\u0080\u00E9\u20AC"})", true},
      {"escaped input written the same way", R"({"s":"\u00e9"})", R"({"s":"\u00E9"})", true},
      {"outside the BMP as a surrogate pair", "{\"s\":\"\xF0\x9F\x98\x80\"}", R"({"s":"\uD83D\uDE00"})", true},
      {"escaped surrogate pair", R"({"s":"\ud83d\ude00"})", R"({"s":"\uD83D\uDE00"})", true},
      {"names are escaped too", "{\"\xC3\xA9/\":1}", R"({"\u00E9\/":1})", true},
      {"malformed UTF-8 becomes U+FFFD", "{\"s\":\"a\x80z\xC3\"}", R"({"s":"a\uFFFDz\uFFFD"})", true},
      {"encoded surrogate bytes are malformed UTF-8", "{\"s\":\"\xED\xA0\x80\"}", R"({"s":"\uFFFD\uFFFD\uFFFD"})",
       true},
  };
  CheckReads(cases);
}

// JSON.stringify writes an unpaired surrogate of a JavaScript string as its
// escape, and JavaScript reads each escape back as that one code unit.
TEST(Json, AnEscapedSurrogateWithoutItsPartnerIsKeptAsItsCodeUnit) {
  const TReadCase cases[] = {
      {"lone low surrogate before the command", R"({"s":"\udc00","cmd":"getVersion"})",
       R"({"s":"\uDC00","cmd":"getVersion"})", true},
      {"lone high surrogate alone", R"({"s":"\ud800"})", R"({"s":"\uD800"})", true},
      {"high surrogate at the start", R"({"s":"\ud800xy"})", R"({"s":"\uD800xy"})", true},
      {"high surrogate at the end", R"({"s":"xy\uDBFF"})", R"({"s":"xy\uDBFF"})", true},
      {"low surrogate in the middle", R"({"s":"x\udfffy"})", R"({"s":"x\uDFFFy"})", true},
      {"high surrogate then an escape that is no surrogate", R"({"s":"\ud83d\u0041"})", R"({"s":"\uD83DA"})", true},
      {"high surrogate then a short escape", R"({"s":"\ud83d\n"})", R"({"s":"\uD83D\n"})", true},
      {"high surrogate then a quote escape", R"({"s":"\ud83d\""})", R"({"s":"\uD83D\""})", true},
      {"high surrogate then raw UTF-8", "{\"s\":\"\\ud83d\xC3\xA9\"}", R"({"s":"\uD83D\u00E9"})", true},
      {"high surrogate then an encoded low surrogate, which is malformed UTF-8", "{\"s\":\"\\ud83d\xED\xB8\x80\"}",
       R"({"s":"\uD83D\uFFFD\uFFFD\uFFFD"})", true},
      {"two high surrogates then a low one", R"({"s":"\ud83d\ud83d\ude00"})", R"({"s":"\uD83D\uD83D\uDE00"})", true},
      {"a pair in reverse order", R"({"s":"\udc00\ud800"})", R"({"s":"\uDC00\uD800"})", true},
      {"a valid pair still makes one character", R"({"s":"a\ud83d\ude00b"})", R"({"s":"a\uD83D\uDE00b"})", true},
      {"in a name", R"({"\udfff":2,"cmd":"getVersion"})", R"({"\uDFFF":2,"cmd":"getVersion"})", true},
      {"in a nested value", R"({"a":[{"b":"\ud800"}],"c":1})", R"({"a":[{"b":"\uD800"}],"c":1})", true},
  };
  CheckReads(cases);

  // The value holds exactly the code units the escapes named, and the
  // command beside it is found.
  const std::string text = R"({"s":"\udc00x\ud800","cmd":"getVersion"})";
  TJSONObject object;
  ASSERT_EQ(object.Parse(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
            static_cast<int64_t>(text.size()));
  EXPECT_EQ(object.FindValue(u"s")->AsString(), TJSONText(u"\xDC00x\xD800"));
  EXPECT_EQ(object.FindValue(u"cmd")->AsString(), u"getVersion");
}

TEST(Json, ParseReportsWhereTheObjectEnded) {
  const std::string text = "xx\xEF\xBB\xBF {\"a\":[1]}  tail";
  TJSONObject object;
  // Reading starts at offset 2, behind "xx". The byte-order mark takes 3 bytes, the blank 1 and
  // the object 9, so it ends at 2 + 3 + 1 + 9 = 15. The result counts from the start of the
  // buffer, not from the offset, and leaves out the tail.
  EXPECT_EQ(object.Parse(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 2), 15);
  EXPECT_EQ(Ascii(object.ToJSON()), R"({"a":[1]})");
  // An offset equal to the length leaves nothing to read, and like a null buffer of length 0 it
  // yields -1 instead of an access to the data.
  EXPECT_EQ(object.Parse(reinterpret_cast<const uint8_t*>(text.data()), text.size(), text.size()), -1);
  EXPECT_EQ(object.Parse(nullptr, 0), -1);
}

TEST(Json, FindValueTakesTheFirstExactName) {
  TJSONObject object;
  const std::string text = R"({"CMD":"upper","cmd":"first","cmd":"second","nested":{"cmd":"inner"}})";
  object.Parse(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  ASSERT_NE(object.FindValue(u"cmd"), nullptr);
  // The name must match in full and in letter case: "CMD" stands earlier but is passed over, and
  // of the two exact matches the earlier one wins.
  EXPECT_EQ(object.FindValue(u"cmd")->AsString(), u"first");
  EXPECT_EQ(object.FindValue(u"Cmd"), nullptr);
  EXPECT_EQ(object.FindValue(u"cm"), nullptr);
  EXPECT_EQ(object.FindValue(u"nested")->FindValue(u"cmd")->AsString(), u"inner");
  EXPECT_EQ(object.FindValue(u"cmd")->FindValue(u"cmd"), nullptr) << "a string has no members";
}

// A document that lacks what its reader expects is an error with a message
// naming what was missing, never a read through nothing.
TEST(Json, WhatALookUpDidNotFindRaisesInsteadOfBeingRead) {
  TJSONObject object;
  const std::string text = R"({"list":[1],"inner":{"s":"x"},"s":"y"})";
  object.Parse(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  struct TCase {
    const char* what;
    // The lambdas capture object by reference, so it has to outlive the table.
    std::function<void()> use;
    std::string message;
  };
  // Look-ups chained with a dot may pass through a miss: the result remembers the names tried,
  // joined by dots, and raises only when it is dereferenced. That is why "gone" followed by "s"
  // reports "gone.s", the full path, and not just the first name. The last two rows find their
  // value and fail later, in the conversion to the wrong kind.
  const TCase cases[] = {
      {"a missing member", [&] { object.FindValue(u"gone")->AsString(); }, "no JSON member \"gone\""},
      {"below a missing member", [&] { object.FindValue(u"gone").FindValue(u"s")->AsString(); },
       "no JSON member \"gone.s\""},
      {"a member of a string", [&] { object.FindValue(u"s").FindValue(u"s")->Kind(); }, "no JSON member \"s.s\""},
      {"dereferenced", [&] { (void)*object.FindValue(u"inner").FindValue(u"t"); }, "no JSON member \"inner.t\""},
      {"an object read as an array", [&] { object.FindValue(u"inner")->AsArray(); },
       "a JSON value that is not an array was read as one"},
      {"an array read as an object", [&] { object.FindValue(u"list")->AsObject(); },
       "a JSON value that is not an object was read as one"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.use();
      // Reached only if the use returned normally. An exception of another type is not caught here
      // and fails the test as well.
      ADD_FAILURE() << "nothing raised";
    } catch (const EJSONException& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  // What is there is reached the same way.
  EXPECT_EQ(object.FindValue(u"inner").FindValue(u"s")->AsString(), u"x");
  EXPECT_EQ(object.FindValue(u"list")->AsArray().Count(), 1u);
  EXPECT_EQ(object.FindValue(u"inner")->AsObject().Count(), 1u);
}

// Each value is wrapped as the member "v" of an object, since the reader accepts nothing but an
// object at the top. A null gives empty text without raising, so AsString alone cannot tell it
// from an empty string; objects and arrays have no text and raise.
TEST(Json, AsStringPerKind) {
  struct TCase {
    const char* what;
    std::string value;
    TJSONText text;  // unused when throws
    bool throws;
  };
  const TCase cases[] = {
      {"string", R"("a\u00e9\n")", u"a\u00E9\n", false},
      {"number as written", "1.50", u"1.50", false},
      {"true", "true", u"true", false},
      {"false", "false", u"false", false},
      {"null is empty text", "null", u"", false},
      {"object", R"({"cmd":"x"})", u"", true},
      {"array", R"(["getVersion"])", u"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = R"({"v":)" + c.value + "}";
    TJSONObject object;
    ASSERT_GE(object.Parse(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0);
    // Taking the raw pointer allows a plain null check, where using a failed look-up would raise.
    const TJSONValue* value = object.FindValue(u"v").get();
    ASSERT_NE(value, nullptr);
    if (c.throws) {
      EXPECT_THROW(value->AsString(), EJSONException);
    } else {
      EXPECT_EQ(value->AsString(), c.text);
    }
  }
}

TEST(Json, AddPairAppendsAfterExistingMembers) {
  TJSONObject object;
  const std::string text = R"({"cmd":"getVersion","version":"old"})";
  object.Parse(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // AddPair does not replace a member of the same name. The old version stays in front, and
  // because FindValue takes the first match, a look-up would still find "old".
  object.AddPair(u"version", u"17.0.3");
  // A null pointer is accepted as a value and written as the literal null.
  object.AddPair(u"nothing", TJSONValuePtr());
  EXPECT_EQ(Ascii(object.ToJSON()), R"({"cmd":"getVersion","version":"old","version":"17.0.3","nothing":null})");
}

// Nesting is bounded only by the message size: a 1 MiB message holds about
// half a million levels.
TEST(Json, DeepNestingReadsAndWritesBack) {
  constexpr int kDepth = 100000;
  struct TCase {
    const char* what;
    std::string text;
  };
  std::string objects = R"({"cmd":"getVersion","x":)";
  for (int i = 0; i < kDepth; ++i) objects += R"({"a":)";
  // One closing brace more than kDepth, for the outer object that holds cmd and x.
  objects += "1" + std::string(kDepth + 1, '}');
  std::string mixed = R"({"x":)";
  // Each round opens an array and an object, so half the rounds reach the same depth of 100000.
  for (int i = 0; i < kDepth / 2; ++i) mixed += R"([{"a":)";
  mixed += "null";
  for (int i = 0; i < kDepth / 2; ++i) mixed += "}]";
  // Here cmd follows the nested value, so finding it shows that the reader came back to the
  // outermost object after closing all the levels.
  mixed += R"(,"cmd":"getVersion"})";
  const TCase cases[] = {
      {"arrays", R"({"cmd":"getVersion","x":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}"},
      {"objects", objects},
      {"arrays and objects", mixed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TJSONObject object;
    ASSERT_EQ(object.Parse(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()),
              static_cast<int64_t>(c.text.size()));
    EXPECT_EQ(object.FindValue(u"cmd")->AsString(), u"getVersion");
    // Compared whole: a per-character check would cost more than the reading.
    EXPECT_TRUE(object.ToJSON() == TJSONText(c.text.begin(), c.text.end())) << "written back differently";
  }
}

// Never closed, so never complete: the reader takes them all and stops only
// at the end of the input.
TEST(Json, AMillionOpeningBracketsStopTheReader) {
  // x never gets a complete value and is dropped with all its brackets, while cmd was finished
  // before it and stays.
  const std::string text = R"({"cmd":"getVersion","x":)" + std::string(1000000, '[');
  const TParsed parsed = ParseText(text);
  EXPECT_EQ(parsed.result, -1);
  EXPECT_EQ(parsed.json, R"({"cmd":"getVersion"})");
  // The outermost member is itself never completed, so nothing at all remains of the 200000
  // levels.
  const TParsed objects = ParseText([] {
    std::string s;
    for (int i = 0; i < 200000; ++i) s += R"({"a":)";
    return s;
  }());
  EXPECT_EQ(objects.json, "{}");
}

TEST(Json, DeepTreesBuiltInCodeWriteAndFreeWithoutRecursion) {
  constexpr int kDepth = 300000;  // far beyond what recursion would survive on a 1 MiB stack
  TJSONValuePtr inner = std::make_unique<TJSONArray>();
  // Builds from the inside out: each new array takes ownership of the previous one, and inner ends
  // up as the outermost.
  for (int i = 0; i < kDepth; ++i) {
    auto outer = std::make_unique<TJSONArray>();
    outer->Add(std::move(inner));
    inner = std::move(outer);
  }
  const TJSONText json = inner->ToJSON();
  // The innermost array and the 300000 around it write two brackets each and no commas: 600002
  // characters.
  EXPECT_EQ(json.size(), 2u * (kDepth + 1));
  EXPECT_EQ(json.front(), u'[');
  EXPECT_EQ(json.back(), u']');
  // Frees the whole chain at this point. A destructor that called itself for each level would need
  // 300000 nested calls.
  inner.reset();

  TJSONObject object;
  // Builds from the outside in. The raw pointer next is taken before child is moved into its
  // parent; it stays valid because the move passes on ownership without relocating the object.
  TJSONObject* level = &object;
  for (int i = 0; i < kDepth; ++i) {
    auto child = std::make_unique<TJSONObject>();
    TJSONObject* next = child.get();
    level->AddPair(u"k", std::move(child));
    level = next;
  }
  // Each level adds "k": with 4 characters and the child's two braces, and the outermost object
  // has two braces of its own: 6 * 300000 + 2 = 1800002.
  EXPECT_EQ(object.ToJSON().size(), 6u * kDepth + 2);
}

// What the object would say about a member, the long way round.
struct TMemberText {
  bool found;
  TJSONText text;
  bool operator==(const TMemberText&) const = default;
};

TMemberText ThroughTheObject(const std::string& input, std::u16string_view name) {
  TJSONObject object;
  // The result of Parse is ignored on purpose: a member completed before the text breaks off still
  // counts as found.
  object.Parse(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  const TJSONValue* value = object.FindValue(name).get();
  if (value == nullptr) return {false, {}};
  try {
    return {true, value->AsString()};
  } catch (const EJSONException&) {
    return {false, {}};
  }
}

// Finding one member without the object must come to what the object says,
// whatever stands before, around and after that member.
TEST(Json, FindMemberTextAgreesWithTheObject) {
  struct TCase {
    const char* what;
    std::string input;
    bool found;  // what both must say about "cmd"
  };
  const TCase cases[] = {
      {"the first member", R"({"cmd":"getVersion","id":1})", true},
      {"after other members of every kind",
       R"({"a":1.50,"b":[1,{"c":"d"},[]],"e":{"f":null,"g":true},"h":"i\n","cmd":"ShowZB"})", true},
      {"a name written with escapes", R"({"\u0063m\u0064":"getVersion"})", true},
      {"a value written with escapes", R"({"cmd":"get\u0056ersion\/"})", true},
      {"the first of two", R"({"cmd":"getVersion","cmd":"ShowZB"})", true},
      {"a number", R"({"cmd":7.50e+3})", true},
      {"true", R"({"cmd":true})", true},
      {"false", R"({"cmd":false})", true},
      {"null", R"({"cmd":null})", true},
      {"complete, then the text breaks off", R"({"cmd":"getVersion","x":)", true},
      {"after a BOM and blanks", "\xEF\xBB\xBF \t\r\n{\"cmd\":\"getVersion\"}", true},
      {"text after the object", R"({"cmd":"getVersion"} [garbage)", true},
      {"an object value", R"({"cmd":{"cmd":"getVersion"}})", false},
      {"an array value", R"({"cmd":["getVersion"]})", false},
      {"an object value, then a string", R"({"cmd":{},"cmd":"getVersion"})", false},
      {"an object value that breaks off", R"({"cmd":{"a":1)", false},
      {"only in a nested object", R"({"a":{"cmd":"getVersion"}})", false},
      {"only in an array", R"({"a":[{"cmd":"getVersion"}]})", false},
      {"only inside a string", R"({"a":"\"cmd\":\"getVersion\""})", false},
      {"other letter case", R"({"CMD":"getVersion"})", false},
      {"a blank in the name", R"({"cmd ":"getVersion"})", false},
      {"malformed UTF-8 in the name", "{\"c\x80md\":\"getVersion\"}", false},
      {"the value breaks off", R"({"cmd":"getVers)", false},
      {"a bad escape in the value", R"({"cmd":"get\xVersion"})", false},
      {"after a syntax error", R"({"a":1,,"cmd":"getVersion"})", false},
      {"after a control character in a string", "{\"a\":\"x\ty\",\"cmd\":\"getVersion\"}", false},
      {"after a number beyond a double's range", R"({"a":1e400,"cmd":"getVersion"})", false},
      {"after a leading zero", R"({"a":01,"cmd":"getVersion"})", false},
      {"after a member cut off", R"({"a":[1,2,"cmd":"getVersion"})", false},
      {"a top-level array", R"([{"cmd":"getVersion"}])", false},
      {"no object at all", R"("cmd")", false},
      {"empty", "", false},
      {"nested objects named like it before it", R"({"a":{"cmd":"x","b":{"cmd":"y"}},"cmd":"getVersion"})", true},
      {"lone surrogates before it", R"({"s":"\udc00","cmd":"get\ud800"})", true},
      {"deep nesting before it",
       R"({"x":)" + std::string(10000, '[') + std::string(10000, ']') + R"(,"cmd":"getVersion"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The old content shows whether the function sets text on failure too: ThroughTheObject
    // returns empty text there, so a leftover "stale" would make the comparison fail.
    TJSONText text = u"stale";
    const bool found = FindMemberText(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size(), u"cmd", text);
    // Checked against the table as well as the object, so that a mistake shared by both ways of
    // reading does not pass unnoticed.
    EXPECT_EQ(found, c.found);
    EXPECT_TRUE((TMemberText{found, text} == ThroughTheObject(c.input, u"cmd")))
        << "the object says " << ThroughTheObject(c.input, u"cmd").found;
  }
}

}  // namespace
