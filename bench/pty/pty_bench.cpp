// Output throughput of a local terminal: `cat` of a 256 MiB text file in a
// terminal opened through the headless driver (the driver's JSON lines read
// from its pipe, every "pty:data" decoded and counted), beside the same
// `cat` into a bare pseudo terminal read in 8 KiB reads and discarded
// in-process (the floor). The terminal's registry driven in-process, without
// the driver, shows where the driver's share of the time goes.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "pty/ptys.hpp"
#include "support/headless_client.hpp"
#include "support/temp_home.hpp"

// Passed to posix_spawn so each child gets this process's environment.
extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 256 MiB of text, written once and read by every run.
constexpr size_t kFileSize = size_t{256} << 20;
// Each method runs five times and its highest throughput counts.
constexpr int kRounds = 5;

// Throughput in decimal megabytes per second; seconds must be non-zero.
struct Run {
  size_t bytes = 0;
  double seconds = 0;
  double mb_per_s() const { return static_cast<double>(bytes) / seconds / 1e6; }
};

// Throws, and main catches it, prints "pty_bench: ..." and exits with status 1.
void fail(const std::string& what) { throw std::runtime_error(what); }

// Printable lines of 60 to 99 characters, like a build log.
void write_text_file(const fs::path& path) {
  std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ,.:;-_/";
  std::string pool;
  // A linear congruential generator with a fixed seed, so the pool and the file are the same on
  // every run.
  uint32_t state = 12345;
  for (int i = 0; i < 1 << 16; ++i) {
    state = state * 1103515245 + 12345;
    // Takes bits 16 and up of the state, modulo the alphabet's size, as the character.
    pool += alphabet[(state >> 16) % alphabet.size()];
  }
  std::string content;
  content.reserve(kFileSize);
  for (size_t i = 0; content.size() < kFileSize; ++i) {
    const size_t length = 60 + i % 40;
    content.append(pool, (i * 7919) % (pool.size() - 100), length);
    content += '\n';
  }
  // The last line is cut at exactly kFileSize, so the file may not end in a newline.
  content.resize(kFileSize);
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

// posix_spawn does not search PATH, so argv[0] must be a full path; a failure to start throws
// through fail.
pid_t spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], actions, nullptr, args.data(), environ) != 0) fail("cannot start " + argv[0]);
  return pid;
}

// The floor: `cat` on a bare pseudo terminal, read in 8 KiB reads.
Run bare_terminal(const fs::path& file) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  // The master must be granted, unlocked and named before the child side can be opened by that
  // name.
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    fail("no pseudo terminal");
  }
  const int child_side = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child_side, STDOUT_FILENO);
  const auto start = Clock::now();
  const pid_t cat = spawn({"/bin/cat", file.string()}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its copy of the child side so only cat holds it; once cat exits, reads on
  // the master end instead of blocking.
  close(child_side);
  Run run;
  std::vector<char> buffer(8192);
  for (;;) {
    // Only EINTR retries; zero or any other error, such as the EIO after cat ends, stops the
    // count.
    const ssize_t n = read(master, buffer.data(), buffer.size());
    if (n > 0) {
      run.bytes += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO: cat has ended
    }
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(master);
  waitpid(cat, nullptr, 0);
  return run;
}

// Ours, whole: vlm-headless on pipes; each "pty:data" line decoded.
Run through_driver(const fs::path& script) {
  int to_driver[2];
  int from_driver[2];
  if (pipe2(to_driver, O_CLOEXEC) != 0 || pipe2(from_driver, O_CLOEXEC) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_driver[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_driver[1], STDOUT_FILENO);
  // The clock starts before the driver is spawned, so its startup time is part of the measurement.
  const auto start = Clock::now();
  const pid_t driver = spawn({vlm::test::headless_program()}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the ends it doesn't use, so only the driver holds them.
  close(to_driver[0]);
  close(from_driver[1]);

  const std::string open_request = R"({"id":1,"cmd":"pty_open","args":{"shell":")" + script.string() +
                                   R"(","cols":120,"rows":32}})" + "\n";
  if (write(to_driver[1], open_request.data(), open_request.size()) != static_cast<ssize_t>(open_request.size())) {
    fail("write to the driver");
  }

  // Lines are classified by prefix, not parsed as JSON, so these match only when "event" is the
  // first field of the line.
  constexpr std::string_view kData = R"({"event":"pty:data",)";
  constexpr std::string_view kClosed = R"({"event":"pty:closed",)";
  constexpr std::string_view kDataKey = R"("data":")";
  Run run;
  std::string pending;
  std::vector<char> chunk(1 << 20);
  bool closed = false;
  while (!closed) {
    const ssize_t n = read(from_driver[0], chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("the driver ended early");
    pending.append(chunk.data(), static_cast<size_t>(n));
    size_t line_start = 0;
    // Only complete lines are handled; line_start moves past each newline, and a partial line
    // stays in pending for the next read.
    for (size_t end; (end = pending.find('\n', line_start)) != std::string::npos; line_start = end + 1) {
      const std::string_view line(pending.data() + line_start, end - line_start);
      if (line.starts_with(kData)) {
        // The Base64 text runs from after "data":" up to the next quote, since Base64 has no quote
        // characters.
        const size_t from = line.find(kDataKey) + kDataKey.size();
        const auto bytes = vlm::base64_decode(line.substr(from, line.find('"', from) - from));
        if (!bytes) fail("bad Base64 in an event");
        run.bytes += bytes->size();
      } else if (line.starts_with(kClosed)) {
        closed = true;
        // Lines after the closed event are ignored, and the outer loop ends.
        break;
      }
    }
    // Drops the handled lines and keeps any incomplete tail.
    pending.erase(0, line_start);
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Closing the driver's stdin is its signal to end, so waitpid can return.
  close(to_driver[1]);  // end of input: the driver ends
  close(from_driver[0]);
  waitpid(driver, nullptr, 0);
  return run;
}

// Ours without the driver: the registry's reader emitting to a sink that
// only counts (the decoded size follows from the Base64 text's length).
class CountingSink final : public vlm::Emitter {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    // The closed flag is set under the mutex and waiters are woken, which releases wait_closed.
    if (event == "pty:closed") {
      std::lock_guard lock(mutex_);
      closed_ = true;
      done_.notify_all();
      return;
    }
    const std::string_view text(payload_json);
    // 8 is the length of "data":" ; the value is taken to end two characters before the payload's
    // end, that is, before the closing quote and brace.
    const size_t from = text.find(R"("data":")") + 8;
    const std::string_view data = text.substr(from, text.size() - 2 - from);
    const size_t padding = data.ends_with("==") ? 2 : data.ends_with('=') ? 1 : 0;
    // Every four Base64 characters decode to three bytes, less the padding; "aGk=" counts as 4 / 4
    // * 3 - 1 = 2 bytes.
    bytes_ += data.size() / 4 * 3 - padding;
  }
  // Blocks until pty:closed has been emitted, then returns the total counted.
  size_t wait_closed() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return closed_; });
    return bytes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool closed_ = false;
  size_t bytes_ = 0;
};

// The registry reads the terminal and emits into sink, so this times the terminal alone, without
// the driver's pipes or JSON.
Run in_process(const fs::path& script) {
  CountingSink sink;
  vlm::pty::Ptys ptys;
  const auto start = Clock::now();
  const auto id = ptys.open(sink, script.string(), 120, 32);
  if (!id) fail(vlm::err(id.error()));
  Run run;
  run.bytes = sink.wait_closed();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ptys.close(*id);
  return run;
}

Run best(const std::vector<Run>& runs) {
  // The run with the highest MB/s; the list must not be empty.
  return *std::max_element(runs.begin(), runs.end(),
                           [](const Run& a, const Run& b) { return a.mb_per_s() < b.mb_per_s(); });
}

}  // namespace

int main() {
  try {
    vlm::test::TempHome home;
    const fs::path file = home.root() / "big.txt";
    write_text_file(file);
    const fs::path script = home.root() / "cat-big";
    // The shell `exec`s cat, so the terminal's output is only the file.
    vlm::test::write_text(script, "#!/bin/sh\nexec cat " + file.string() + "\n");
    // Only the owner's permission bits are set, which makes the script executable for the driver
    // and the registry.
    fs::permissions(script, fs::perms::owner_all);

    std::vector<Run> floor, driver, local;
    // The three methods take turns in every round, so other work on the machine weighs on each
    // alike.
    for (int round = 0; round < kRounds; ++round) {
      floor.push_back(bare_terminal(file));
      driver.push_back(through_driver(script));
      local.push_back(in_process(script));
    }
    const Run f = best(floor), d = best(driver), l = best(local);
    // Each method's best run must have seen as many bytes as the floor, or its throughput wouldn't
    // compare like with like.
    if (d.bytes != f.bytes || l.bytes != f.bytes) fail("byte counts differ: the terminals saw different output");

    std::printf("cores: %u\n", std::thread::hardware_concurrency());
    std::printf("cat of a %zu MiB text file, %zu bytes of terminal output (best of %d)\n", kFileSize >> 20, f.bytes,
                kRounds);
    std::printf("  %-44s %8.1f MB/s  %6.2f s\n", "floor: bare pseudo terminal, 8 KiB reads", f.mb_per_s(), f.seconds);
    std::printf("  %-44s %8.1f MB/s  %6.2f s  %.2fx floor\n", "ours: through vlm-headless, Base64 decoded",
                d.mb_per_s(), d.seconds, d.mb_per_s() / f.mb_per_s());
    std::printf("  %-44s %8.1f MB/s  %6.2f s  %.2fx floor\n", "ours in-process (no driver)", l.mb_per_s(), l.seconds,
                l.mb_per_s() / f.mb_per_s());
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "pty_bench: %s\n", failure.what());
    return 1;
  }
}
