// zbMessagingHost: the native messaging host a browser starts for the
// Zerbaloc extensions.

#include <windows.h>

#include <memory>
#include <new>

#include "host/ErrorLine.h"
#include "host/NMHost.h"
#include "rtl/Exception.h"

int main() {
  try {
    // The host is freed (and with it any pipe connection) before an error
    // line is written.
    auto host = std::make_unique<TNMHost>();
    host->Execute();
  } catch (const Exception& e) {
    WriteErrorLine(GetStdHandle(STD_OUTPUT_HANDLE), e.ClassName(), e.Message());
  } catch (const std::bad_alloc&) {
    WriteErrorLine(GetStdHandle(STD_OUTPUT_HANDLE), "EOutOfMemory", "Out of memory");
  }
  return 0;
}
