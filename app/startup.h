// The steps of a start that come before the window: the update-helper test, the environment for the
// data folder and the web view, the process creation delay and the leftover update download folder.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace kv::app {

struct UpdateHandOver {
  std::string installer;
  std::string program;            // started again after the installer
  std::vector<std::string> args;  // passed on to it
};

// `args` are the arguments after the program path: "--korvelund-update-helper" I P "--" rest...
std::optional<UpdateHandOver> update_helper_call(std::span<const std::string> args);

// The update helper: puts the downloaded program in place of the target, then starts the target with
// the passed arguments without waiting. A failed install starts nothing. Writes nothing either way.
std::expected<void, OsError> update_helper_main(const UpdateHandOver& hand_over);

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that no descriptor opened later
// (the display connection, a log file) takes a standard one's number and receives its output.
void claim_standard_descriptors();

// "--data-dir" V, the data-folder override with its "webview" folder, and "--no-ffmpeg"; `args` are all
// arguments including the program path. Runs before any thread is started: it changes the environment.
void apply_startup_environment(std::span<const std::string> args);

// Milliseconds between the creation of the process and now, 0 when the clock went back.
double creation_delay_ms();

// "Korvelund-update" in the user's private temporary folder; none when that folder cannot be had.
std::optional<std::string> update_temp_folder();

// Removes the folder with everything inside (a link is removed, never followed). When that fails, a
// detached thread tries once more after `retry_after`. Answers whether the first removal left nothing.
bool remove_leftover_update_folder(const std::string& folder,
                                   std::chrono::milliseconds retry_after = std::chrono::seconds(10));

}  // namespace kv::app
