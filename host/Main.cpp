// zbMessagingHost: the native messaging host a browser starts for the
// Zerbaloc extensions.

#include "host/NMHost.h"
#include "rtl/SystemLibrary.h"

int main() {
  RestrictLibrarySearchToSystem();
  return RunHost([] { return std::make_unique<TNMHost>(); });
}
