#pragma once
// The desktop application for a host that runs inside a test program: it
// serves that program only when told to serve any client.

#include <memory>
#include <string>

#include "host/Probes.h"
#include "peer/PeerControl.h"
#include "tools/Peers.h"

namespace host_testing {

// Zerbaloc.exe from beside the test, answering as the behaviour options say
// (see peer/PeerControl.h; empty for the plain echo), ending by itself after
// a minute without requests. Wait for it with WaitStarted.
inline std::unique_ptr<TPeerProcess> StartPeerForThisProcess(const std::wstring& behaviour) {
  std::wstring options = L"any-client";
  if (!behaviour.empty()) options += L";" + behaviour;
  const TEnvironmentChanges environment = {{kPeerIdleVariable, L"60000"}, {kPeerBehaviourVariable, options}};
  return std::make_unique<TPeerProcess>(HostDirectoryFile(L"Zerbaloc.exe"), environment);
}

}  // namespace host_testing
