// The check's report: one line per browser for people, one JSON document for
// support tools, and the exit code.

#include <algorithm>
#include <memory>

#include "host/Extensions.h"
#include "host/Probes.h"
#include "rtl/Encoding.h"
#include "rtl/Json.h"
#include "tools/HostCheck.h"
#include "tools/Repair.h"

// These words go into both reports, as the text after the browser's name and as the JSON "status",
// so rewording one changes what readers of either see. The views point at string literals and so
// never dangle.
std::wstring_view StateName(TBrowserState state) {
  switch (state) {
    case TBrowserState::NotRegistered:
      return L"not registered";
    case TBrowserState::Works:
      return L"works";
    case TBrowserState::Broken:
      return L"broken";
    case TBrowserState::Unknown:
      return L"not known";
  }
  // Reached only by a value that none of the cases names, which then reads as broken. Without a
  // default label, a compiler can warn when a new state has no case.
  return L"broken";
}

namespace {

// Each fault of the desktop application once, however many browsers reach
// the host it belongs to, in the order of the browsers.
std::vector<std::wstring> ApplicationProblems(const std::vector<TBrowserCheck>& checks) {
  std::vector<std::wstring> problems;
  for (const TBrowserCheck& check : checks) {
    // Two problems count as the same only when their texts match exactly; the first browser to
    // report one fixes its place.
    if (!check.ApplicationProblem.empty() &&
        std::find(problems.begin(), problems.end(), check.ApplicationProblem) == problems.end())
      problems.push_back(check.ApplicationProblem);
  }
  return problems;
}

}  // namespace

// A browser that is not registered gets just its name and state. Problems of the application
// follow the browser lines, because several browsers can share one.
std::wstring FormatChecks(const std::vector<TBrowserCheck>& checks) {
  std::wstring text;
  for (const TBrowserCheck& check : checks) {
    text += check.Browser + L": " + std::wstring(StateName(check.State));
    if (check.State == TBrowserState::Works) {
      text += L" (host " + check.HostVersion;
      if (!check.ApplicationVersion.empty())
        text += L", " + std::wstring(kApplicationFileName) + L" " + check.ApplicationVersion;
      text += L"; " + check.Key + L" -> " + check.Manifest + L" -> " + check.Host + L"); " +
              LaunchStyleText(check.Launch);
      for (const std::wstring& note : check.Launch.Notes) text += L"; note: " + note;
    } else if (check.State == TBrowserState::Broken || check.State == TBrowserState::Unknown) {
      text += L": " + check.Reason;
      // The key is added only where the reason does not already quote it, so it never stands twice
      // in a line.
      if (!check.Key.empty() && check.Reason.find(check.Key) == std::wstring::npos) text += L" (" + check.Key + L")";
    }
    text += L"\n";
  }
  for (const std::wstring& problem : ApplicationProblems(checks))
    text += std::wstring(kApplicationFileName) + L": " + problem + L"\n";
  if (const auto repair = RepairFor(checks))
    text += L"repair: " + repair->Command + L" (" + repair->Package + L" is installed and writes these keys)\n";
  return text;
}

// Empty details are left out, so a reader must take a missing member as "nothing found".
// "applicationProblems" is there even when empty, "repair" only when a repair exists, and "ok" is
// true exactly when the exit code is 0.
std::string FormatChecksJSON(const std::vector<TBrowserCheck>& checks) {
  TJSONObject document;
  auto browsers = std::make_unique<TJSONArray>();
  for (const TBrowserCheck& check : checks) {
    auto entry = std::make_unique<TJSONObject>();
    entry->AddPair(u"browser", FromWide(check.Browser));
    entry->AddPair(u"status", FromWide(StateName(check.State)));
    const std::wstring launch = check.State == TBrowserState::Works ? LaunchStyleText(check.Launch) : std::wstring();
    // The table holds pointers, so `launch` has to be a named local that outlives the loop below;
    // for a browser that does not work it is empty and gets dropped there.
    const std::pair<std::u16string_view, const std::wstring*> details[] = {
        {u"key", &check.Key},
        {u"manifest", &check.Manifest},
        {u"host", &check.Host},
        {u"hostVersion", &check.HostVersion},
        {u"applicationVersion", &check.ApplicationVersion},
        {u"reason", &check.Reason},
        {u"launch", &launch},
        {u"rulesFrom", &check.Source},
    };
    for (const auto& [name, value] : details) {
      if (!value->empty()) entry->AddPair(std::u16string(name), FromWide(*value));
    }
    browsers->Add(std::move(entry));
  }
  document.AddPair(u"browsers", std::move(browsers));
  auto problems = std::make_unique<TJSONArray>();
  for (const std::wstring& problem : ApplicationProblems(checks))
    problems->Add(std::make_unique<TJSONString>(TJSONText(FromWide(problem))));
  document.AddPair(u"applicationProblems", std::move(problems));
  if (const auto repair = RepairFor(checks)) document.AddPair(u"repair", FromWide(repair->Command));
  document.AddPair(u"ok", ChecksExitCode(checks) == 0 ? TJSONValuePtr(std::make_unique<TJSONTrue>())
                                                      : TJSONValuePtr(std::make_unique<TJSONFalse>()));
  return Utf16ToUtf8(document.ToJSON());
}

// A state of Unknown neither fails the check nor counts as registered: one working and one unknown
// browser give 0, an unknown one alone gives 1, as does an empty list. An application problem
// gives 1 even where the browser works.
int ChecksExitCode(const std::vector<TBrowserCheck>& checks) {
  bool registered = false;
  for (const TBrowserCheck& check : checks) {
    if (check.State == TBrowserState::Broken || !check.ApplicationProblem.empty()) return 1;
    registered = registered || check.State == TBrowserState::Works;
  }
  return registered ? 0 : 1;
}
