// A child process with pipes to its stdin and stdout (stderr is inherited),
// for tests that drive a real program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::test {

class ChildProcess {
 public:
  // Starts argv[0] (a path) with the current environment, in which `env`
  // entries ("NAME=value") replace or add variables.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  // Kills the child if it still runs, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void write(std::string_view bytes);
  void close_stdin();

  // The next line of stdout without its line end, or nullopt at end of
  // output or when `timeout` passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

  // Waits for the exit; the exit status, 128 + signal for a signal, or
  // nullopt if it did not end in time.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Whether the exit has been seen (by wait or finish).
  bool ended() const { return status_.has_value(); }

  // Closes stdin and lets the child end by itself, reading and dropping its
  // output meanwhile (a child blocked on a full pipe would never end). As
  // wait: the status, or nullopt if it did not end in time.
  std::optional<int> finish(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string buffered_;
  size_t consumed_ = 0;  // bytes of buffered_ already handed out as lines
  bool eof_ = false;
  std::optional<int> status_;
};

}  // namespace vlm::test
