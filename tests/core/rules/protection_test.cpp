/*
 * Tests protection_reason, which maps a path and a ProtectedPaths set of lists to an optional
 * ProtectionReason carrying a message and a warn_only flag, and protected_paths, which builds
 * those lists for the running machine. fixture_lists supplies fixed lists, so the verdicts do not
 * depend on the host's mounts. The expected messages are held as constants and compared byte for
 * byte, so changing a message in the code means changing it here. Some verdicts also look at the
 * real filesystem, such as the project check for node_modules.
 */
#include "core/rules/protection.h"

#include <gtest/gtest.h>

#include <string>

#include "core/rules/installed.h"
#include "fixtures/env_var.h"
#include "fixtures/temp_tree.h"

namespace kv {
namespace {

// This machine's lists as protected_paths builds them, with a fixture mount table and own folder.
ProtectedPaths fixture_lists() {
  ProtectedPaths l;
  l.tops = {"", "/boot/efi", "/mnt/win", "/mnt/nas", "/media/usb"};
  l.system = {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib64", "/proc",
              "/run", "/sbin", "/srv", "/sys", "/usr", "/var"};
  l.programs = {"/opt", "/snap", "/usr/local", "/var/lib/flatpak"};
  l.profiles = {"/home"};
  l.homes = {"/root"};
  l.own = {"/srv/korvelund/bin-own"};
  l.temp = {"/tmp"};
  return l;
}

// Each constant is compared exactly against got->text. Any change in wording or punctuation breaks
// these tests.
constexpr const char* kTop = "這是整顆磁碟的最上層，不能整個刪除。";
constexpr const char* kSystem = "這是系統資料夾，刪了電腦可能無法正常開機。";
constexpr const char* kPrograms = "這裡是已安裝的程式。要移除程式，請到系統的軟體管理程式裡解除安裝。";
constexpr const char* kProfile = "這是使用者帳戶的主資料夾，裡面有登入系統需要的設定，不能整個刪除。";
constexpr const char* kAv = "這是防毒軟體自己保護的檔案，刪不掉，也不建議刪。";
constexpr const char* kOwn = "這是科維倫德（Korvelund）程式本身所在的資料夾。";

TEST(Protection, VerdictsOverLinuxPaths) {
  test::EnvVar xdg("XDG_DATA_HOME", "/home/guest/.local/share");
  ProtectedPaths l = fixture_lists();
  // The own folder outside any system folder, so its own text shows.
  l.own = {"/data/apps/korvelund"};
  // Paths are normalised before they are matched. Doubled slashes, letter case, trailing slashes
  // and ".." are all resolved, so "/home/guest/../../usr/bin" is judged as /usr/bin. A listed
  // folder is protected itself, while items below a top, a profile or a home folder are not.
  // /usr/local gets the programs text even though it lies inside /usr.
  const std::pair<const char*, const char*> cases[] = {
      {"/", kTop},
      {"//", kTop},
      {"/mnt/win", kTop},
      {"/MNT/Win/", kTop},
      {"/mnt/nas", kTop},
      {"/mnt/nas/photos", nullptr},
      {"/usr", kSystem},
      {"/etc/passwd", kSystem},
      {"/boot", kSystem},
      {"/var/tmp", kSystem},
      {"/var/tmp/x", nullptr},
      {"/usr/lib/../bin", kSystem},
      {"/home/guest/../../usr/bin", kSystem},
      {"/opt", kPrograms},
      {"/opt/app/bin", kPrograms},
      {"/usr/local", kPrograms},
      {"/usr/local/bin/tool", kPrograms},
      {"/home", kProfile},
      {"/home/guest", kProfile},
      {"/home/guest/Downloads", nullptr},
      {"/root", kProfile},
      {"/root/notes", nullptr},
      {"/tmp", nullptr},
      {"/data/apps/korvelund", kOwn},
      {"/data/apps/korvelund/korvelund", kOwn},
      {"/mnt/win/ProgramData/Microsoft/Windows Defender/Scans", kAv},
      {"/mnt/win/ProgramData/Microsoft/Windows Defenders", nullptr},
      {"/mnt/win/programdata/eset", kAv},
      {"/mnt/win/System Volume Information/x", "這是 Windows 存放系統還原等資料的地方，不能刪除。"},
      {"/mnt/win/$RECYCLE.BIN/S-1-5-21/x", "這是垃圾桶本身；要釋放空間請用「清空垃圾桶」。"},
      {"/media/usb/.Trash-1000", "這是垃圾桶本身；要釋放空間請用「清空垃圾桶」。"},
      {"/home/guest/.local/share/Trash/files/a", "這是垃圾桶本身；要釋放空間請用「清空垃圾桶」。"},
      {"/home/guest/.trash-notes", nullptr},
  };
  for (const auto& [path, want] : cases) {
    auto got = protection_reason(path, l);
    if (!want) {
      EXPECT_FALSE(got) << path << " -> " << (got ? got->text : "");
    } else {
      ASSERT_TRUE(got) << path;
      EXPECT_EQ(got->text, want) << path;
      // Every blocking verdict in the table is a hard refusal, never just a warning.
      EXPECT_FALSE(got->warn_only) << path;
    }
  }
  // A warning comes only from a program-data list, and not for an item in a temp folder inside it.
  l.program_data = {"/data/shared"};
  l.temp.push_back("/data/shared/tmp");
  EXPECT_EQ(
      protection_reason("/data/shared/app/cache", l),
      (ProtectionReason{"這裡存放各種程式的共用設定與資料，刪錯可能讓程式無法執行；確定不需要再刪。", true}));
  EXPECT_TRUE(protection_reason("/data/shared", l)->warn_only);
  EXPECT_FALSE(protection_reason("/data/shared/tmp/x", l));
  EXPECT_FALSE(protection_reason("/data/sharedx", l));
}

TEST(Protection, NodeModulesNeedAProjectBesideThem) {
  test::TempDir tmp;
  const auto root = tmp.path();
  const ProtectedPaths l = fixture_lists();
  test::write_text(root / "Site/package.json", "{}");
  test::write_text(root / "Site/yarn.lock", "#");
  std::filesystem::create_directories(root / "Site/node_modules/dep");
  test::write_text(root / "Bare/package.json", "{}");
  std::filesystem::create_directories(root / "Bare/node_modules");
  EXPECT_FALSE(protection_reason((root / "Site/node_modules").string(), l));
  EXPECT_FALSE(protection_reason((root / "Site/node_modules/dep").string(), l));
  auto bare = protection_reason((root / "Bare/node_modules").string(), l);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->text, std::string(kNotAProjectText));
}

TEST(Protection, ThisMachinesLists) {
  test::EnvVar home("HOME", "/root");
  // Built from the real machine with HOME set to /root, which lies outside /home and therefore
  // lands in homes.
  const ProtectedPaths l = protected_paths();
  EXPECT_EQ(l.profiles, std::vector<std::string>{"/home"});
  EXPECT_EQ(l.homes, std::vector<std::string>{"/root"});
  EXPECT_TRUE(l.program_data.empty());
  EXPECT_TRUE(std::is_sorted(l.programs.begin(), l.programs.end()));
  // Exactly one program folder is expected, and every path below it gets kOwn.
  ASSERT_EQ(l.own.size(), 1u);
  EXPECT_EQ(protection_reason("/", l)->text, kTop);
  EXPECT_EQ(protection_reason("/root", l)->text, kProfile);
  EXPECT_EQ(protection_reason(l.own[0] + "/anything", l)->text, kOwn);
  {
    test::EnvVar inside("HOME", "/home/me");
    EXPECT_TRUE(protected_paths().homes.empty());  // /home/me is covered by the profiles folder
  }
  // Antivirus folder names are matched relative to each top, and here "/" is one of them. The next
  // check shows the last name must match as a whole component.
  EXPECT_TRUE(is_av_folder("/programdata/sentinel/x"));  // below "/" on this machine
  EXPECT_FALSE(is_av_folder("/programdata/sentinelx"));
}

}  // namespace
}  // namespace kv
