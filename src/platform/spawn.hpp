// Starting a program on its own: in a new session (no controlling terminal
// of ours, untouched by our terminal's signals), with every signal at its
// default action and none blocked, and with no descriptor of ours but the
// three standard ones it is given. Under the local terminals' shells and the
// updater's restart waiter.
//
// posix_spawn: safe in a threaded program, and it returns only once the exec
// has succeeded or failed (a child whose exec failed is reaped). The caller
// owns the started process: it waits for it, or lets it outlive us.
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace vlm::platform {

// A file opened in the child (open(2) flags).
struct OpenPath {
  std::string path;
  int flags = 0;
};

// A copy of a descriptor: one of ours, or a standard descriptor of the child
// set up before this one (they are set up in the order 0, 1, 2).
struct CopyOf {
  int fd = -1;
};

struct SessionCommand {
  std::string program;             // a path, or with `search_path` a name sought along PATH
  bool search_path = false;
  std::vector<std::string> args;   // the argument vector, its name first
  std::vector<std::string> environment;  // "NAME=value" entries
  std::optional<std::filesystem::path> start_dir;  // else our current directory
  std::array<std::variant<OpenPath, CopyOf>, 3> stdio;
};

// The started process's id. Fails with the system's error (its os_code set),
// also for a NUL inside the program's name or an argument (EINVAL), which
// could otherwise start some shorter name.
Result<pid_t> spawn_in_new_session(const SessionCommand& command);

// This process's environment, entries "NAME=value".
std::vector<std::string> own_environment();

}  // namespace vlm::platform
