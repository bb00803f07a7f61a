/*
 * Tests the log line format, rounding milliseconds and padding to eight columns, and the escaping
 * of control characters and bad UTF-8 so text cannot start a new line. It also checks that the
 * start clock never runs backwards and that two threads writing at once never mix within one line.
 */
#include "app/log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "app/support.h"

namespace kv::app {
namespace {

// Milliseconds round to the nearest integer (0.4 gives 0, 1234.6 gives 1235) and are right-aligned
// in eight columns. A wider value, such as 100000000, is not truncated.
TEST(Log, PrefixRoundsAndPadsToEightColumns) {
  struct Case {
    double ms;
    const char* line;
  } cases[] = {
      {0.4, "       0 ms [startup] builder\n"},
      {123.4, "     123 ms [startup] builder\n"},
      {1234.6, "    1235 ms [startup] builder\n"},
      {100'000'000.0, "100000000 ms [startup] builder\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_format_line(c.ms, "startup", "builder"), c.line) << c.ms;
}

TEST(Log, ControlCharactersCannotForgeLines) {
  EXPECT_EQ(log_safe("a\nb\r\tc"), "a\\nb\\r\\tc");
  EXPECT_EQ(log_safe("\x1b[31mred\x7f"), "\\x1b[31mred\\x7f");
  EXPECT_EQ(log_safe("next\xc2\x85line"), "next\\u0085line");
  EXPECT_EQ(log_safe("bad\xff name"), "bad\xef\xbf\xbd name");
  EXPECT_EQ(log_safe("資料夾 é"), "資料夾 é");
  std::string line = log_format_line(5, "webview:warn", "hi\n       0 ms [data] forged");
  EXPECT_EQ(line, "       5 ms [webview:warn] hi\\n       0 ms [data] forged\n");
}

TEST(Log, ClockNeverGoesBack) {
  double m1 = ms_since_start();
  double m2 = ms_since_start();
  EXPECT_GE(m1, 0.0);
  EXPECT_GE(m2, m1);
}

// Two threads each write 500 lines of 3000 identical characters. Every captured line must be
// wholly one letter, and each count must reach 500.
TEST(Log, TwoThreadsNeverInterleaveWithinALine) {
  const std::string a(3000, 'a'), b(3000, 'b');
  constexpr int kLines = 500;
  std::string out;
  {
    test::StderrCapture capture;
    std::thread ta([&] {
      for (int i = 0; i < kLines; ++i) log_line("t", a);
    });
    std::thread tb([&] {
      for (int i = 0; i < kLines; ++i) log_line("t", b);
    });
    ta.join();
    tb.join();
    out = capture.text();
  }
  std::istringstream in(out);
  std::string line;
  int na = 0, nb = 0;
  while (std::getline(in, line)) {
    auto pos = line.find(" ms [t] ");
    ASSERT_NE(pos, std::string::npos) << line.substr(0, 40);
    // Adding 8 skips the " ms [t] " marker itself, leaving only the message.
    std::string text = line.substr(pos + 8);
    if (text == a) {
      ++na;
    } else if (text == b) {
      ++nb;
    } else {
      FAIL() << "mixed line: " << text.substr(0, 40);
    }
  }
  EXPECT_EQ(na, kLines);
  EXPECT_EQ(nb, kLines);
}

}  // namespace
}  // namespace kv::app
