// The whole update through the headless driver: a copy of the test build of
// vlm-headless in a directory whose name holds a blank, a quote, "$(...)" and
// a backtick checks and installs a signed release (a marker program), ends,
// and is restarted as that release. Refused releases leave the driver
// answering and everything as it was.
//
// The test is a child subreaper: the waiter and the restarted program, left
// by the ended driver, become its children, so it can watch and reap them.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "common/base64.hpp"
#include "support/headless_client.hpp"
#include "support/update_server.hpp"
#include "waiters.hpp"

namespace vlm::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr size_t kMinimumDownload = 100'000;

int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

// Identity of a file's content as the tests need it: a rename or a write
// changes it.
std::string file_identity(const fs::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return "missing";
  return std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) + ":" +
         std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
}

// Waits until the process ends (without reaping it); the monotonic time then.
std::optional<int64_t> wait_for_end(pid_t pid, std::chrono::milliseconds timeout) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return std::nullopt;
  pollfd watch{fd, POLLIN, 0};
  const int ready = ::poll(&watch, 1, static_cast<int>(timeout.count()));
  const int64_t now = monotonic_ns();
  ::close(fd);
  return ready == 1 ? std::optional<int64_t>(now) : std::nullopt;
}

std::string last_bytes(const fs::path& path, size_t count) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(-static_cast<std::streamoff>(count), std::ios::end);
  std::string bytes(count, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  return bytes;
}

struct MarkerStart {
  pid_t pid = -1;
  std::string exe;
  std::string old_state;
  int64_t started_ns = 0;
};

std::optional<MarkerStart> wait_for_marker(const fs::path& dir, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("started-") || name.ends_with(".tmp")) continue;
      MarkerStart start;
      start.pid = std::stoi(name.substr(8));
      std::ifstream in(entry.path());
      std::getline(in, start.exe);
      std::getline(in, start.old_state);
      in >> start.started_ns;
      fs::remove(entry.path());
      return start;
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

class UpdateRestart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  UpdateRestart() : key(home.root()) {
    fs::create_directories(app_dir);
    fs::create_directories(tmp_dir);
    fs::create_directories(marker_dir);
    // The marker program, grown past the smallest download.
    marker = read_text(VLM_RESTART_MARKER);
    marker.resize(std::max(marker.size(), kMinimumDownload + 1), '\0');
    release = put_signed("/dist/marker", marker, "0.2.4");
    server.put("/dist/brenvik/latest.json", json{{"version", release.at("version")}, {"url", release.at("url")},
                                                 {"sig", release.at("sig")}}.dump());
  }

  // Serves `body` at `path`, signed as `version`; the manifest for it.
  json put_signed(const std::string& path, const std::string& body, const std::string& version) {
    server.put(path, body);
    const fs::path file = home.root() / "signed";
    write_text(file, body);
    return json{{"version", version}, {"url", server.url(path)}, {"sig", key.sign(version, file)}};
  }

  // A copy of the driver at the executable's path, `tail` appended (each
  // copy can then be told apart), set-id bits and all, started with the
  // update settings and the transfer limit `limit_ms`.
  std::unique_ptr<HeadlessClient> start_driver(const std::string& tail = "", int limit_ms = 20'000) {
    fs::copy_file(VLM_HEADLESS_COPY, exe, fs::copy_options::overwrite_existing);
    std::ofstream(exe, std::ios::app | std::ios::binary) << tail;
    fs::permissions(exe, static_cast<fs::perms>(04750));
    const std::vector<std::string> env = {
        "VLM_UPDATE_BASE_URL=" + server.url(""),
        "VLM_UPDATE_PUBLIC_KEY=" + key.public_key(),
        "VLM_UPDATE_CA_FILE=" + server.cert().string(),
        "VLM_UPDATE_TIMEOUT_MS=" + std::to_string(limit_ms),
        "TMPDIR=" + tmp_dir.string(),
        "VLM_MARKER_DIR=" + marker_dir.string(),
        "NO_PROXY=*",
    };
    auto client = std::make_unique<HeadlessClient>(env, exe.string());
    write_text(marker_dir / "old.pid", std::to_string(client->process().pid()));
    return client;
  }

  void expect_no_injection() {
    for (const fs::path& dir : {fs::current_path(), home.root(), app_dir, tmp_dir}) {
      EXPECT_FALSE(fs::exists(dir / "pwned")) << dir;
    }
    EXPECT_TRUE(fs::is_empty(tmp_dir));
  }

  TempHome home;
  UpdateServer server;
  ReleaseKey key;
  const fs::path app_dir = home.root() / "app's dir $(touch pwned) `touch pwned`";
  const fs::path exe = app_dir / "vlm-headless";
  const fs::path new_file = app_dir / "vlm-headless.new.exe";
  const fs::path backup = app_dir / "vlm-headless.old.exe";
  const fs::path tmp_dir = home.root() / "tmp";
  const fs::path marker_dir = home.root() / "markers";
  std::string marker;
  json release;
};

TEST_F(UpdateRestart, RefusedReleasesChangeNothingAndTheDriverAnswersOn) {
  // A short transfer limit: one case waits for a silent server.
  auto driver = start_driver("", 3000);
  const pid_t pid = driver->process().pid();
  const std::string before = file_identity(exe);

  fs::create_directories(home.root() / "other");
  const ReleaseKey other_key(home.root() / "other");
  const json small = put_signed("/dist/small", std::string(kMinimumDownload - 1, 'x'), "0.2.4");
  const json older = put_signed("/dist/older", marker, "0.2.2");
  std::string flipped = marker;
  flipped[kMinimumDownload / 2] ^= 1;
  server.put("/dist/flipped", flipped);
  json wrong_key = release;
  wrong_key["sig"] = [&] {
    write_text(home.root() / "signed", marker);
    return other_key.sign("0.2.4", home.root() / "signed");
  }();
  const std::string sig_bytes = *base64_decode(release.at("sig").get<std::string>());
  std::string flipped_sig = sig_bytes;
  flipped_sig[10] ^= 1;
  auto with = [&](const char* key, const std::string& value) {
    json man = release;
    man[key] = value;
    return man;
  };
  const std::string no_match = "integrity check failed: the signature does not match the download";

  struct Case {
    json man;
    std::string text;
  };
  const Case cases[] = {
      {small, "descarga sospechosamente chica"},
      {with("url", server.url("/missing")), "curl exit code: 22"},
      {with("url", server.url("/cut-length/dist/marker")), "curl exit code: 18"},
      {with("url", server.url("/cut-chunked/dist/marker")), "curl exit code: 18"},
      {with("url", "http://127.0.0.1:" + std::to_string(server.port()) + "/dist/marker"), "curl exit code: 1"},
      {with("sig", base64_encode(flipped_sig)), no_match},
      {with("url", server.url("/dist/flipped")), no_match},
      {wrong_key, no_match},
      {with("version", "0.2.5"), no_match},
      {older, "integrity check failed: version 0.2.2 is not newer than 0.2.3"},
      {with("sig", "!" + release.at("sig").get<std::string>().substr(1)),
       "integrity check failed: the signature is not Base64: Invalid symbol 33, offset 0."},
      {with("sig", base64_encode(sig_bytes.substr(0, 63))),
       "integrity check failed: the signature has 63 bytes, not 64"},
      {with("sig", ""), "integrity check failed: the signature has 0 bytes, not 64"},
  };
  for (const Case& c : cases) {
    const Answer answer = driver->call("update_apply", {{"man", c.man}});
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value, nullptr);
    const Event failed = driver->await_event("update:failed", nullptr, 30s);
    EXPECT_EQ(failed.payload, (json{{"text", c.text}})) << c.man.dump();
    const Event log = driver->await_event("app:log", nullptr, 1s);
    EXPECT_EQ(log.payload, (json{{"text", "update failed: " + c.text}, {"level", "error"}}));
    EXPECT_EQ(file_identity(exe), before);
    EXPECT_FALSE(fs::exists(new_file));
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_EQ(restart_waiters_of(pid), std::vector<pid_t>());
  }

  // A directory in the new file's place is refused with its name.
  fs::create_directories(new_file);
  ASSERT_TRUE(driver->call("update_apply", {{"man", release}}).ok);
  EXPECT_EQ(driver->await_event("update:failed", nullptr, 30s).payload,
            (json{{"text", new_file.string() + " is not a regular file"}}));
  fs::remove(new_file);

  // One installation at a time: a second one asked for while the first
  // waits on a silent server starts nothing, and the first fails alone.
  ASSERT_TRUE(driver->call("update_apply", {{"man", with("url", server.url("/stall/dist/marker"))}}).ok);
  ASSERT_TRUE(driver->call("update_apply", {{"man", release}}).ok);
  EXPECT_EQ(driver->await_event("update:failed", nullptr, 30s).payload, (json{{"text", "curl exit code: 28"}}));

  // The driver answers on, with its program and files as they were.
  EXPECT_EQ(driver->call("update_apply", {{"man", {{"version", "0.2.4"}}}}).error,
            "invalid args `man` for command `update_apply`: missing field `url`");
  const Answer check = driver->call("update_check");
  EXPECT_TRUE(check.ok);
  EXPECT_EQ(check.value, release);
  EXPECT_EQ(file_identity(exe), before);
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_EQ(restart_waiters_of(pid), std::vector<pid_t>());
  expect_no_injection();
  driver->process().close_stdin();
  EXPECT_EQ(driver->process().wait(10s), 0);
}

TEST_F(UpdateRestart, TheDriverEndsAndTheNewBuildStartsInItsPlace) {
  constexpr int kRounds = 10;
  std::vector<double> gaps_ms;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each round's copy differs, so each backup shows which one it holds.
    const std::string tail = "round " + std::to_string(round);
    auto driver = start_driver(tail);
    const pid_t pid = driver->process().pid();

    const Answer check = driver->call("update_check");
    ASSERT_TRUE(check.ok);
    ASSERT_EQ(check.value, release);
    const Answer apply = driver->call("update_apply", {{"man", check.value}});
    ASSERT_TRUE(apply.ok);
    EXPECT_EQ(apply.value, nullptr);

    // The installation (download, two writes of the executable's size) may
    // take long on a busy machine; the restart itself must then be quick.
    const auto ended = wait_for_end(pid, 90s);
    ASSERT_TRUE(ended) << "the driver did not end";
    EXPECT_EQ(driver->process().wait(1s), 0);
    const auto started = wait_for_marker(marker_dir, 10s);
    ASSERT_TRUE(started) << "the new build did not start";
    int status = -1;
    EXPECT_EQ(::waitpid(started->pid, &status, 0), started->pid) << "the restarted program is not ours to reap";

    EXPECT_EQ(started->exe, exe.string());
    EXPECT_TRUE(started->old_state == "Z" || started->old_state == "X" || started->old_state == "gone" ||
                started->old_state == "exiting")
        << "the old driver was in state " << started->old_state << " when the new build started";
    gaps_ms.push_back(static_cast<double>(started->started_ns - *ended) / 1e6);

    EXPECT_EQ(read_text(exe), marker);
    EXPECT_EQ(file_mode(exe), 0750) << "executable, the old mode without set-id bits";
    EXPECT_EQ(fs::file_size(backup), fs::file_size(VLM_HEADLESS_COPY) + tail.size());
    EXPECT_EQ(last_bytes(backup, tail.size()), tail);
    EXPECT_FALSE(fs::exists(new_file));
    EXPECT_EQ(restart_waiters_of(pid), std::vector<pid_t>());
    expect_no_injection();
  }
  std::sort(gaps_ms.begin(), gaps_ms.end());
  const double median = (gaps_ms[kRounds / 2 - 1] + gaps_ms[kRounds / 2]) / 2;
  std::printf("restart gap, from the old process's end to the new one's start: median %.1f ms of %d (%.1f to %.1f)\n",
              median, kRounds, gaps_ms.front(), gaps_ms.back());
  RecordProperty("restart_gap_median_ms", std::to_string(median));
}

}  // namespace
}  // namespace vlm::test
