#include "reliability/crash_loop.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

namespace vlm::test {
namespace fs = std::filesystem;
namespace {

bool is_temp_of(const std::string& entry, const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return entry.size() > name.size() + 6 && entry.rfind("." + name + ".", 0) == 0 && entry.ends_with(".tmp");
  });
}

std::set<std::string> temps_in(const CrashSubject& subject) {
  std::set<std::string> temps;
  const auto names = subject.own_files();
  for (const auto& entry : fs::directory_iterator(subject.file().parent_path())) {
    const std::string name = entry.path().filename().string();
    if (is_temp_of(name, names)) temps.insert(name);
  }
  return temps;
}

int mode_of(const fs::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// The directory's state after a kill: modes, and nothing but own files,
// their locks and temporary files.
void check_directory(const CrashSubject& subject, const std::string& where, std::vector<std::string>& faults) {
  const fs::path file = subject.file();
  if (fs::exists(file) && mode_of(file) != 0600) faults.push_back(where + ": the file's mode is " + std::to_string(mode_of(file)));
  if (mode_of(file.parent_path()) != 0700) faults.push_back(where + ": the directory's mode is not 0700");
  const auto names = subject.own_files();
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    const std::string name = entry.path().filename().string();
    const bool own = std::find(names.begin(), names.end(), name) != names.end();
    const bool lock = name.ends_with(".lock");
    if (!own && !lock && !is_temp_of(name, names)) faults.push_back(where + ": unexpected file " + name);
  }
}

// Watches the directory for temporary files appearing (a write begins) and
// being renamed (it ends).
class TempWatch {
 public:
  TempWatch(const fs::path& dir, std::vector<std::string> names) : names_(std::move(names)) {
    // Watches are a per-user resource that other programs of the same user
    // (window tests' web views) may hold all of for a while: waits for one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_FROM) >= 0) return;
      const int error = errno;
      if (fd_ >= 0) ::close(fd_);
      const bool exhausted = error == EMFILE || error == ENOSPC;
      if (!exhausted || std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("inotify on " + dir.string() + ": " + std::strerror(error));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  ~TempWatch() { ::close(fd_); }

  enum class Seen { Created, Renamed, Nothing };
  // The next temporary file's creation or rename within `timeout`.
  Seen next(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (at_ < filled_) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer_ + at_);
        at_ += sizeof(inotify_event) + event->len;
        if (event->len > 0 && is_temp_of(event->name, names_)) {
          return (event->mask & IN_CREATE) != 0 ? Seen::Created : Seen::Renamed;
        }
      }
      // Events the kernel holds already are read also when no time is left.
      const auto left = std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      pollfd watch{fd_, POLLIN, 0};
      if (::poll(&watch, 1, static_cast<int>(left)) <= 0) {
        if (left == 0) return Seen::Nothing;
        continue;
      }
      const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
      at_ = 0;
      filled_ = got > 0 ? static_cast<size_t>(got) : 0;
    }
  }
  // Drops every event seen so far, read or still held by the kernel.
  void clear() {
    while (next(std::chrono::milliseconds(0)) != Seen::Nothing) {
    }
  }

 private:
  std::vector<std::string> names_;
  int fd_ = -1;
  alignas(inotify_event) char buffer_[16384];
  size_t at_ = 0;
  size_t filled_ = 0;
};

}  // namespace

std::string CrashFigures::text() const {
  return "kills=" + std::to_string(kills) + " mid-write=" + std::to_string(mid_write) + " old=" + std::to_string(old_state) +
         " new=" + std::to_string(new_state) + " torn=" + std::to_string(torn) + " most-temps=" + std::to_string(most_temps) +
         " temps-left=" + std::to_string(temps_left) + " change-ms=" + std::to_string(static_cast<int>(change_ms)) +
         " write-ms=" + std::to_string(static_cast<int>(write_ms)) + " burst-ms=" + std::to_string(static_cast<int>(burst_ms)) +
         " burst-writes=" + std::to_string(burst_writes);
}

CrashFigures run_crash_loop(CrashSubject& subject, const CrashOptions& options) {
  using Clock = std::chrono::steady_clock;
  CrashFigures figures;
  std::mt19937_64 random(options.seed);
  subject.start();
  using Ms = std::chrono::duration<double, std::milli>;

  // A change's length and its write's (from the temporary file's creation to
  // its rename), measured on this machine in this build once the process has
  // started.
  int acknowledged = 1;
  subject.send_change(acknowledged);
  subject.await_changes();
  // The program makes the file's directory on its first write.
  TempWatch watch(subject.file().parent_path(), subject.own_files());
  const auto timing_start = Clock::now();
  subject.send_change(++acknowledged);
  subject.await_changes();
  figures.change_ms = Ms(Clock::now() - timing_start).count();
  const auto wait_for_write = std::chrono::milliseconds(static_cast<int>(figures.change_ms * options.burst * 4) + 1000);
  watch.clear();
  subject.send_change(++acknowledged);
  // A subject that writes in place shows no temporary file: all of its
  // change is the write.
  figures.write_ms = figures.change_ms;
  if (watch.next(wait_for_write) == TempWatch::Seen::Created) {
    const auto write_start = Clock::now();
    watch.next(wait_for_write);
    figures.write_ms = Ms(Clock::now() - write_start).count();
  }
  subject.await_changes();

  // A whole burst's length and writes: changes queued together may be
  // written together, in less time than one after another.
  watch.clear();
  const auto burst_start = Clock::now();
  for (int i = 1; i <= options.burst; ++i) subject.send_change(acknowledged + i);
  subject.await_changes();
  figures.burst_ms = Ms(Clock::now() - burst_start).count();
  acknowledged += options.burst;
  for (TempWatch::Seen seen; (seen = watch.next(std::chrono::milliseconds(200))) != TempWatch::Seen::Nothing;) {
    if (seen == TempWatch::Seen::Created) ++figures.burst_writes;
  }

  for (int kill = 1; kill <= options.kills; ++kill) {
    const std::string where = "kill " + std::to_string(kill) + " (seed " + std::to_string(options.seed) + ")";
    const auto temps_before = temps_in(subject);
    watch.clear();
    for (int i = 1; i <= options.burst; ++i) subject.send_change(acknowledged + i);
    // Every other kill anywhere in the burst, the others within a write.
    if (kill % 2 == 0) {
      std::uniform_real_distribution<double> delay_ms(0, figures.burst_ms);
      std::this_thread::sleep_for(Ms(delay_ms(random)));
    } else {
      std::uniform_int_distribution<int> which(1, std::max(figures.burst_writes, 1));
      for (int writes = which(random); writes > 0;) {
        const auto seen = watch.next(wait_for_write);
        if (seen == TempWatch::Seen::Nothing) break;
        if (seen == TempWatch::Seen::Created) --writes;
      }
      std::uniform_real_distribution<double> delay_ms(0, figures.write_ms * 1.2);
      std::this_thread::sleep_for(Ms(delay_ms(random)));
    }
    ::kill(subject.pid(), SIGKILL);
    const int answered = subject.answered_after_kill();
    ++figures.kills;

    const auto temps_after = temps_in(subject);
    figures.most_temps = std::max(figures.most_temps, static_cast<int>(temps_after.size()));
    if (std::any_of(temps_after.begin(), temps_after.end(), [&](const std::string& t) { return !temps_before.contains(t); })) {
      ++figures.mid_write;
    }
    check_directory(subject, where, figures.faults);

    subject.start();
    // The last answered state, or a later one of the burst: changes queued
    // together may be written together, before any of them is answered.
    const int last = acknowledged + answered;
    int held = last;
    while (held <= acknowledged + options.burst && !subject.holds(held)) ++held;
    if (held == last) {
      ++figures.old_state;
    } else if (held <= acknowledged + options.burst) {
      ++figures.new_state;
    } else {
      ++figures.torn;
      figures.faults.push_back(where + ": the file holds none of the states " + std::to_string(last) + " to " +
                               std::to_string(acknowledged + options.burst));
      return figures;
    }
    acknowledged = held;
  }

  // Temporary files are left alone while they are fresh; once aged, the next
  // change removes every one.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  subject.send_change(++acknowledged);
  subject.await_changes();
  figures.temps_left = static_cast<int>(temps_in(subject).size());
  if (!subject.holds(acknowledged)) figures.faults.push_back("the final change did not stick");
  return figures;
}

uint64_t crash_seed() {
  if (const char* given = std::getenv("VLM_CRASH_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device{}();
}

int crash_kills(int fallback) {
  if (const char* given = std::getenv("VLM_CRASH_KILLS")) return std::atoi(given);
  return fallback;
}

}  // namespace vlm::test
