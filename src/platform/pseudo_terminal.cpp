#include "platform/pseudo_terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "common/os_error.hpp"
#include "platform/spawn.hpp"

namespace vlm::platform {
namespace {

constexpr const char* kTerminalType = "TERM=xterm-256color";

// Waits until `fd` reports one of `events` or the latch is raised. Returns
// the events seen on `fd`, or nullopt when the latch was raised.
std::optional<short> wait_for(int fd, short events, const EventLatch& closed) {
  for (;;) {
    pollfd watched[2] = {{fd, events, 0}, {closed.fd(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // poll fails only for bad arguments or lack of memory: let the caller's
      // next system call report the condition.
      return events;
    }
    if (watched[1].revents != 0) return std::nullopt;
    return watched[0].revents;
  }
}

Result<UniqueFd> duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return os_error(errno);
  return UniqueFd(copy);
}

// This process's environment with the terminal type set.
std::vector<std::string> child_environment() {
  std::vector<std::string> entries = own_environment();
  std::erase_if(entries, [](const std::string& entry) { return entry.starts_with("TERM="); });
  entries.emplace_back(kTerminalType);
  return entries;
}

bool names_directory(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_directory(path, ignored);
}

}  // namespace

PtyReader::PtyReader(UniqueFd fd, std::shared_ptr<const EventLatch> closed)
    : fd_(std::move(fd)), closed_(std::move(closed)) {}

Result<size_t> PtyReader::read(std::span<char> buffer) {
  size_t got = 0;
  while (got < buffer.size()) {
    if (closed_->raised()) return size_t{0};
    const ssize_t n = ::read(fd_.get(), buffer.data() + got, buffer.size() - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (got > 0) break;
      if (!wait_for(fd_.get(), POLLIN, *closed_)) return size_t{0};
      continue;
    }
    // EIO: every holder of the child side has closed it. The bytes already
    // taken go out first; the next call meets the same end.
    if (errno == EIO || got > 0) break;
    return os_error(errno);
  }
  return got;
}

bool PtyReader::closed() const { return closed_->raised(); }

PtyWriter::PtyWriter(UniqueFd fd, std::shared_ptr<const EventLatch> closed)
    : fd_(std::move(fd)), closed_(std::move(closed)) {}

Status PtyWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    if (closed_->raised()) return Error("the terminal was closed");
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return os_error(errno);
    // The input queue is full: wait for room, or for the terminal to close.
    const auto seen = wait_for(fd_.get(), POLLOUT, *closed_);
    if (!seen) return Error("the terminal was closed");
    if ((*seen & POLLOUT) == 0 && (*seen & (POLLERR | POLLHUP | POLLNVAL)) != 0) return os_error(EIO);
  }
  return {};
}

PtyMaster::PtyMaster(UniqueFd fd, std::shared_ptr<EventLatch> closed)
    : fd_(std::move(fd)), closed_(std::move(closed)) {}

PtyMaster::~PtyMaster() {
  if (closed_) closed_->raise();
}

Status PtyMaster::resize(TerminalSize size) {
  const winsize window{size.rows, size.cols, 0, 0};
  if (::ioctl(fd_.get(), TIOCSWINSZ, &window) != 0) {
    return Error("cannot resize the terminal to " + std::to_string(size.cols) + " columns and " +
                     std::to_string(size.rows) + " rows: " + os_error_text(errno),
                 errno);
  }
  return {};
}

Result<PtyReader> PtyMaster::clone_reader() const {
  auto fd = duplicate(fd_.get());
  if (!fd) return std::move(fd).error();
  return PtyReader(std::move(*fd), closed_);
}

Result<PtyWriter> PtyMaster::take_writer() const {
  auto fd = duplicate(fd_.get());
  if (!fd) return std::move(fd).error();
  return PtyWriter(std::move(*fd), closed_);
}

Result<PtyPair> open_pseudo_terminal(TerminalSize size) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!master) return os_error(errno);
  char path[128];
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
      ::ptsname_r(master.get(), path, sizeof path) != 0) {
    return os_error(errno);
  }
  // Opened before the program starts, so the terminal never lacks a child
  // side while it starts (the master would report the end of the output).
  UniqueFd child_side(::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!child_side) return os_error(errno);
  const winsize window{size.rows, size.cols, 0, 0};
  if (::ioctl(master.get(), TIOCSWINSZ, &window) != 0) return os_error(errno);
  std::shared_ptr<EventLatch> closed = EventLatch::make();
  if (!closed) return os_error(errno);
  return PtyPair{PtyMaster(std::move(master), std::move(closed)), std::move(child_side), path};
}

void TerminalProcess::terminate() {
  if (pid_ <= 0) return;
  const pid_t pid = std::exchange(pid_, -1);
  // Reaps `pid` if it has ended; true when it is gone (reaped here, or not
  // our child any more).
  auto reaped = [pid](int options) {
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid, &status, options);
      if (done == pid) return true;
      if (done == 0) return false;
      if (errno != EINTR) return true;
    }
  };
  ::kill(pid, SIGHUP);
  const auto deadline = std::chrono::steady_clock::now() + kHangUpGrace;
  while (!reaped(WNOHANG)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      reaped(0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<TerminalProcess> start_on_terminal(const PtyPair& pair, const TerminalCommand& command) {
  const bool use_start_dir = command.start_dir && names_directory(*command.start_dir);
  std::error_code ignored;
  const std::filesystem::path dir = use_start_dir ? *command.start_dir : std::filesystem::current_path(ignored);
  auto failure = [&](int code) {
    return Error("cannot start \"" + command.program + "\" in \"" + dir.string() + "\": " + os_error_text(code), code);
  };

  SessionCommand session;
  session.program = command.program;
  session.search_path = true;
  session.args = {command.program};
  session.environment = child_environment();
  if (use_start_dir) session.start_dir = command.start_dir;
  // Opening the terminal by name in the new session makes it the session's
  // controlling terminal (a descriptor passed down would not).
  session.stdio = {OpenPath{pair.child_side_path, O_RDWR}, CopyOf{STDIN_FILENO}, CopyOf{STDIN_FILENO}};
  auto pid = spawn_in_new_session(session);
  if (!pid) return failure(*pid.error().os_code());
  return TerminalProcess(*pid);
}

}  // namespace vlm::platform
