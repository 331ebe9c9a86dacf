/*
 * Checks command selection from the bottom up: text comparison first, then reading a member of a
 * parsed JSON object as text, then choosing a command from the raw bytes of a message. Each test
 * walks a table of cases and names the current row with SCOPED_TRACE, so a failure shows which
 * input broke. No state passes from one test to the next.
 */
#include "host/Commands.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CompareText, FoldsOnlyAsciiLetters) {
  struct TCase {
    const char* what;
    std::u16string a, b;
    bool equal;
  };
  // '[' (0x5B) and '{' (0x7B) differ by 0x20, just as 'A' and 'a' do, and so do the two accented
  // letters. Folding that flips this bit without a range check would fail these rows.
  const TCase cases[] = {
      {"same", u"getVersion", u"getVersion", true},
      {"other letter case", u"GETVERSION", u"getversion", true},
      {"mixed case", u"sHoWzB", u"ShowZB", true},
      {"leading blank", u" getVersion", u"getVersion", false},
      {"trailing blank", u"getVersion ", u"getVersion", false},
      {"prefix", u"getVer", u"getVersion", false},
      {"empty against text", u"", u"ShowZB", false},
      {"both empty", u"", u"", true},
      {"non-ASCII letters are not folded", u"\u00E9", u"\u00C9", false},
      {"letters next to the folded range are not folded", u"[", u"{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CompareText(c.a, c.b) == 0, c.equal);
    // Swapped as well, so that the prefix and empty rows meet the shorter text on either side.
    EXPECT_EQ(CompareText(c.b, c.a) == 0, c.equal);
  }
  // The sign counts too: by raw code 'a' (0x61) would sort after 'B' (0x42), folded it sorts
  // before.
  EXPECT_LT(CompareText(u"a", u"B"), 0);
  EXPECT_GT(CompareText(u"ab", u"A"), 0);
}

TEST(TryGetJSONString, ConvertsScalarsOnly) {
  struct TCase {
    const char* what;
    std::string json;
    bool found;
    TJSONText value;
  };
  const TCase cases[] = {
      {"string", R"({"cmd":"getVersion"})", true, u"getVersion"},
      {"escaped string", R"({"cmd":"get\u0056ersion"})", true, u"getVersion"},
      {"number as written", R"({"cmd":7.50})", true, u"7.50"},
      {"true", R"({"cmd":true})", true, u"true"},
      {"false", R"({"cmd":false})", true, u"false"},
      {"null", R"({"cmd":null})", true, u""},
      {"object", R"({"cmd":{"cmd":"getVersion"}})", false, u""},
      {"array", R"({"cmd":["getVersion"]})", false, u""},
      {"missing", R"({"command":"getVersion"})", false, u""},
      {"other letter case in the name", R"({"CMD":"getVersion"})", false, u""},
      {"first of two", R"({"cmd":"getVersion","cmd":"ShowZB"})", true, u"getVersion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TJSONObject object;
    object.Parse(reinterpret_cast<const uint8_t*>(c.json.data()), c.json.size());
    // Starts non-empty because the rows not found expect empty text: a failed lookup must clear
    // the value.
    TJSONText value = u"stale";
    EXPECT_EQ(TryGetJSONString(object, u"cmd", value), c.found);
    EXPECT_EQ(value, c.value);
  }
}

TEST(SelectLocalCommand, OnlyATopLevelCmdStringNamingACommandSelectsIt) {
  struct TCase {
    const char* what;
    std::string json;
    TLocalCommand command;
  };
  // Damage after the cmd member does not undo the choice, damage before it prevents one. With two
  // cmd members, an unmatched first one is not passed over for the second.
  const TCase cases[] = {
      {"getVersion", R"({"cmd":"getVersion","id":1})", TLocalCommand::GetVersion},
      {"ShowZB in other letter case", R"({"cmd":"sHoWzB"})", TLocalCommand::ShowZB},
      {"after other members", R"({"id":{"cmd":"ShowZB"},"cmd":"GETVERSION"})", TLocalCommand::GetVersion},
      {"the message breaks off after it", R"({"cmd":"getVersion","x":[1,)", TLocalCommand::GetVersion},
      {"the first of two counts", R"({"cmd":"getLogins","cmd":"getVersion"})", TLocalCommand::None},
      {"a leading blank", R"({"cmd":" getVersion"})", TLocalCommand::None},
      {"a number", R"({"cmd":7})", TLocalCommand::None},
      {"an array holding the name", R"({"cmd":["getVersion"]})", TLocalCommand::None},
      {"a name in capitals", R"({"CMD":"getVersion"})", TLocalCommand::None},
      {"only nested", R"({"a":{"cmd":"getVersion"}})", TLocalCommand::None},
      {"after a syntax error", R"({"a":1 "cmd":"getVersion"})", TLocalCommand::None},
      {"a top-level array", R"([{"cmd":"getVersion"}])", TLocalCommand::None},
      {"empty", "", TLocalCommand::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SelectLocalCommand(reinterpret_cast<const uint8_t*>(c.json.data()), c.json.size()), c.command);
  }
}

}  // namespace
