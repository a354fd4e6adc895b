// vlm-headless: the host without a window. Requests arrive as JSON lines on
// stdin; answers and events leave as JSON lines on stdout (line_protocol.hpp).
// Synchronous commands run on this main thread in input order. At the end of
// input the driver waits until every request has been answered, then ends.
// An installed update ends it sooner: the installation asks through the
// application state, which wakes the reading loop, and the loop ends the
// program between two requests (core/program_end.hpp).
//
// Settings for tests and benchmarks come from the environment: shorter SSH
// time limits (VLM_SSH_TIMEOUTS) and the update server, its key, a CA file
// and a transfer limit (VLM_UPDATE_*, update/settings.hpp).
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "common/process_end.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "headless/line_protocol.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/unique_fd.hpp"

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

  // For the program's end: waits for a line being written, then lets no
  // other one start.
  void hold() { mutex_.lock(); }

 private:
  std::mutex mutex_;
};

// Wakes the reading loop from any thread.
class Wakeup {
 public:
  Wakeup() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  bool ok() const { return static_cast<bool>(event_); }
  int fd() const { return event_.get(); }
  void raise() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(event_.get(), &one, sizeof one);
  }
  void clear() {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(event_.get(), &count, sizeof count);
  }

 private:
  vlm::platform::UniqueFd event_;
};

}  // namespace

int main() {
  vlm::platform::raise_descriptor_limit();
  LineOutput output;
  Wakeup wakeup;
  if (!wakeup.ok()) {
    std::perror("eventfd");
    return 1;
  }
  std::atomic<size_t> outstanding{0};
  std::atomic<bool> end_asked{false};

  auto state = vlm::make_app_state();
  // Tests and benchmarks shorten the connections' time limits
  // ("connect=200,hostkey=100,..." in milliseconds: ssh/ssh_state.hpp).
  if (const char* limits = std::getenv("VLM_SSH_TIMEOUTS")) {
    if (auto set = vlm::ssh::set_timeouts_from_text(state->ssh.timeouts, limits); !set) {
      std::fprintf(stderr, "VLM_SSH_TIMEOUTS: %s\n", vlm::err(set.error()).c_str());
      return 2;
    }
  }
  if (auto read = vlm::update::read_environment(state->updater.settings); !read) {
    std::fprintf(stderr, "%s\n", vlm::err(read.error()).c_str());
    return 2;
  }
  state->end_program = [&] {
    end_asked = true;
    wakeup.raise();
  };
  // Lives until the process ends: tasks may still reference it then.
  auto* dispatcher = new vlm::Dispatcher(*state, output);

  const auto end_if_asked = [&] {
    if (!end_asked) return;
    output.hold();
    vlm::end_program_now();
  };
  const auto handle = [&](const vlm::headless::LineSplitter::Line& line) {
    if (line.too_long) {
      output.write_line(vlm::headless::reply_line(nullptr, vlm::Reply::error(vlm::err(vlm::headless::line_too_long()))));
      return;
    }
    if (line.text.find_first_not_of(" \t\r") == std::string::npos) return;
    auto request = vlm::headless::parse_request(line.text);
    if (!request) {
      output.write_line(vlm::headless::reply_line(nullptr, vlm::Reply::error(vlm::err(request.error()))));
      return;
    }
    ++outstanding;
    dispatcher->dispatch(request->cmd, std::move(request->args), [&, id = std::move(request->id)](vlm::Reply reply) {
      output.write_line(vlm::headless::reply_line(id, reply));
      if (--outstanding == 0) wakeup.raise();
    });
  };

  vlm::headless::LineSplitter input;
  const auto handle_lines = [&] {
    while (std::optional<vlm::headless::LineSplitter::Line> line = input.next()) {
      handle(*line);
      end_if_asked();
    }
  };
  bool reading = true;
  for (;;) {
    end_if_asked();
    if (!reading && outstanding == 0) break;
    pollfd watched[2] = {{wakeup.fd(), POLLIN, 0}, {reading ? STDIN_FILENO : -1, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) continue;  // EINTR; poll fails no other way here
    if (watched[0].revents != 0) wakeup.clear();
    if (watched[1].revents == 0) continue;

    char chunk[65536];
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      reading = false;
      input.end();
    } else {
      input.feed(std::string_view(chunk, static_cast<size_t>(got)));
    }
    handle_lines();
  }
  // The program does no work of its own at exit: connections are not closed
  // gracefully and nothing is written.
  vlm::end_process(0);
}
