/*
 * Checks parse_launch_options on argument lists, both the parsed fields and the JSON text
 * launch_options_json makes of them; json_of chains the two so a test compares one string.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace kv::app {
namespace {

std::string json_of(std::vector<std::string> args) {
  return launch_options_json(parse_launch_options(args));
}

// The first --theme counts, and an invalid first value is not replaced by a later valid one.
// Values and switch names are case-sensitive. A value is taken even when it looks like a switch,
// and that switch is still set: --scan --mft gives scan "--mft" and mft true. --scan=/home and a
// trailing valueless switch set nothing.
TEST(LaunchOptions, SwitchRules) {
  const std::string none =
      R"({"scan":null,"theme":null,"onboarding":null,"simulateNetwork":false,"moveBase":null,"exportDir":null,"mft":false})";
  EXPECT_EQ(json_of({}), none);

  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> scan, theme, onboarding, move_base, export_dir;
    bool simulate_network = false, mft = false;
  } cases[] = {
      {{"--theme", "Dark"}},
      {{"--theme", "light", "--theme", "dark"}, {}, "light"},
      {{"--theme", "blue", "--theme", "dark"}},
      {{"--scan"}},
      {{"--scan", "--mft"}, "--mft", {}, {}, {}, {}, false, true},
      {{"--scan", ""}, ""},
      {{"--onboarding", "skip"}, {}, {}, "skip"},
      {{"--onboarding", "SHOW"}},
      {{"--scan=/home"}},
      {{"--MFT", "--Simulate-network"}},
      {{"--simulate-network", "--move-base", "/mnt/b", "--export-dir", "/tmp/x", "--export-dir", "/y"},
       {},
       {},
       {},
       "/mnt/b",
       "/tmp/x",
       true},
      {{"--export-dir", "--simulate-network"}, {}, {}, {}, {}, "--simulate-network", true},
      {{"x", "--scan", "/data", "--scan", "/other", "--move-base"}, "/data"},
  };
  for (const auto& c : cases) {
    LaunchOptions o = parse_launch_options(c.args);
    std::string label = c.args.empty() ? "" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(o.scan, c.scan) << label;
    EXPECT_EQ(o.theme, c.theme) << label;
    EXPECT_EQ(o.onboarding, c.onboarding) << label;
    EXPECT_EQ(o.move_base, c.move_base) << label;
    EXPECT_EQ(o.export_dir, c.export_dir) << label;
    EXPECT_EQ(o.simulate_network, c.simulate_network) << label;
    EXPECT_EQ(o.mft, c.mft) << label;
  }
}

TEST(LaunchOptions, JsonKeyOrderAndEscapes) {
  EXPECT_EQ(json_of({"--scan", "/home/a \"b\"", "--theme", "dark", "--onboarding", "show", "--mft"}),
            R"({"scan":"/home/a \"b\"","theme":"dark","onboarding":"show","simulateNetwork":false,)"
            R"("moveBase":null,"exportDir":null,"mft":true})");
  // A path that is not valid UTF-8 still gives valid JSON.
  EXPECT_EQ(json_of({"--scan", "/x\xff"}).substr(0, 16), "{\"scan\":\"/x\xef\xbf\xbd\",");
}

}  // namespace
}  // namespace kv::app
