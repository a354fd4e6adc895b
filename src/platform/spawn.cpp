/*
 * Turns a SessionCommand into posix_spawn file actions and attributes and starts the program.
 * Standard descriptors 0 to 2 are opened or copied in turn, the directory is changed, and every
 * higher descriptor is closed. The child runs in a new session with default signal actions and an
 * empty mask. The argument and environment strings are copied into local vectors so c_vector can
 * take mutable pointers that stay valid until the spawn returns.
 */
#include "platform/spawn.hpp"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/c_string.hpp"
#include "common/os_error.hpp"

extern char** environ;

namespace vlm::platform {
namespace {

// Owns the spawn attributes and file actions for the one call that uses them.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// Pointers into `entries` (which must outlive them), null-terminated.
std::vector<char*> c_vector(std::vector<std::string>& entries) {
  std::vector<char*> pointers;
  for (std::string& entry : entries) pointers.push_back(entry.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::vector<std::string> own_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

Result<pid_t> spawn_in_new_session(const SessionCommand& command) {
  // Checked first because c_str() would end the string at its first NUL.
  if (holds_nul(command.program) || std::any_of(command.args.begin(), command.args.end(), holds_nul)) {
    return os_error(EINVAL);
  }

  SpawnSetup setup;
  // The order matters because a CopyOf may name a child descriptor set up just before. With stdio
  // {OpenPath pts, CopyOf 0, CopyOf 0}, the terminal is opened as 0 and then copied onto 1 and 2.
  for (int target = 0; target < 3; ++target) {
    if (const auto* open = std::get_if<OpenPath>(&command.stdio[target])) {
      posix_spawn_file_actions_addopen(&setup.actions, target, open->path.c_str(), open->flags, 0);
    } else {
      // A copy onto itself would keep a close-on-exec flag: glibc clears it.
      posix_spawn_file_actions_adddup2(&setup.actions, std::get<CopyOf>(command.stdio[target]).fd, target);
    }
  }
  if (command.start_dir) posix_spawn_file_actions_addchdir_np(&setup.actions, command.start_dir->c_str());
  // Descriptors of other modules may lack O_CLOEXEC: none goes along.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // With the full set, every signal is reset to its default action in the child, including those
  // this process ignores.
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setsigmask(&setup.attributes, &none);

  std::vector<std::string> args = command.args;
  std::vector<std::string> environment = command.environment;
  const std::vector<char*> argv = c_vector(args);
  const std::vector<char*> envp = c_vector(environment);

  pid_t pid = -1;
  const int rc = command.search_path
                     ? ::posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                                      envp.data())
                     : ::posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                                     envp.data());
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return os_error(rc);
  return pid;
}

}  // namespace vlm::platform
