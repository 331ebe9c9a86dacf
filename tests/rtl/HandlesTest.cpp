/*
 * Checks that handle owners close what they hold and keep gOwnedHandleCount right, and that a
 * stream over a file handle reads, writes and seeks.
 */
#include "rtl/HandleStream.h"
#include "rtl/Handles.h"

#include <gtest/gtest.h>

namespace {

TEST(Handles, OwnersCloseOnEveryPathAndAreCounted) {
  const long before = gOwnedHandleCount.load();
  {
    TUniqueHandleNull ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(ev);
    EXPECT_EQ(gOwnedHandleCount.load(), before + 1);
    TUniqueHandleNull moved(std::move(ev));
    // The move empties the source and transfers the handle without counting it twice, so only one
    // owner closes it.
    EXPECT_FALSE(ev);
    EXPECT_EQ(gOwnedHandleCount.load(), before + 1);
  }
  EXPECT_EQ(gOwnedHandleCount.load(), before);

  TUniqueFileHandle none;
  EXPECT_EQ(none.Get(), INVALID_HANDLE_VALUE);
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CloseHandleClear(h);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  CloseHandleClear(h);  // harmless on an invalid handle
}

TEST(HandleStream, ReadsAndWritesAFile) {
  wchar_t dir[MAX_PATH], name[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, dir), 0u);
  ASSERT_NE(GetTempFileNameW(dir, L"tst", 0, name), 0u);
  // GetTempFileNameW has already created the file, so CREATE_ALWAYS is needed to open it again.
  TUniqueFileHandle file(CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  ASSERT_TRUE(file);
  THandleStream s(file.Get());
  const char text[] = "0123456789";
  EXPECT_EQ(s.Write(text, 10), 10);
  EXPECT_EQ(s.Size(), 10);
  s.SetPosition(4);
  char out[8] = {};
  // From position 4 only 6 of the 10 bytes remain. The zeroed buffer supplies the terminator that
  // the string comparison needs.
  EXPECT_EQ(s.Read(out, 8), 6);
  EXPECT_STREQ(out, "456789");
  file.Reset();
  EXPECT_EQ(GetFileAttributesW(name), INVALID_FILE_ATTRIBUTES) << "delete-on-close removed the file";
}

}  // namespace
