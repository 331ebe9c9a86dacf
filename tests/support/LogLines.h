#pragma once
// Reading the host's diagnostic log in tests: every line checked whole (its
// time, process id and age, the event, CR LF), so that a line cut short or
// two run together are found.

#include <regex>
#include <string>
#include <vector>

namespace testing_support {

struct TLogLine {
  unsigned long Pid = 0;
  std::string Event;
};

// The lines of a log file's bytes; false, with the first line that is not
// whole in `fault`, when one is not.
inline bool ParseLogLines(const std::string& bytes, std::vector<TLogLine>& lines, std::string& fault) {
  // Only the prefix goes through the expression: a line may be long.
  static const std::regex kPrefix(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[(\d+)\] \+\d+ ms  )");
  lines.clear();
  for (size_t start = 0; start < bytes.size();) {
    const size_t end = bytes.find("\r\n", start);
    const std::string line = bytes.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::smatch match;
    const std::string head = line.substr(0, 80);
    if (end == std::string::npos || !std::regex_search(head, match, kPrefix, std::regex_constants::match_continuous) ||
        line.find_first_of("\r\n") != std::string::npos) {
      fault = line.substr(0, 200);
      return false;
    }
    lines.push_back({std::stoul(match[1].str()), line.substr(match.length())});
    start = end + 2;
  }
  return true;
}

}  // namespace testing_support
