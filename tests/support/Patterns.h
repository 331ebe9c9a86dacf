#pragma once
// Matching report and log lines whose numbers, paths or system texts vary
// from run to run.

#include <regex>
#include <string>
#include <string_view>

namespace testing_support {

// Whether the text has the pattern's form: '#' stands for a number, '*' for
// anything, every other character for itself.
inline bool Like(const std::string& text, const std::string& pattern) {
  std::string expression;
  for (const char c : pattern) {
    if (c == '#') {
      expression += "\\d+";
    } else if (c == '*') {
      expression += ".*";
    } else {
      if (std::string_view("\\^$.|?+()[]{}").find(c) != std::string_view::npos) expression += '\\';
      expression += c;
    }
  }
  return std::regex_match(text, std::regex(expression));
}

}  // namespace testing_support
