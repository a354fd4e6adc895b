#include "update/restart_waiter.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "common/os_error.hpp"
#include "platform/spawn.hpp"

namespace vlm::update {
namespace {

constexpr const char* kShell = "/bin/sh";
constexpr const char* kScript = R"(if read -r _; then exit 0; fi; exec "$1" </dev/null)";

// Writes one line; a waiter that is gone already is no failure, and its
// closed pipe must not end this process with SIGPIPE.
void write_line_quietly(int fd) {
  sigset_t pipe_signal;
  sigset_t previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  ssize_t written = 0;
  do {
    written = ::write(fd, "\n", 1);
  } while (written < 0 && errno == EINTR);
  if (written < 0 && errno == EPIPE) {
    const timespec now{};
    ::sigtimedwait(&pipe_signal, nullptr, &now);  // takes the pending SIGPIPE back
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

Result<RestartWaiter> RestartWaiter::start(const std::filesystem::path& exe) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return os_error(errno);
  platform::UniqueFd read_end(ends[0]);
  platform::UniqueFd write_end(ends[1]);

  platform::SessionCommand command;
  command.program = kShell;
  command.args = {kShell, "-c", kScript, "brenvik-upd-" + std::to_string(::getpid()), exe.string()};
  command.environment = platform::own_environment();
  command.stdio = {platform::CopyOf{read_end.get()}, platform::OpenPath{"/dev/null", O_WRONLY},
                   platform::CopyOf{STDOUT_FILENO}};
  auto pid = platform::spawn_in_new_session(command);
  if (!pid) return std::move(pid).error();
  return RestartWaiter(*pid, std::move(write_end));
}

void RestartWaiter::cancel() {
  if (pid_ <= 0) return;
  write_line_quietly(line_.get());
  line_.reset();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void RestartWaiter::release() && {
  // The descriptor is left open on purpose: the kernel closes it at our end.
  static_cast<void>(line_.release());
  pid_ = -1;
}

}  // namespace vlm::update
