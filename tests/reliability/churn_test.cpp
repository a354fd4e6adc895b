// Churn: 200 rounds of everything a session opens and closes, against the
// real sshd: connect, a shell whose output is seen, an SFTP listing, a
// local forward carrying bytes, start and stop, disconnect; then a local
// terminal opened, its output seen, and closed. Growth too slow for one
// round to show adds up here: after every round the registries are empty
// and the connection object itself is gone; after 100 and 200 rounds the
// resident size, heap in use, descriptors and threads are back within a
// margin of the start.
// The growth from round 100 to round 200 is printed as a figure; no time is
// asserted. LeakSanitizer checks the whole process at its end.
//
// The commands run in this process, through the real command table, the
// Dispatcher and one AppState, as the headless driver and the window run
// them: the registries (AppState's maps) can only be read here, since no
// command lists connections, shells or local terminals and none should be
// added for a test. The resources measured are this process's; the sshd is
// a process of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "common/base64.hpp"
#include "core/dispatcher.hpp"
#include "forward/tcp_peers.hpp"
#include "reliability/host_session.hpp"
#include "support/figures.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_home.hpp"

// This process is the one measured (see kLeanAllocatorOptions).
extern "C" const char* __asan_default_options() { return vlm::test::kLeanAllocatorOptions; }

namespace vlm {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kRounds = 200;
constexpr int kMeasureEvery = 100;
constexpr char kListedName[] = "churn-listed";

// From the start: descriptors and threads come back (the command pool keeps
// up to four idle workers); the resident size settles higher once, about
// 24 MiB in the sanitizer build as its 16 MiB quarantine of freed blocks and
// the allocators' caches fill.
constexpr test::Margins kBackToStart{48 * 1024, 2, 4};
// From round 100 to round 200: a leak shows as growth. The heap in use is
// the sharp measure (a few hundred bytes move either way); the resident
// size drifts with the allocators' caches.
constexpr test::Margins kPerHundredRounds{8 * 1024, 2, 4};
constexpr size_t kHeapPerHundredRounds = 16 * 1024;

// A round stops at its first fault.
void require(bool holds, const std::string& fault) {
  if (!holds) throw std::runtime_error(fault);
}

// The real dispatcher over one application state, with a recording emitter.
struct InProcessHost {
  test::TempHome home;
  test::RecordingEmitter events;  // outlives the state: terminal readers send to it
  AppState state{home.app_config_dir()};
  Dispatcher dispatcher{state, events};

  // The value of a command that must succeed; throws otherwise.
  json value(const std::string& name, json args = json::object()) {
    auto answer = std::make_shared<std::promise<Reply>>();
    dispatcher.dispatch(name, std::move(args), [answer](Reply reply) { answer->set_value(std::move(reply)); });
    auto future = answer->get_future();
    require(future.wait_for(60s) == std::future_status::ready, name + ": no answer");
    const Reply reply = future.get();
    require(reply.ok, name + ": " + reply.text);
    return json::parse(reply.text);
  }

  // Waits for the output of a shell or terminal to hold `text`.
  void expect_output(const std::string& id, const std::string& text) {
    if (!events.await_output(id, text, 20s)) require(false, id + " printed no " + text + ": " + events.output_of(id));
  }
};

// What the registries still hold, one line per entry; empty when all are.
// Local terminals are closed on the way: their registry answers only to
// closing them all.
std::vector<std::string> leftovers(AppState& state) {
  std::vector<std::string> found;
  {
    std::lock_guard lock(state.ssh.conns_mutex);
    for (const auto& [id, conn] : state.ssh.conns) found.push_back("connection " + id);
  }
  {
    std::lock_guard lock(state.ssh.shells_mutex);
    for (const auto& [id, shell] : state.ssh.shells) found.push_back("shell " + id + " of " + shell.conn_id);
  }
  {
    std::lock_guard lock(state.fwds.mutex);
    for (const auto& [id, entry] : state.fwds.entries) found.push_back("forward " + id);
  }
  for (const pid_t pid : state.ptys.close_all()) found.push_back("local terminal, process " + std::to_string(pid));
  return found;
}

json host_record(const test::Sshd& sshd) {
  return {{"id", "h1"}, {"label", "churn"}, {"hostname", sshd.host()}, {"port", sshd.port()},
          {"username", sshd.user()}, {"password", sshd.password()}};
}

bool lists(const json& listing, const std::string& name) {
  return std::any_of(listing.begin(), listing.end(), [&](const json& entry) { return entry["name"] == name; });
}

// One round. The shell is closed before the disconnect in even rounds and
// left to the disconnect in odd ones.
void churn_round(InProcessHost& host, const test::Sshd& sshd, int round) {
  const std::string n = std::to_string(round);
  const std::string conn = host.value("ssh_connect", {{"host", host_record(sshd)}});
  std::weak_ptr<ssh::SshConn> conn_object = host.state.ssh.find_conn(conn);

  // The command's echo reads "$((n+0))", the output only the number.
  const std::string chan = host.value("ssh_shell", {{"connId", conn}, {"cols", 80}, {"rows", 24}});
  host.value("ssh_write", {{"chanId", chan}, {"data", base64_encode("echo shell-$((" + n + "+0))\n")}});
  host.expect_output(chan, "shell-" + n);

  const json listing = host.value("sftp_list", {{"connId", conn}, {"path", "."}});
  require(lists(listing, kListedName), "the listing lacks " + std::string(kListedName) + ": " + listing.dump());

  // A local forward to the sshd's own port: its banner comes through.
  const json rule = {{"id", "churn"}, {"kind", "local"}, {"bindAddr", "127.0.0.1"}, {"bindPort", 0},
                     {"targetHost", sshd.host()}, {"targetPort", sshd.port()}};
  const json forward = host.value("forward_start", {{"connId", conn}, {"rule", rule}});
  const int client = test::connect_loopback(forward["bindPort"].get<uint16_t>());
  const std::string banner = client >= 0 ? test::read_exact(client, 8) : "no connection";
  if (client >= 0) ::close(client);
  require(banner == "SSH-2.0-", "through the forward came " + banner);
  require(host.value("forward_stop", {{"id", forward["id"]}}) == true, "forward_stop found nothing");

  if (round % 2 == 0) host.value("ssh_close_chan", {{"chanId", chan}});
  host.value("ssh_disconnect", {{"connId", conn}});
  // Nothing else holds the connection (its loop, shells, SFTP session and
  // forward listeners go with it).
  for (const auto until = std::chrono::steady_clock::now() + 10s; !conn_object.expired();) {
    require(std::chrono::steady_clock::now() < until, "connection " + conn + " outlives its disconnect");
    std::this_thread::sleep_for(10ms);
  }
  require(!host.state.ssh.pending_hostkeys->is_open(conn), "a server-key question of " + conn + " stays open");

  const std::string pty = host.value("pty_open", {{"shell", "/bin/sh"}, {"cols", 80}, {"rows", 24}});
  host.value("pty_write", {{"id", pty}, {"data", base64_encode("echo local-$((" + n + "+0))\n")}});
  host.expect_output(pty, "local-" + n);
  host.value("pty_close", {{"id", pty}});
  require(host.events.wait_for_closed(pty), "terminal " + pty + " never reported its end");

  host.events.clear();
}

// What the process holds, once settled.
struct Sample {
  test::ProcessStats stats;
  size_t heap = 0;
};

// Waits for descriptors and threads to come back to `start` exactly (the
// pool's workers idle out after 10 s), so that the figures are settled ones.
Sample settled(const test::ProcessStats& start) {
  return {test::settle(::getpid(), start, {kBackToStart.rss_kib, 0, 0}, 15s), test::heap_in_use()};
}

std::string describe(const Sample& sample) {
  return test::describe(sample.stats) + " heap=" + std::to_string(sample.heap / 1024) + "KiB";
}

std::string growth(size_t from, size_t to) {
  return std::to_string(static_cast<long long>(to) - static_cast<long long>(from));
}

TEST(Churn, TwoHundredRoundsLeaveNothingBehind) {
  VLM_START_SSHD(sshd);
  std::ofstream(sshd->home_dir() / kListedName) << "listed in every round\n";
  InProcessHost host;
  host.value("knownhost_add", {{"item", {{"host", sshd->host()}, {"port", sshd->port()}, {"keyType", "ssh-ed25519"},
                                         {"key", sshd->host_key()}, {"fingerprint", sshd->host_key_fingerprint()}}}});
  const pid_t self = ::getpid();

  // A first round warms the process up (pool threads, libssh and OpenSSL
  // state) before the start is measured.
  churn_round(host, *sshd, 0);
  const Sample start = settled(test::process_stats(self));

  std::vector<Sample> measured;
  for (int round = 1; round <= kRounds; ++round) {
    try {
      churn_round(host, *sshd, round);
    } catch (const std::exception& failure) {
      FAIL() << "round " << round << ": " << failure.what();
    }
    const std::vector<std::string> left = leftovers(host.state);
    ASSERT_EQ(left, std::vector<std::string>{}) << "after round " << round;
    if (round % kMeasureEvery == 0) {
      measured.push_back(settled(start.stats));
      EXPECT_TRUE(test::within(measured.back().stats, start.stats, kBackToStart))
          << "round " << round << ": " << describe(measured.back()) << ", at the start " << describe(start);
    }
  }

  const Sample& mid = measured.front();
  const Sample& end = measured.back();
  test::ProcessStats from_mid = start.stats;
  from_mid.rss_kib = mid.stats.rss_kib;
  EXPECT_TRUE(test::within(end.stats, from_mid, kPerHundredRounds))
      << describe(end) << " after " << kRounds << " rounds, " << describe(mid) << " after " << kMeasureEvery;
  EXPECT_LE(end.heap, mid.heap + kHeapPerHundredRounds)
      << describe(end) << " after " << kRounds << " rounds, " << describe(mid) << " after " << kMeasureEvery;
  const bool empty = leftovers(host.state).empty();
  EXPECT_TRUE(empty);
  test::report_figures(
      "leaks", "churn",
      "rounds=" + std::to_string(kRounds) + " rss_kib_per_100=" + growth(mid.stats.rss_kib, end.stats.rss_kib) +
          " heap_bytes_per_100=" + growth(mid.heap, end.heap) +
          " fds_per_100=" + growth(mid.stats.descriptors, end.stats.descriptors) +
          " threads_per_100=" + growth(mid.stats.threads, end.stats.threads) +
          " registries=" + (empty ? "empty" : "not-empty") + " (start " + describe(start) + "; round " +
          std::to_string(kMeasureEvery) + " " + describe(mid) + "; round " + std::to_string(kRounds) + " " +
          describe(end) + ")");
}

// The checks above, each seen to catch its fault: an entry planted in every
// registry is reported.
TEST(Churn, LeftoversNamePlantedEntries) {
  InProcessHost host;
  const std::string pty = host.value("pty_open", {{"shell", "/bin/sh"}, {"cols", 80}, {"rows", 24}});
  auto planted_conn = std::make_shared<ssh::SshConn>();
  host.state.ssh.conns.emplace("planted-conn", planted_conn);
  host.state.ssh.shells.emplace("planted-shell", ssh::ShellChan{"planted-conn", planted_conn});
  forward::ActiveForward planted_forward;
  planted_forward.id = "planted-fwd";
  host.state.fwds.entries.emplace("planted-fwd", forward::FwdEntry{planted_forward, {planted_conn, "planted-fwd"}});

  const std::vector<std::string> left = leftovers(host.state);
  ASSERT_EQ(left.size(), 4u);
  EXPECT_EQ(left[0], "connection planted-conn");
  EXPECT_EQ(left[1], "shell planted-shell of planted-conn");
  EXPECT_EQ(left[2], "forward planted-fwd");
  EXPECT_EQ(left[3].rfind("local terminal, process ", 0), 0u) << left[3];
  EXPECT_TRUE(host.events.wait_for_closed(pty));
  host.state.ssh.conns.clear();
  host.state.ssh.shells.clear();
  host.state.fwds.entries.clear();
  EXPECT_EQ(leftovers(host.state), std::vector<std::string>{});
}

// A planted descriptor, thread or memory leak takes the process out of its
// margins. Each is measured from just before it is planted.
TEST(Churn, MarginsCatchPlantedLeaks) {
  const pid_t self = ::getpid();
  test::ProcessStats start = test::process_stats(self);
  ASSERT_TRUE(test::within(test::process_stats(self), start, kPerHundredRounds));

  std::vector<int> descriptors;
  for (size_t i = 0; i <= kPerHundredRounds.descriptors; ++i) descriptors.push_back(::dup(STDERR_FILENO));
  EXPECT_FALSE(test::within(test::process_stats(self), start, kPerHundredRounds)) << "descriptors";
  for (const int fd : descriptors) ::close(fd);

  start = test::process_stats(self);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::thread> threads;
  for (size_t i = 0; i <= kPerHundredRounds.threads; ++i) threads.emplace_back([released] { released.wait(); });
  EXPECT_FALSE(test::within(test::process_stats(self), start, kPerHundredRounds)) << "threads";
  release.set_value();
  for (auto& thread : threads) thread.join();

  start = test::process_stats(self);
  const size_t heap = test::heap_in_use();
  std::vector<char> memory((kPerHundredRounds.rss_kib + 1024) * 1024, 1);
  EXPECT_FALSE(test::within(test::process_stats(self), start, kPerHundredRounds)) << "resident memory";
  EXPECT_GT(test::heap_in_use(), heap + kHeapPerHundredRounds) << "heap";
}

}  // namespace
}  // namespace vlm
