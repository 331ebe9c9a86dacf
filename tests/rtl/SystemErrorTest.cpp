/*
 * Checks how the thread's last error code becomes an EOSError and a description. The expected
 * message is a prefix with the decimal code and CR LF, followed by the system's own text. Code 0
 * has a fixed sentence instead, with no code in it.
 */
#include "rtl/SystemError.h"

#include <gtest/gtest.h>

#include "rtl/Exception.h"

namespace {

TEST(SystemError, RaiseLastSystemErrorCarriesTheCodeAndTheSystemText) {
  struct Row {
    DWORD code;
    const char* prefix;
  };
  const Row rows[] = {
      {ERROR_ACCESS_DENIED, "System Error.  Code: 5.\r\n"},
      {ERROR_FILE_NOT_FOUND, "System Error.  Code: 2.\r\n"},
      {0, "A call to an OS function failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    SetLastError(row.code);
    try {
      RaiseLastSystemError();
      ADD_FAILURE() << "nothing raised";
    } catch (const EOSError& e) {
      EXPECT_EQ(e.ErrorCode(), row.code);
      EXPECT_STREQ(e.ClassName(), "EOSError");
      if (row.code == 0) {
        EXPECT_EQ(e.Message(), row.prefix);
      } else {
        const std::string text = SystemErrorText(row.code);
        EXPECT_FALSE(text.empty());
        EXPECT_NE(text.back(), '\n');
        EXPECT_EQ(e.Message(), row.prefix + text);
      }
    }
  }
}

TEST(SystemError, ACodeWithoutSystemTextStillGivesTheCode) {
  // Bit 29 marks application-defined codes, for which the system has no text, so the message ends
  // at the CR LF. In decimal the code is 536870912 + 65535 = 536936447.
  SetLastError(0x2000FFFF);
  try {
    RaiseLastSystemError();
    ADD_FAILURE() << "nothing raised";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.Message(), "System Error.  Code: 536936447.\r\n");
  }
  EXPECT_EQ(SystemErrorDescription(0x2000FFFF), "error 536936447");
}

TEST(SystemError, DescriptionNamesTheCodeAndTheSystemText) {
  EXPECT_EQ(SystemErrorDescription(ERROR_FILE_NOT_FOUND), "error 2 (" + SystemErrorText(ERROR_FILE_NOT_FOUND) + ")");
  EXPECT_FALSE(SystemErrorText(ERROR_FILE_NOT_FOUND).empty());
}

}  // namespace
