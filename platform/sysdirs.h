// The folders of this machine that stand for Windows' system, program, profile and temporary folders:
// what protection verdicts refuse and what clean-up rules may never offer.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kv {

struct SystemDirs {
  std::vector<std::string> os;        // /bin /boot /dev /etc /lib* /proc /run /sbin /srv /sys /usr /var
  std::vector<std::string> programs;  // /opt /usr/local /snap /var/lib/flatpak
  std::string home;                   // $HOME when absolute and not "/", else empty
  std::string users = "/home";
  std::string temp;  // $TMPDIR when absolute, else /tmp
};

// Read from the environment at every call.
SystemDirs system_dirs();

// $TMPDIR when it is the user's own private folder: absolute, a real folder (not a link), owned by the
// effective user and writable by neither group nor others. The shared /tmp never qualifies.
std::optional<std::string> private_tmpdir();

}  // namespace kv
