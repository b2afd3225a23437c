// The program file this process runs, as installed: what a restart starts again and what the
// updater replaces. Once an update has renamed a new file over the installed one, the running
// image is a deleted file that only /proc/self/exe still reaches; the installed path, kept
// from the start, names the new program.
#pragma once

#include <filesystem>
#include <optional>

namespace tessaline::platform {

// The resolved path of the running program, read on the first call and kept for the rest of the
// run, so later calls give the same path even after the file there was replaced. Call it at
// start, before anything can replace the file. Nothing when the system does not say, or when the
// file at that path is no longer the one running (it was replaced or removed before the first
// call). Any thread.
std::optional<std::filesystem::path> installed_executable();

// What a restart runs: `installed` when it names an executable regular file now (after an
// update, the new program), else "/proc/self/exe", the image this process runs.
std::filesystem::path relaunch_program(const std::optional<std::filesystem::path>& installed);

}  // namespace tessaline::platform
