// Permanent deletion of 200,000 files in 10,000 folders against `rm -rf` of the same tree, both in one
// run: prints both times and the ratio (target: at most 1.5).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/ops/delete.h"

namespace {

// Folder d goes in root/<d/100>/<d>, so the default 10,000 folders sit in 100 middle folders of
// 100 each. Each file holds one byte. A file whose open fails is left out without a message, so
// the tree can hold fewer than folders × files_per_folder files.
void make_tree(const std::string& root, int folders, int files_per_folder) {
  std::filesystem::create_directories(root);
  for (int d = 0; d < folders; ++d) {
    std::string dir = root + "/" + std::to_string(d / 100) + "/" + std::to_string(d);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < files_per_folder; ++f) {
      int fd = ::open((dir + "/f" + std::to_string(f)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        if (::write(fd, "x", 1) != 1) std::perror("write");
        ::close(fd);
      }
    }
  }
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Both counts go through atoi, so an argument that is not a number gives 0. The defaults give
  // 10,000 × 20 = 200,000 files.
  const int folders = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int per = argc > 2 ? std::atoi(argv[2]) : 20;
  // mkdtemp rewrites the trailing XXXXXX in place, which is why the string's own buffer is passed
  // to it.
  std::string base = (std::filesystem::temp_directory_path() / "kv-delete-bench-XXXXXX").string();
  if (!::mkdtemp(base.data())) return 1;

  make_tree(base + "/rm", folders, per);
  auto t0 = std::chrono::steady_clock::now();
  // system runs rm through a shell, so the rm time includes starting the shell and rm. The path is
  // single-quoted.
  std::string cmd = "rm -rf '" + base + "/rm'";
  if (std::system(cmd.c_str()) != 0) return 1;
  const double rm_s = seconds_since(t0);

  make_tree(base + "/ours", folders, per);
  std::atomic<bool> stop{false};
  t0 = std::chrono::steady_clock::now();
  // The empty callback drops every progress message. stop stays false, so the deletion is never
  // cancelled.
  auto r = kv::delete_permanent_item(base + "/ours", stop, [](const kv::DeleteProgressMsg&) {});
  const double ours_s = seconds_since(t0);

  std::filesystem::remove_all(base);
  std::printf("files %d: delete_permanent_item %.3f s (%llu removed), rm -rf %.3f s, ratio %.2f\n",
              folders * per, ours_s, static_cast<unsigned long long>(r.files_done), rm_s, ours_s / rm_s);
  return 0;
}
