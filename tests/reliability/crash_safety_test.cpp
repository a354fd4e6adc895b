// Crash safety of the vault's files: the real headless driver is killed at
// random moments while it saves (crash_loop.hpp), and the file is read back
// through the program after every kill. The harness itself is seen to catch a
// writer that writes in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "reliability/crash_loop.hpp"
#include "support/figures.hpp"
#include "support/headless_client.hpp"
#include "support/temp_home.hpp"

namespace vlm {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A subject on the real headless driver: `change` makes the request of
// change n, `content` reads back what the state's check compares.
class HeadlessSubject : public test::CrashSubject {
 public:
  explicit HeadlessSubject(fs::path file) : file_(std::move(file)) {}

  void start() override {
    host_.reset();
    host_ = std::make_unique<test::HeadlessClient>();
  }
  pid_t pid() const override { return host_->process().pid(); }
  void await_changes() override {
    for (const int64_t id : pending_) {
      const auto answer = host_->await(id, 120s);
      if (!answer.ok) throw std::runtime_error("a change failed: " + answer.error);
    }
    pending_.clear();
  }
  int answered_after_kill() override {
    int answered = 0;
    while (auto line = host_->read_line(30s)) {
      const json message = json::parse(*line);
      if (!message.value("ok", false)) throw std::runtime_error("a change failed: " + *line);
      ++answered;
    }
    host_->process().wait(30s);
    pending_.clear();
    return answered;
  }
  fs::path file() const override { return file_; }
  std::vector<std::string> own_files() const override { return {"vault.json", "vault.key", "known_hosts.json"}; }

 protected:
  void send(const std::string& cmd, const json& args) { pending_.push_back(host_->send(cmd, args)); }
  test::Answer call(const std::string& cmd) { return host_->call(cmd, json::object(), 120s); }

 private:
  fs::path file_;
  std::unique_ptr<test::HeadlessClient> host_;
  std::vector<int64_t> pending_;
};

// save_host over a vault of `count` hosts with passwords: change n rewrites
// host (n - 1) % count with a new label and password.
class VaultSubject final : public HeadlessSubject {
 public:
  VaultSubject(const test::TempHome& home, int count)
      : HeadlessSubject(home.app_config_dir() / "vault.json"), count_(count) {
    // The starting vault holds plain passwords; the first save protects them.
    json hosts = json::array();
    for (int i = 0; i < count; ++i) hosts.push_back(host(i, 0));
    fs::create_directories(file().parent_path());
    fs::permissions(file().parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    test::write_text(file(), json{{"hosts", hosts}}.dump());
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }

  void send_change(int n) override { send("save_host", {{"item", host((n - 1) % count_, n)}}); }

  bool holds(int n) override {
    const auto vault = call("get_vault");
    if (!vault.ok || !vault.value["hosts"].is_array() || vault.value["hosts"].size() != static_cast<size_t>(count_)) {
      return false;
    }
    for (int i = 0; i < count_; ++i) {
      const json& got = vault.value["hosts"][static_cast<size_t>(i)];
      const json want = host(i, last_change_of(i, n));
      if (got["id"] != want["id"] || got["label"] != want["label"] || got["password"] != want["password"]) return false;
    }
    return true;
  }

 private:
  // Host i as change `change` left it (0: as it started).
  static json host(int i, int change) {
    const std::string tag = change == 0 ? "start" : std::to_string(change);
    return {{"id", "h" + std::to_string(i)}, {"label", "host " + std::to_string(i) + " " + tag},
            {"hostname", "127.0.0.1"}, {"port", 22}, {"username", "user"},
            {"password", "secret " + std::to_string(i) + " " + tag}};
  }
  // The last change up to n that touched host i.
  int last_change_of(int i, int n) const {
    if (n < i + 1) return 0;
    return i + 1 + ((n - (i + 1)) / count_) * count_;
  }

  int count_;
};

// knownhost_add and forget_known_host in turn: change n toggles entry
// (n - 1) % kEntries, absent at the start, beside `base` entries that stay.
class KnownHostsSubject final : public HeadlessSubject {
 public:
  explicit KnownHostsSubject(const test::TempHome& home, int base = 0)
      : HeadlessSubject(home.app_config_dir() / "known_hosts.json"), base_(base) {
    if (base == 0) return;
    json list = json::array();
    for (int i = 0; i < base; ++i) list.push_back(item("base-" + std::to_string(i) + ".example", i));
    fs::create_directories(file().parent_path());
    fs::permissions(file().parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    test::write_text(file(), list.dump());
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }

  void send_change(int n) override {
    listed_.reset();
    const int entry = (n - 1) % kEntries;
    if (present(entry, n - 1)) {
      send("forget_known_host", {{"host", name(entry)}, {"port", 22}, {"keyType", "ssh-ed25519"}});
    } else {
      send("knownhost_add", {{"item", item(name(entry), entry)}});
    }
  }

  void start() override {
    HeadlessSubject::start();
    listed_.reset();
  }

  // The list is asked for once per change (it may hold thousands of
  // entries), not once per state compared.
  bool holds(int n) override {
    if (!listed_) {
      const auto list = call("list_known_hosts");
      if (!list.ok || !list.value.is_array()) return false;
      listed_.emplace();
      for (const auto& entry : list.value) listed_->insert(entry["host"].get<std::string>());
    }
    const std::set<std::string> got(listed_->begin(), listed_->end());
    std::set<std::string> want;
    for (int i = 0; i < base_; ++i) want.insert("base-" + std::to_string(i) + ".example");
    for (int entry = 0; entry < kEntries; ++entry) {
      if (present(entry, n)) want.insert(name(entry));
    }
    return got == want && got.size() == listed_->size();
  }

 private:
  static constexpr int kEntries = 40;
  static std::string name(int entry) { return "host-" + std::to_string(entry) + ".example"; }
  static json item(const std::string& host, int i) {
    return {{"host", host}, {"port", 22}, {"keyType", "ssh-ed25519"},
            {"key", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE" + std::to_string(i)},
            {"fingerprint", "SHA256:" + std::to_string(i)}};
  }
  // Whether the entry is there after n changes: toggled once per round.
  static bool present(int entry, int n) { return n < entry + 1 ? false : ((n - (entry + 1)) / kEntries) % 2 == 0; }

  int base_;
  std::optional<std::multiset<std::string>> listed_;  // since the last change or start
};

// `writes_seen`: whether some kills must land mid-write. A subject whose
// write is a millisecond at the end of a change of seconds (the large vault)
// is killed mid-write only by luck on a busy machine; its count is printed.
test::CrashFigures run_and_report(test::CrashSubject& subject, const std::string& name, int kills, int burst = 3,
                                  bool writes_seen = true) {
  test::CrashOptions options;
  options.burst = burst;
  options.seed = test::crash_seed();
  options.kills = test::crash_kills(kills);
  std::printf("crash loop %s: seed %llu (VLM_CRASH_SEED repeats it)\n", name.c_str(),
              static_cast<unsigned long long>(options.seed));
  const test::CrashFigures figures = test::run_crash_loop(subject, options);
  test::report_figures("crash", name, figures.text() + " seed=" + std::to_string(options.seed));
  for (const auto& fault : figures.faults) ADD_FAILURE() << fault;
  EXPECT_EQ(figures.torn, 0);
  EXPECT_EQ(figures.temps_left, 0);
  if (writes_seen) {
    EXPECT_GT(figures.mid_write, 0) << "no kill landed mid-write: the kills are not spread over the writes";
  }
  return figures;
}

TEST(CrashSafety, SmallVaultSurvivesKillsMidSave) {
  test::TempHome home;
  VaultSubject subject(home, 20);
  run_and_report(subject, "vault-20-hosts", 40);
}

TEST(CrashSafety, LargeVaultSurvivesKillsMidSave) {
  test::TempHome home;
  VaultSubject subject(home, 10000);
  // A save of this vault takes seconds in the sanitizer build: fewer rounds
  // of one save each.
  run_and_report(subject, "vault-10000-hosts", 6, 1, false);
}

TEST(CrashSafety, KnownHostsSurviveKillsMidUpdate) {
  test::TempHome home;
  KnownHostsSubject subject(home);
  run_and_report(subject, "known-hosts", 40);
}

// Bursts of 40 adds and forgets beside 1,000 entries: the changes queued
// together are written together, and a kill leaves the state of the last
// answered change or of a later one of the burst, never a part.
TEST(CrashSafety, KnownHostsWrittenTogetherSurviveKills) {
  test::TempHome home;
  KnownHostsSubject subject(home, 1000);
  const test::CrashFigures figures = run_and_report(subject, "known-hosts-together", 20, 40);
  EXPECT_LT(figures.burst_writes, 40) << "the burst's changes were not written together";
}

// A writer that truncates its file and writes the new content in place, in
// pieces: the harness must find it torn.
class InPlaceWriter final : public test::CrashSubject {
 public:
  explicit InPlaceWriter(fs::path dir) : file_(dir / "state.txt") {
    test::write_text(file_, content(0));
    fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }
  ~InPlaceWriter() override { stop(); }

  void start() override {
    stop();
    int requests[2];
    int answers[2];
    ASSERT_EQ(::pipe2(requests, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(answers, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(requests[1]);
      ::close(answers[0]);
      serve(requests[0], answers[1]);
    }
    ::close(requests[0]);
    ::close(answers[1]);
    to_child_ = requests[1];
    from_child_ = answers[0];
  }
  pid_t pid() const override { return pid_; }
  void send_change(int n) override {
    const unsigned char byte = static_cast<unsigned char>(n);
    ASSERT_EQ(::write(to_child_, &byte, 1), 1);
    ++sent_;
  }
  void await_changes() override {
    for (; sent_ > 0; --sent_) {
      unsigned char byte;
      ASSERT_EQ(::read(from_child_, &byte, 1), 1);
    }
  }
  int answered_after_kill() override {
    int answered = 0;
    unsigned char byte;
    while (::read(from_child_, &byte, 1) == 1) ++answered;
    reap();
    sent_ = 0;
    return answered;
  }
  bool holds(int n) override { return test::read_text(file_) == content(n); }
  fs::path file() const override { return file_; }
  std::vector<std::string> own_files() const override { return {"state.txt"}; }

 private:
  static std::string content(int n) { return std::string(256 * 1024, static_cast<char>('a' + n % 26)); }

  // The child: one change per request byte, written in place in 4 KiB
  // pieces with a pause between them, answered with one byte.
  [[noreturn]] void serve(int requests, int answers) {
    unsigned char n;
    while (::read(requests, &n, 1) == 1) {
      const std::string text = content(n);
      const int fd = ::open(file_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      for (size_t at = 0; at < text.size(); at += 4096) {
        if (::write(fd, text.data() + at, 4096) != 4096) ::_exit(1);
        const timespec pause{0, 100000};
        ::nanosleep(&pause, nullptr);
      }
      ::close(fd);
      if (::write(answers, &n, 1) != 1) ::_exit(1);
    }
    ::_exit(0);
  }
  void reap() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void stop() {
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
    to_child_ = from_child_ = -1;
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    reap();
  }

  fs::path file_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int sent_ = 0;
};

TEST(CrashSafety, HarnessCatchesAWriterThatWritesInPlace) {
  test::TempDir dir;
  InPlaceWriter subject(dir.path());
  test::CrashOptions options;
  options.seed = test::crash_seed();
  options.kills = 30;
  const test::CrashFigures figures = test::run_crash_loop(subject, options);
  EXPECT_EQ(figures.torn, 1) << "seed " << options.seed << ": " << figures.text();
}

}  // namespace
}  // namespace vlm
