// vlm-headless: the host without a window. Requests arrive as JSON lines on
// stdin; answers and events leave as JSON lines on stdout (line_protocol.hpp).
// Synchronous commands run on this main thread in input order. At the end of
// input the driver waits until every request has been answered, then ends.
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "common/process_end.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "headless/line_protocol.hpp"

namespace {

// All output lines go through here, whole, one writer at a time.
class LineOutput final : public vlm::Emitter {
 public:
  // One write(2) per line rather than stdio's 4 KiB pieces: a terminal's
  // 8 KiB output event is one line of 11 KB, and each piece would wake the
  // reader of the pipe. A reader that has gone away loses the line.
  void write_line(std::string line) {
    line += '\n';
    std::lock_guard lock(mutex_);
    for (std::string_view rest(line); !rest.empty();) {
      const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return;
      rest.remove_prefix(static_cast<size_t>(written));
    }
  }

  void emit(std::string_view event, std::string payload_json) override {
    write_line(vlm::headless::event_line(event, payload_json));
  }

 private:
  std::mutex mutex_;
};

// Counts requests not yet answered.
class Outstanding {
 public:
  void begin() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void end() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) drained_.notify_all();
  }
  void wait_until_none() {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable drained_;
  size_t count_ = 0;
};

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  LineOutput output;
  Outstanding outstanding;
  auto state = vlm::make_app_state();
  // Tests and benchmarks shorten the connections' time limits
  // ("connect=200,hostkey=100,..." in milliseconds: ssh/ssh_state.hpp).
  if (const char* limits = std::getenv("VLM_SSH_TIMEOUTS")) {
    if (auto set = vlm::ssh::set_timeouts_from_text(state->ssh.timeouts, limits); !set) {
      std::fprintf(stderr, "VLM_SSH_TIMEOUTS: %s\n", vlm::err(set.error()).c_str());
      return 2;
    }
  }
  // Lives until the process ends: tasks may still reference it while the process ends.
  auto* dispatcher = new vlm::Dispatcher(*state, output);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = vlm::headless::parse_request(line);
    if (!request) {
      output.write_line(vlm::headless::reply_line(nullptr, vlm::Reply::error(vlm::err(request.error()))));
      continue;
    }
    outstanding.begin();
    dispatcher->dispatch(request->cmd, std::move(request->args), [&, id = std::move(request->id)](vlm::Reply reply) {
      output.write_line(vlm::headless::reply_line(id, reply));
      outstanding.end();
    });
  }
  outstanding.wait_until_none();
  // The program does no work of its own at exit: connections are not closed
  // gracefully and nothing is written.
  vlm::end_process(0);
}
