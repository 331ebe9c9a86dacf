// zbStopPeers: stops every Zerbaloc.exe listed in a marker file (see
// peer/PeerControl.h). The browser tests run it under Wine after the browser
// has let go of the host: the application the host started outlives the
// host, and only a Windows process can set the event it stops on.
//
//   zbStopPeers.exe MARKER-FILE
//
// One line per peer; exit code 0 when every peer listed stopped because it
// was asked, 1 when one had to be ended the hard way or could not be
// opened or the marker could not be read, 2 for a wrong command line.

#include <windows.h>

#include <cstdio>
#include <exception>

#include "rtl/Encoding.h"
#include "tools/Peers.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: zbStopPeers.exe MARKER-FILE\n", stdout);
    return 2;
  }
  int result = 0;
  try {
    for (const TPeerStart& peer : ReadPeerMarker(argv[1])) {
      const bool asked = StopPeer(peer, 10000);
      std::printf("%s %lu %s\n", asked ? "stopped" : "not-stopped-as-asked", peer.ProcessId,
                  WideToUtf8(peer.Path).c_str());
      if (!asked) result = 1;
    }
  } catch (const std::exception& e) {  // a marker line that names no process
    std::printf("unreadable marker: %s\n", e.what());
    result = 1;
  }
  std::fflush(stdout);
  return result;
}
