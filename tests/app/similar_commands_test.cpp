/*
 * Checks that sim_cancel flags only the job slot named by its kind. "images" and "folders" select
 * their own slots, and any other text, including the capitalised "Images", cancels the videos job.
 * The reply is null whether or not a job is installed in the slot.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "app/commands/registry.h"
#include "app/router.h"
#include "app/state.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;

TEST(SimCancel, KindsNameTheirSlotsAndAnyOtherTextTheVideos) {
  AppState state;
  Router router{state, AppHandle{}, RouterThreads{1, 1}};
  register_all_commands(router);
  auto call = [&](std::string body) {
    std::promise<Reply> p;
    auto f = p.get_future();
    router.dispatch("sim_cancel", std::move(body), [&](Reply r) { p.set_value(std::move(r)); });
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get().body;
  };
  EXPECT_EQ(call(R"({"kind":"videos"})"), "null");  // empty slots: nothing happens
  // The jobs are installed straight into the state's slots, so the command finds them without any
  // search being started.
  auto images = sim_job_new<MediaHash>(1);
  auto videos = sim_job_new<VideoHash>(1);
  auto folders = sim_job_new<SimFolderPair>(1);
  state.jobs.images.install(images);
  state.jobs.videos.install(videos);
  state.jobs.folders.install(folders);

  EXPECT_EQ(call(R"({"kind":"Images"})"), "null");
  // The capitalised kind cancelled the videos job, not the images job.
  EXPECT_TRUE(videos->progress->cancelled);
  EXPECT_FALSE(images->progress->cancelled);
  EXPECT_EQ(call(R"({"kind":"images"})"), "null");
  EXPECT_TRUE(images->progress->cancelled);
  EXPECT_FALSE(folders->progress->cancelled);
  EXPECT_EQ(call(R"({"kind":"folders"})"), "null");
  EXPECT_TRUE(folders->progress->cancelled);
  // Cancelling only sets the flag; running stays true.
  EXPECT_TRUE(folders->running);  // a cancel leaves the job to finish on its own
}

}  // namespace
}  // namespace kv::app
