// What the real sshd will not do, against the scripted server: a subsystem
// that never answers, requests left unanswered, short reads, no limits.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sftp/operations.hpp"
#include "sftp/sftp_fixture.hpp"
#include "sftp/transfer.hpp"
#include "support/process_stats.hpp"

namespace vlm {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The product's time limits, except where a test waits for one to pass: a
// short limit elsewhere would fail a slow but sound answer on a busy machine.
class ScriptedSftpTest : public ::testing::Test {
 protected:
  std::string connect(const test::ScriptedServer& server) {
    return test::connect_scripted(state, events, known, server);
  }
  static std::shared_ptr<test::ScriptedSftp> serve(const std::function<void(test::ScriptedSftpOptions&)>& set) {
    test::ScriptedSftpOptions options;
    set(options);
    return std::make_shared<test::ScriptedSftp>(std::move(options));
  }
  std::string in_temp(const std::string& name) const { return (home.root() / name).string(); }
  // Downloads a file holding `bytes` through `server`: every byte arrives.
  void expect_whole_download(const test::ScriptedServer& server, const std::string& bytes) {
    const auto conn = connect(server);
    test::make_file(in_temp("source"), bytes);
    auto copied = sftp::download(state, conn, in_temp("source"), in_temp("copy"));
    ASSERT_TRUE(copied) << err(copied.error());
    EXPECT_EQ(*copied, bytes.size());
    EXPECT_TRUE(test::file_bytes(in_temp("copy")) == bytes);
    ssh::disconnect(state, conn);
  }

  test::TempHome home;
  test::RecordingEmitter events;
  ssh::SshState state;
  test::MemoryKnownHosts known;
};

TEST_F(ScriptedSftpTest, AnInitialisationThatTimesOutIsNotKept) {
  state.timeouts.sftp_init = 300ms;
  test::ScriptedServer server;  // accepts the subsystem, then says nothing
  const auto conn = connect(server);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(err(sftp::list(state, conn, "/").error()), "sftp init: Timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The next command starts over on a new channel.
  EXPECT_EQ(err(sftp::canonicalize(state, conn, "/").error()), "sftp init: Timeout");
  EXPECT_EQ(server.subsystem_requests(), 2);
  ssh::disconnect(state, conn);
}

TEST_F(ScriptedSftpTest, AnUnansweredRequestTimesOutAndTheSessionStays) {
  state.timeouts.sftp_request = 1s;
  test::ScriptedServerOptions options;
  options.sftp = serve([](auto& o) { o.silent_types = {11 /* OPENDIR */, 5 /* READ */}; });
  test::ScriptedServer server(options);
  const auto conn = connect(server);
  // The request's own limit, not the initialisation's (10 s), counts.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(err(sftp::list(state, conn, "/srv").error()), "read_dir /srv: Timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  test::make_file(in_temp("file"), "content");
  EXPECT_EQ(err(sftp::download(state, conn, in_temp("file"), in_temp("copy")).error()), "Timeout");
  // The session answers what it can, on the same channel.
  auto resolved = sftp::canonicalize(state, conn, "/anything");
  ASSERT_TRUE(resolved) << err(resolved.error());
  EXPECT_EQ(*resolved, "/anything");
  EXPECT_EQ(server.subsystem_requests(), 1);
  ssh::disconnect(state, conn);
}

TEST_F(ScriptedSftpTest, ShortReadsKeepTheirBytesAndAskAgain) {
  // The file's end comes as an EOF status, or as an answer with no data
  // (which must end the file, not be asked again for ever).
  for (const bool empty_data_at_end : {false, true}) {
    SCOPED_TRACE(empty_data_at_end);
    test::ScriptedServerOptions options;
    auto sftp = serve([&](auto& o) {
      o.short_reads = 1000;
      o.empty_data_at_end = empty_data_at_end;
    });
    options.sftp = sftp;
    test::ScriptedServer server(options);
    expect_whole_download(server, test::pseudo_random_bytes(300 * 1024 + 7, 11));
    EXPECT_GT(sftp->short_reads_answered(), 10u);
  }
}

// A server may cut every answer to a read down to one byte (the rest is
// asked for again). What the client holds for the pieces follows their
// bytes, not their number: with 4 KiB reads most pieces arrive past a gap,
// and a 64 KiB file held one map entry per byte (some 4 MB here; hundreds
// of MB for a file of a few MiB).
TEST_F(ScriptedSftpTest, AnswersCutIntoSingleBytesCostTheirBytesNotTheirNumber) {
  test::ScriptedServerOptions options;
  options.sftp = serve([](auto& o) {
    o.offer_limits = true;
    o.limit_read = 4096;
    o.short_reads = 1;
  });
  test::ScriptedServer server(options);
  const auto conn = connect(server);
  const std::string bytes = test::pseudo_random_bytes(64 * 1024, 9);
  test::make_file(in_temp("source"), bytes);
  const size_t before = test::heap_in_use();
  std::atomic<bool> done{false};
  size_t peak = before;
  std::thread watch([&] {
    for (; !done; std::this_thread::sleep_for(1ms)) peak = std::max(peak, test::heap_in_use());
  });
  auto copied = sftp::download(state, conn, in_temp("source"), in_temp("copy"));
  done = true;
  watch.join();
  ASSERT_TRUE(copied) << err(copied.error());
  EXPECT_EQ(*copied, bytes.size());
  EXPECT_TRUE(test::file_bytes(in_temp("copy")) == bytes);
  EXPECT_LT(peak - before, size_t{1} << 20);
  ssh::disconnect(state, conn);
}

// A server may answer reads in any order; this one answers each window of
// reads last first. Every byte lands in its place.
TEST_F(ScriptedSftpTest, ReadsAnsweredInReverseOrderMakeTheRightFile) {
  test::ScriptedServerOptions options;
  options.sftp = serve([](auto& o) {
    o.offer_limits = true;
    o.limit_read = 8192;
    o.reversed_read_batch = 256;
  });
  test::ScriptedServer server(options);
  expect_whole_download(server, test::pseudo_random_bytes(8 * 1024 * 1024 + 5, 13));
}

TEST_F(ScriptedSftpTest, WritesFollowTheServerLimitsAnd32KiBWithoutThem) {
  struct Case {
    bool offer_limits;
    uint64_t limit_write;
    uint32_t largest;
  };
  // The scripted server states a packet limit of 256 KiB: a WRITE's data
  // then leaves room for its 21 bytes of fields and the 2-byte handle.
  for (const Case& c : {Case{false, 0, 32 * 1024}, Case{true, 100'000, 100'000}, Case{true, 1'000'000, 262'144 - 21 - 2}}) {
    SCOPED_TRACE(c.limit_write);
    test::ScriptedServerOptions options;
    auto sftp = serve([&](auto& o) {
      o.offer_limits = c.offer_limits;
      o.limit_write = c.limit_write;
    });
    options.sftp = sftp;
    test::ScriptedServer server(options);
    const auto conn = connect(server);
    const std::string bytes = test::pseudo_random_bytes(2 * 1024 * 1024 + 5, 5);
    test::make_file(in_temp("up"), bytes);
    auto copied = sftp::upload(state, conn, in_temp("up"), in_temp("landed"));
    ASSERT_TRUE(copied) << err(copied.error());
    EXPECT_EQ(*copied, bytes.size());
    EXPECT_TRUE(test::file_bytes(in_temp("landed")) == bytes);
    EXPECT_EQ(sftp->largest_write(), c.largest);
    ssh::disconnect(state, conn);
  }
}

TEST_F(ScriptedSftpTest, APacketLimitWithoutRoomForDataRefusesTheUpload) {
  test::ScriptedServerOptions options;
  auto sftp = serve([](auto& o) {
    o.offer_limits = true;
    // A WRITE's fields and the longest handle alone take 277; the OPEN
    // before it fits.
    o.handle_bytes = 256;
    o.limit_packet = 277;
  });
  options.sftp = sftp;
  test::ScriptedServer server(options);
  const auto conn = connect(server);
  test::make_file(in_temp("up"), "data");
  auto copied = sftp::upload(state, conn, in_temp("up"), in_temp("landed"));
  ASSERT_FALSE(copied);
  EXPECT_EQ(err(copied.error()), "configured SFTP packet limit is too small for a write");
  EXPECT_EQ(sftp->writes(), 0u);
  ssh::disconnect(state, conn);
}

TEST_F(ScriptedSftpTest, ARefusedSubsystemFailsTheInitialisationAtOnce) {
  test::ScriptedServerOptions options;
  options.silent_subsystem = false;  // the subsystem request is refused
  test::ScriptedServer server(options);
  const auto conn = connect(server);
  const auto started = std::chrono::steady_clock::now();
  const auto failed = sftp::list(state, conn, "/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(err(failed.error()).rfind("sftp init: I/O: ", 0), 0u) << err(failed.error());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ssh::disconnect(state, conn);
}

TEST_F(ScriptedSftpTest, AnOverlongPacketEndsTheSessionForGood) {
  test::ScriptedServerOptions options;
  options.sftp = serve([](auto& o) { o.oversized_realpath = true; });
  test::ScriptedServer server(options);
  const auto conn = connect(server);
  const std::string refused = "Limit exceeded: a packet of 2147483647 bytes (at most 1048576)";
  EXPECT_EQ(err(sftp::canonicalize(state, conn, "/x").error()), refused);
  // The stream cannot be trusted past it: later requests fail the same way.
  EXPECT_EQ(err(sftp::mkdir(state, conn, "/y").error()), refused);
  EXPECT_EQ(server.subsystem_requests(), 1);
  ssh::disconnect(state, conn);
}

// What the server sizes is held to the protocol's sizes: a handle goes into
// every request made with it (a 900,000-byte one made an 8 MiB download
// hold hundreds of MB), a status message into the answer and the log.
TEST_F(ScriptedSftpTest, HandlesAndMessagesAreHeldToSaneSizes) {
  test::make_file(in_temp("source"), "content");
  const std::string dir = home.root().string();
  const std::string long_handle = "Limit exceeded: a handle of 257 bytes (at most 256)";
  const std::string long_message = "Failure: " + std::string(4096, 'm') + "\u2026";
  struct Case {
    std::string what;
    std::function<void(test::ScriptedSftpOptions&)> serve;
    std::function<Status(const std::string& conn)> run;
    std::string error;  // empty: succeeds
  };
  const auto download = [&](const std::string& conn) -> Status {
    auto copied = sftp::download(state, conn, in_temp("source"), in_temp("copy"));
    if (!copied) return std::move(copied).error();
    EXPECT_EQ(*copied, 7u);
    return {};
  };
  const auto upload = [&](const std::string& conn) -> Status {
    auto copied = sftp::upload(state, conn, in_temp("source"), in_temp("landed"));
    if (!copied) return std::move(copied).error();
    return {};
  };
  const auto list = [&](const std::string& conn) -> Status {
    auto listed = sftp::list(state, conn, dir);
    if (!listed) return std::move(listed).error();
    return {};
  };
  const std::vector<Case> cases = {
      {"256-byte handle", [](auto& o) { o.handle_bytes = 256; }, download, ""},
      {"download", [](auto& o) { o.handle_bytes = 900'000; }, download,
       "Limit exceeded: a handle of 900000 bytes (at most 256)"},
      {"upload", [](auto& o) { o.handle_bytes = 257; }, upload, long_handle},
      {"listing", [](auto& o) { o.handle_bytes = 257; }, list, "read_dir " + dir + ": " + long_handle},
      {"message of 4 KiB", [](auto& o) { o.refusal_message_bytes = 4096; }, download, long_message.substr(0, 9 + 4096)},
      {"longer message", [](auto& o) { o.refusal_message_bytes = 1'000'000; }, upload, long_message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(in_temp("copy"));
    test::ScriptedServerOptions options;
    options.sftp = serve(c.serve);
    test::ScriptedServer server(options);
    const auto conn = connect(server);
    const Status outcome = c.run(conn);
    EXPECT_EQ(outcome ? "" : err(outcome.error()), c.error);
    // A refused download opened no local file.
    EXPECT_EQ(std::filesystem::exists(in_temp("copy")), c.error.empty());
    // The session goes on.
    EXPECT_TRUE(sftp::canonicalize(state, conn, "/srv"));
    ssh::disconnect(state, conn);
  }
}

TEST_F(ScriptedSftpTest, ASessionWhoseChannelEndsFailsAtOnce) {
  test::ScriptedServerOptions options;
  options.sftp = serve([](auto&) {});
  auto server = std::make_unique<test::ScriptedServer>(options);
  const auto conn = connect(*server);
  ASSERT_TRUE(sftp::canonicalize(state, conn, "/x"));
  // The scripted server's sessions end with it.
  server.reset();
  const auto started = std::chrono::steady_clock::now();
  const auto failed = sftp::canonicalize(state, conn, "/x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(err(failed.error()).rfind("I/O: ", 0), 0u) << err(failed.error());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ssh::disconnect(state, conn);
}

TEST_F(ScriptedSftpTest, HostileListingsAndTreesStopAtTheCaps) {
  state.sftp_caps = {.listing_entries = 1000, .listing_name_bytes = 1 << 20, .tree_depth = 40, .path_bytes = 4096};
  struct Case {
    std::string what;
    std::function<void(test::ScriptedSftpOptions&)> serve;
    bool remove_tree;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"endless listing", [](auto& o) { o.endless_listing_batch = 100; }, false,
       "read_dir /srv: Limit exceeded: more than 1000 directory entries"},
      {"endless listing in a removal", [](auto& o) { o.endless_listing_batch = 100; }, true,
       "Limit exceeded: more than 1000 directory entries"},
      {"endless long names",
       [](auto& o) {
         o.endless_listing_batch = 4;
         o.endless_listing_name_bytes = 100'000;
       },
       false, "read_dir /srv: Limit exceeded: more than 1 MiB of file names"},
      {"tree without bottom", [](auto& o) { o.endless_tree_name = "d"; }, true,
       "Limit exceeded: a tree deeper than 40 levels"},
      {"tree of long names without bottom", [](auto& o) { o.endless_tree_name = std::string(200, 'd'); }, true,
       "Limit exceeded: a path longer than 4 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScriptedServerOptions options;
    options.sftp = serve(c.serve);
    test::ScriptedServer server(options);
    const auto conn = connect(server);
    Status outcome;
    if (c.remove_tree) {
      outcome = sftp::remove(state, conn, "/srv", true);
    } else if (auto listed = sftp::list(state, conn, "/srv"); !listed) {
      outcome = std::move(listed).error();
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(err(outcome.error()), c.error);
    EXPECT_LE(options.sftp->longest_dir_path(), 4096u);
    // The session goes on.
    EXPECT_TRUE(sftp::canonicalize(state, conn, "/srv"));
    ssh::disconnect(state, conn);
  }
}

}  // namespace
}  // namespace vlm
