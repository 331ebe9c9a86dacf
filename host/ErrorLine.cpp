#include "host/ErrorLine.h"

#include <string>

#include "rtl/Encoding.h"

void WriteErrorLine(HANDLE output, std::string_view className, std::string_view message) noexcept {
  try {
    const std::wstring line = Utf8ToWide(className) + L": " + Utf8ToWide(message) + L"\r\n";
    const UINT codePage = GetFileType(output) == FILE_TYPE_CHAR ? GetConsoleOutputCP() : GetACP();
    const int size =
        WideCharToMultiByte(codePage, 0, line.data(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
    if (size <= 0) return;
    std::string bytes(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(codePage, 0, line.data(), static_cast<int>(line.size()), bytes.data(), size, nullptr, nullptr);
    size_t done = 0;
    while (done < bytes.size()) {
      DWORD written = 0;
      if (!WriteFile(output, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written, nullptr) ||
          written == 0) {
        return;
      }
      done += written;
    }
    // WriteFile keeps nothing buffered, so the line is out. (FlushFileBuffers
    // on a pipe would wait for the reader and could hang the exit.)
  } catch (...) {
    // Out of memory while reporting an error: nothing more can be done.
  }
}
