// Similar videos: fingerprinting 8 generated 60 s 640 x 360 clips through video_pool against the same
// six command lines per clip (ffprobe and five ffmpeg stills) run bare, output to temporary files, at
// the same parallelism in the same run (target at most 1.1), and a rerun served from the cache against
// the first run (target at most 0.05). Needs ffmpeg; the clips go to a private temporary folder.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/dupes/simvideos.h"
#include "core/dupes/videotools.h"
#include "ratio.h"

// The current environment is handed to each spawned tool.
extern char** environ;

namespace {

// The bare runs and video_pool both use this count, so both sides of the ratio run at the same
// parallelism.
constexpr unsigned kWorkers = 4;
// The spawned tools use these fixed paths, while clip generation runs "ffmpeg" through the shell's
// search path.
const kv::VideoTools kTools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};

struct Clips {
  std::filesystem::path dir;
  std::vector<kv::MediaItem> items;
};

const Clips& clips() {
  // The clips are built once, on first use. If mkdtemp fails, an empty Clips comes back, and main
  // rejects it because the count is not 8.
  static Clips c = [] {
    Clips c;
    std::string tmpl = (std::filesystem::temp_directory_path() / "kv-videos-bench-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX inside tmpl, so tmpl then names the new folder.
    if (!::mkdtemp(tmpl.data())) return c;
    c.dir = tmpl;
    const char* sources[] = {"testsrc",    "testsrc2",   "mandelbrot", "smptebars",
                             "rgbtestsrc", "yuvtestsrc", "cellauto",   "life"};
    uint32_t id = 0;
    for (const char* src : sources) {
      const std::string out = tmpl + "/" + src + ".mp4";
      // Each clip comes from a lavfi test source at 25 frames per second for 60 seconds. Standard
      // input comes from /dev/null, and -nostdin is also passed, so ffmpeg never reads the
      // terminal.
      const std::string cmd = fmt::format(
          "ffmpeg -y -v error -nostdin -f lavfi -i {}=size=640x360:rate=25 -t 60 -pix_fmt yuv420p '{}' "
          "</dev/null",
          src, out);
      // A clip whose command fails is skipped, and id advances only on success, so the ids stay 0,
      // 1, 2 and so on.
      if (std::system(cmd.c_str()) != 0) continue;
      c.items.push_back({out, std::filesystem::file_size(out), id++, 1700000000});
    }
    return c;
  }();
  return c;
}

// One bare run: argv with standard output into `out`, standard error on /dev/null.
void run_bare(const std::vector<std::string>& argv, const std::string& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptors 0, 1 and 2 are opened in the child, so only standard output goes to the file.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // args[0] is used as a path with no search. If the spawn fails, nothing is waited for, and the
  // child's exit status is never checked.
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}

void BM_Bare(benchmark::State& state) {
  const Clips& c = clips();
  for (auto _ : state) {
    // Workers claim clips through this shared counter with fetch_add until it passes the last
    // index.
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < kWorkers; ++w)
      threads.emplace_back([&, w] {
        // Each worker has its own output file, which every run truncates, so the outputs never
        // pile up.
        const std::string out = (c.dir / ("bare" + std::to_string(w))).string();
        for (size_t i; (i = next.fetch_add(1)) < c.items.size();) {
          const std::string input = "file:" + c.items[i].path;
          run_bare({kTools.ffprobe, "-v", "error", "-select_streams", "v:0", "-show_entries",
                    "stream=width,height:format=duration", "-of", "json", input},
                   out);
          // One ffmpeg runs per frame time, and each time is scaled by the 60 s clip length into
          // seconds.
          for (double f : kv::kFrameTimes)
            run_bare(kv::ffmpeg_frame_args(kTools, input, f * 60.0, kv::kFingerprintStillWidth), out);
        }
      });
    for (std::thread& t : threads) t.join();
  }
}

void BM_Fingerprint(benchmark::State& state) {
  const Clips& c = clips();
  for (auto _ : state) {
    // A fresh cache in each iteration makes every clip go through full fingerprinting.
    kv::VideoCache cache;
    kv::SimProgress progress;
    auto found = kv::video_pool(kTools, c.items, cache, progress, kWorkers);
    if (found.size() != c.items.size()) state.SkipWithError("a clip was not fingerprinted");
  }
}

void BM_Rerun(benchmark::State& state) {
  const Clips& c = clips();
  kv::VideoCache filled;
  kv::SimProgress first;
  // An untimed first run fills the cache and saves it inside the clip folder, so the cleanup in
  // main removes it too.
  kv::video_pool(kTools, c.items, filled, first, kWorkers);
  const std::string file = (c.dir / "video-hash-cache-v2.json").string();
  (void)kv::video_cache_save(filled, file);
  for (auto _ : state) {
    // Each timed rerun loads the file, runs the pool and saves again, so the load and save costs
    // count against the 0.05 target.
    kv::VideoCache cache = kv::video_cache_load(file);
    kv::SimProgress progress;
    kv::video_pool(kTools, c.items, cache, progress, kWorkers);
    (void)kv::video_cache_save(cache, file);
    if (progress.cache_hits.load() != c.items.size()) state.SkipWithError("the rerun missed the cache");
  }
}

// Three fixed iterations on wall-clock time, because the work happens in other threads and child
// processes.
BENCHMARK(BM_Bare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Fingerprint)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Rerun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // Calling clips() here builds the clips before any benchmark starts, so their creation is never
  // timed.
  if (clips().items.size() != 8) {
    std::fprintf(stderr, "videos_bench: ffmpeg could not make the clips\n");
    return 1;
  }
  const int rc =
      kv::bench::run_with_ratios(argc, argv,
                                 {{"BM_Fingerprint/iterations:3/real_time", "BM_Bare/iterations:3/real_time",
                                   "fingerprinting over bare runs", 1.1},
                                  {"BM_Rerun/iterations:3/real_time", "BM_Fingerprint/iterations:3/real_time",
                                   "rerun over first run", 0.05}});
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing.
  std::filesystem::remove_all(clips().dir, ec);
  return rc;
}
