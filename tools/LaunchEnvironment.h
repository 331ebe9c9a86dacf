#pragma once
// What starts the host once a browser has accepted its manifest, and what on
// the machine stops that start: Chromium browsers run the host through
// %COMSPEC% (they refuse when it is not set) or, for an .exe host where the
// policy NativeHostsExecutablesLaunchDirectly or their rollout says so,
// directly; Firefox starts an .exe host itself. Both in the host's folder.

#include <string>
#include <vector>

#include "tools/BrowserModels.h"

enum class TLaunchStyle {
  CommandProcessor,  // %COMSPEC% /d /s /c "<host> <arguments>" < in-pipe > out-pipe
  Direct,            // the host itself, its standard handles the pipes
  Either,            // no policy chooses: the browser's own rollout does
};

struct TLaunchCheck {
  TLaunchStyle Style = TLaunchStyle::CommandProcessor;
  std::wstring StyleReason;       // why that style, e.g. the policy that sets it
  std::wstring CommandProcessor;  // %COMSPEC% as the browser would use it; empty when not set
  // Faults that stop a start the browser may make, each saying which style.
  std::vector<std::wstring> Faults;
  // Worth knowing, but not stopping the start (other compatibility layers,
  // a command processor that is not cmd.exe).
  std::vector<std::wstring> Notes;
};

// The environment the check runs in stands for the browser's: both are the
// user's (a browser started from the same session inherits the same
// COMSPEC).
TLaunchCheck CheckLaunch(const TBrowserModel& browser, const std::wstring& host);

std::wstring LaunchStyleText(const TLaunchCheck& launch);

// The compatibility layers (AppCompatFlags\Layers) set on a program for the
// user or the machine, e.g. "~ RUNASADMIN"; empty when none.
std::wstring CompatibilityLayers(const std::wstring& program);
