// zbMessagingHost: the native messaging host a browser starts for the
// Zerbaloc extensions.

#include "host/NMHost.h"

int main() {
  return RunHost([] { return std::make_unique<TNMHost>(); });
}
