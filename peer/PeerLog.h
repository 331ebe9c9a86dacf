#pragma once
// The optional event log of the application (see PeerControl.h): one line
// per event, appended with a single write so that lines of several
// connections never mix.

#include <string>

class TPeerLog {
 public:
  explicit TPeerLog(std::wstring file) : FFile(std::move(file)) {}
  // Appends text and "\r\n"; does nothing without a log file. Failures are
  // ignored: the log is for observers, not for the application.
  void Line(const std::string& text) const;

 private:
  std::wstring FFile;
};
