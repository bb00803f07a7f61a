/*
 * Checks that os_error_text gives an errno's system message with "(os error N)" appended and that
 * last_os_error takes both from errno. It also checks that windows_error_code maps each errno
 * listed to its expected code, with 0 and EOVERFLOW both giving 0.
 */
#include "platform/errors.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(OsErrorText, CarriesMessageAndCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  errno = EACCES;
  OsError e = last_os_error();
  EXPECT_EQ(e.code, EACCES);
  EXPECT_EQ(e.message, "Permission denied (os error 13)");
}

TEST(WindowsErrorCode, NearestCodeChoosesTheMessageRow) {
  struct Case {
    int errno_code;
    int windows;
  } cases[] = {
      {ENOENT, 2},          {ENOTDIR, 3},    {EACCES, 5},      {EPERM, 5},          {ENOMEDIUM, 21},
      {ESTALE, 64},         {EREMOTEIO, 59}, {ENETDOWN, 1222}, {ENETUNREACH, 1231}, {EHOSTUNREACH, 1232},
      {EKEYREJECTED, 1326}, {0, 0},          {EOVERFLOW, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(windows_error_code(c.errno_code), c.windows) << c.errno_code;
}

}  // namespace
}  // namespace kv
