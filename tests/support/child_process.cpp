/*
 * Runs a child program with its stdin and stdout on pipes. The constructor spawns it with a merged
 * environment, and write and close_stdin feed it. read_line buffers stdout and hands out whole
 * lines. wait polls for the exit and caches the status in status_; the destructor reads status_ to
 * decide whether the child must still be killed. finish chains these under one deadline: close
 * input, drain output, then wait.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vlm::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int in_pipe[2];
  int out_pipe[2];
  // O_CLOEXEC keeps every pipe end out of the child except the copies dup2 places on fd 0 and 1,
  // which do not carry the flag.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // A roomy output pipe: a fast child (a shell streaming through the host)
  // is not paced by when this process gets to read. Best effort.
  ::fcntl(out_pipe[0], F_SETPIPE_SZ, 1 << 20);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);

  std::vector<char*> args;
  // These pointers point into argv's strings, which must stay alive until posix_spawn returns.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // The given entries replace inherited ones of the same name.
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env_storage;
  // Example: inherited HOME=/a with given HOME=/b drops the inherited entry, and HOME=/b is
  // appended after the loop.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view inherited(*entry);
    const bool replaced = std::any_of(env.begin(), env.end(),
                                      [&](const std::string& given) { return name_of(given) == name_of(inherited); });
    if (!replaced) env_storage.emplace_back(inherited);
  }
  for (const auto& entry : env) env_storage.push_back(entry);
  std::vector<char*> envp;
  for (auto& entry : env_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // posix_spawn, unlike posix_spawnp, does not search PATH, so argv[0] must be a path.
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    throw std::runtime_error("posix_spawn " + argv[0] + " failed");
  }
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  ::signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // status_ set means wait has already reaped the child; otherwise it is killed and reaped here so
  // no zombie is left.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

void ChildProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("write to child failed");
    }
    // A short write continues from where the pipe stopped.
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Example: buffered_ "ab\ncd" with consumed_ 0 returns "ab" and sets consumed_ to 3; "cd"
    // waits for its newline.
    if (const auto end = buffered_.find('\n', consumed_); end != std::string::npos) {
      std::string line = buffered_.substr(consumed_, end - consumed_);
      consumed_ = end + 1;
      return line;
    }
    // Drop what was handed out before reading more, so large output costs
    // one copy per read rather than one per line.
    buffered_.erase(0, consumed_);
    consumed_ = 0;
    // At end of output, trailing bytes with no newline are never returned.
    if (eof_) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd watch{stdout_fd_, POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[65536];
    const ssize_t got = ::read(stdout_fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // End of output or a read error sets eof_; the loop still returns any whole lines left before
    // giving nullopt.
    if (got <= 0) {
      eof_ = true;
      continue;
    }
    buffered_.append(chunk, static_cast<size_t>(got));
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Example: a child killed by SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<int> ChildProcess::finish(std::chrono::milliseconds timeout) {
  close_stdin();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  // Lines are read and dropped until end of output or the deadline; whatever time is left goes to
  // wait.
  while (left().count() > 0 && read_line(left())) {
  }
  return wait(left());
}

}  // namespace vlm::test
