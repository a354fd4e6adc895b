// The connection loop's hooks, as SFTP and forwards use them, on a real
// session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "ssh/connection.hpp"
#include "ssh/ssh_test_support.hpp"
#include "support/loopback_listener.hpp"
#include "support/temp_home.hpp"

namespace vlm {
namespace {
using namespace std::chrono_literals;

class ConnLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd) GTEST_SKIP() << "no test sshd: " << test::Sshd::unavailable_reason();
    known.hosts.push_back(test::sshd_known_host(*sshd));
    auto id = ssh::connect(ssh::ConnectContext{events, state, known.store()}, test::sshd_host(*sshd), {});
    ASSERT_TRUE(id) << err(id.error());
    conn = state.find_conn(*id);
  }
  void TearDown() override {
    if (conn) ssh::disconnect(state, conn->id);
  }
  ssh::ConnLoop& loop() { return *conn->loop; }

  // One request of a channel being opened (the open itself first), retried
  // while it answers SSH_AGAIN; it must answer SSH_OK.
  using Request = std::function<int(ssh_channel)>;

  // Opens a channel with `requests`, attached with `handlers` from the start
  // (delivery paused when `paused`); `started` runs on the loop once every
  // request was answered. Null when that takes longer than 10 s.
  ssh::LoopChannel* open(std::vector<Request> requests, ssh::ChannelHandlers handlers, bool paused,
                         std::function<void(ssh::LoopChannel&)> started = nullptr) {
    auto opened = std::make_shared<std::promise<ssh::LoopChannel*>>();
    loop().post([this, opened, requests = std::move(requests), handlers = std::move(handlers), paused, started]() mutable {
      ssh_channel raw = ssh_channel_new(loop().session());
      ssh::LoopChannel* channel = loop().attach_channel(raw, std::move(handlers));
      channel->pause_reading(paused);
      auto next = std::make_shared<size_t>(0);
      loop().retry_until_done([opened, requests, started, raw, next, channel] {
        for (; *next < requests.size(); ++*next) {
          const int rc = requests[*next](raw);
          if (rc == SSH_AGAIN) return false;
          EXPECT_EQ(rc, SSH_OK) << "request " << *next;
        }
        if (started) started(*channel);
        opened->set_value(channel);
        return true;
      });
    });
    auto future = opened->get_future();
    if (future.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "no channel opened";
      return nullptr;
    }
    return future.get();
  }

  // A session channel running `command`.
  ssh::LoopChannel* exec(const std::string& command, ssh::ChannelHandlers handlers, bool paused,
                         std::function<void(ssh::LoopChannel&)> started = nullptr) {
    return open({ssh_channel_open_session, [command](ssh_channel raw) { return ssh_channel_request_exec(raw, command.c_str()); }},
                std::move(handlers), paused, std::move(started));
  }

  test::TempHome home;
  std::unique_ptr<test::Sshd> sshd = test::Sshd::start();
  test::RecordingEmitter events;
  ssh::SshState state;
  test::MemoryKnownHosts known;
  std::shared_ptr<ssh::SshConn> conn;
};

// Numbered lines adding up to 8 MiB: far more than any window.
std::string eight_mib_of_lines() {
  std::string text;
  for (int i = 0; text.size() < 8 * 1024 * 1024; ++i) text += std::to_string(i) + "\n";
  return text;
}

// What a channel delivered: its data and the order of the first piece
// ("data"), "eof" and "close". Filled on the loop thread.
struct Delivered {
  std::string data;
  std::vector<std::string> order;
  size_t largest_piece = 0;
};

// Handlers that record into `seen` and fulfil `closed` at the close.
ssh::ChannelHandlers recording(const std::shared_ptr<Delivered>& seen, std::promise<void>& closed) {
  ssh::ChannelHandlers handlers;
  handlers.on_data = [seen](std::string_view data, bool) {
    if (seen->data.empty()) seen->order.push_back("data");
    seen->data += data;
    seen->largest_piece = std::max(seen->largest_piece, data.size());
  };
  handlers.on_eof = [seen] { seen->order.push_back("eof"); };
  handlers.on_close = [seen, &closed] {
    seen->order.push_back("close");
    closed.set_value();
  };
  return handlers;
}

TEST_F(ConnLoopTest, JobsTimersAndRetriedSteps) {
  std::vector<int> order;  // touched on the loop thread only
  for (int i = 0; i < 5; ++i) loop().post([&order, i] { order.push_back(i); });
  EXPECT_EQ(loop().call([&] { return order; }).get(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(loop().on_loop_thread());
  EXPECT_TRUE(loop().call([&] { return loop().on_loop_thread(); }).get());

  std::promise<std::vector<std::string>> fired;
  loop().post([&] {
    auto seen = std::make_shared<std::vector<std::string>>();
    const auto now = ssh::ConnLoop::Clock::now();
    loop().add_timer(now + 60ms, [seen, &fired] {
      seen->push_back("60");
      fired.set_value(*seen);
    });
    const auto cancelled = loop().add_timer(now + 10ms, [seen] { seen->push_back("cancelled"); });
    loop().add_timer(now + 20ms, [seen] { seen->push_back("20a"); });
    loop().add_timer(now + 20ms, [seen] { seen->push_back("20b"); });
    loop().cancel_timer(cancelled);
  });
  auto fired_future = fired.get_future();
  ASSERT_EQ(fired_future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fired_future.get(), (std::vector<std::string>{"20a", "20b", "60"}));

  // A step runs after every turn until it reports done.
  std::promise<int> steps;
  loop().post([&] {
    auto count = std::make_shared<int>(0);
    const auto start = ssh::ConnLoop::Clock::now();
    loop().add_timer(start + 30ms, [] {});  // wakes the loop once more
    loop().retry_until_done([count, start, &steps] {
      ++*count;
      if (ssh::ConnLoop::Clock::now() - start < 30ms) return false;
      steps.set_value(*count);
      return true;
    });
  });
  auto steps_future = steps.get_future();
  ASSERT_EQ(steps_future.wait_for(10s), std::future_status::ready);
  EXPECT_GE(steps_future.get(), 2);
}

TEST_F(ConnLoopTest, WatchedDescriptorsCanBePausedAndRemoved) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC), 0);
  std::atomic<int> reads{0};
  std::promise<std::string> first;
  const auto watch = loop().call([&] {
    return loop().watch_fd(pipe_fds[0], POLLIN, [&](short revents) {
      char buffer[64];
      const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (++reads == 1) first.set_value(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0) + (revents & POLLIN ? "+in" : ""));
    });
  }).get();
  ASSERT_EQ(::write(pipe_fds[1], "ping", 4), 4);
  auto first_future = first.get_future();
  ASSERT_EQ(first_future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first_future.get(), "ping+in");

  loop().call([&] { loop().set_fd_events(watch, 0); }).get();
  ASSERT_EQ(::write(pipe_fds[1], "paused", 6), 6);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(reads.load(), 1);
  loop().call([&] { loop().set_fd_events(watch, POLLIN); }).get();
  for (int i = 0; i < 100 && reads.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(reads.load(), 2);
  loop().call([&] { loop().unwatch_fd(watch); }).get();
  ASSERT_EQ(::write(pipe_fds[1], "gone", 4), 4);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(reads.load(), 2);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST_F(ConnLoopTest, ChannelWritesHonourTheWindowAndCallbacksFollow) {
  // `cat` on the server echoes 8 MiB written in one call: far more than any
  // window, so the write waits for window adjustments.
  const std::string payload = eight_mib_of_lines();
  struct Seen {
    std::string data;
    bool eof = false;
    bool closed = false;
    int writable = 0;
    Status written;
  };
  auto seen = std::make_shared<Seen>();
  std::promise<void> done;
  ssh::ChannelHandlers handlers;
  handlers.on_data = [seen](std::string_view data, bool) { seen->data += data; };
  handlers.on_eof = [seen] { seen->eof = true; };
  handlers.on_writable = [seen](uint32_t window) {
    EXPECT_GT(window, 0u);
    ++seen->writable;
  };
  handlers.on_close = [&, seen] {
    seen->closed = true;
    done.set_value();
  };
  ASSERT_TRUE(exec("cat", std::move(handlers), false, [&, seen](ssh::LoopChannel& channel) {
    channel.write(payload, [seen, &channel](Status status) {
      seen->written = std::move(status);
      ssh_channel_send_eof(channel.raw());
    });
    EXPECT_GT(channel.queued_bytes(), 0u);
  }));
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  const Seen result = loop().call([seen] { return *seen; }).get();
  EXPECT_TRUE(result.written) << err(result.written.error());
  EXPECT_TRUE(result.eof);
  EXPECT_TRUE(result.closed);
  EXPECT_GT(result.writable, 0);  // when the 8 MiB queue drained, at least
  EXPECT_EQ(result.data.size(), payload.size());
  EXPECT_TRUE(result.data == payload);
}

TEST_F(ConnLoopTest, APausedChannelHoldsItsDataEndAndCloseUntilResumed) {
  // `cat` echoes 8 MiB; we take nothing for a while. The server may send
  // only what is left of our window, so cat blocks and our writes back up.
  const std::string payload = eight_mib_of_lines();
  auto seen = std::make_shared<Delivered>();
  std::promise<void> closed;
  ssh::LoopChannel* channel = exec("cat", recording(seen, closed), true, [&](ssh::LoopChannel& started) {
    started.write(payload);
    started.write_eof();  // after the 8 MiB
  });
  ASSERT_TRUE(channel);
  std::this_thread::sleep_for(300ms);
  const auto paused = loop().call([&, seen] { return std::make_pair(seen->order, channel->queued_bytes()); }).get();
  EXPECT_TRUE(paused.first.empty());
  EXPECT_GT(paused.second, 0u);  // the echo backed up to our writes

  loop().post([channel] { channel->pause_reading(false); });
  ASSERT_EQ(closed.get_future().wait_for(30s), std::future_status::ready);
  const Delivered result = loop().call([seen] { return *seen; }).get();
  EXPECT_EQ(result.order, (std::vector<std::string>{"data", "eof", "close"}));
  EXPECT_LE(result.largest_piece, ssh::LoopChannel::kMaxDelivery);
  EXPECT_EQ(result.data.size(), payload.size());
  EXPECT_TRUE(result.data == payload);
}

TEST_F(ConnLoopTest, AChannelPausedOftenKeepsTheServerWithinOneWindow) {
  // A consumer slower than the server: it pauses after every 256 KiB and
  // resumes 5 ms later, hundreds of times. However often it resumes, libssh
  // may buffer no more than one window of its own (1,280,000 bytes) plus a
  // message; nor may anything be lost.
  constexpr size_t kFlood = 60'000'000;
  constexpr size_t kMostBuffered = 1'280'000 + 32'768;
  struct Consumer {
    size_t zeros = 0;
    size_t since_pause = 0;
    size_t most_buffered = 0;
    int pauses = 0;
  };
  auto consumer = std::make_shared<Consumer>();
  std::promise<void> closed;
  auto* loop_ptr = &loop();
  auto channel_slot = std::make_shared<ssh::LoopChannel*>(nullptr);
  ssh::ChannelHandlers handlers;
  handlers.on_data = [consumer, loop_ptr, channel_slot](std::string_view data, bool) {
    consumer->zeros += static_cast<size_t>(std::count(data.begin(), data.end(), '\0'));
    consumer->since_pause += data.size();
    ssh::LoopChannel* channel = *channel_slot;
    if (consumer->since_pause < 256 * 1024 || channel == nullptr) return;
    consumer->since_pause = 0;
    ++consumer->pauses;
    channel->pause_reading(true);
    loop_ptr->add_timer(ssh::ConnLoop::Clock::now() + 5ms, [consumer, channel] {
      // Paused, libssh's buffer is not empty: the poll processes no packets.
      if (!channel->closed()) {
        consumer->most_buffered = std::max(consumer->most_buffered, static_cast<size_t>(std::max(0, ssh_channel_poll(channel->raw(), 0))));
      }
      channel->pause_reading(false);
    });
  };
  handlers.on_close = [&closed] { closed.set_value(); };
  ssh::LoopChannel* channel = exec("head -c " + std::to_string(kFlood) + " /dev/zero", std::move(handlers), true,
                                   [channel_slot](ssh::LoopChannel& started) {
                                     *channel_slot = &started;
                                     started.pause_reading(false);
                                   });
  ASSERT_TRUE(channel);
  ASSERT_EQ(closed.get_future().wait_for(60s), std::future_status::ready);
  const Consumer result = loop().call([consumer] { return *consumer; }).get();
  EXPECT_EQ(result.zeros, kFlood);
  EXPECT_GT(result.pauses, 100);
  EXPECT_LE(result.most_buffered, kMostBuffered);
}

TEST_F(ConnLoopTest, AnEndThatCameDuringAPauseFollowsTheHeldData) {
  // The command's output, end and close all arrive while the channel is
  // paused; resuming must deliver each of them, in order.
  auto seen = std::make_shared<Delivered>();
  std::promise<void> closed;
  ssh::LoopChannel* channel = exec("printf held", recording(seen, closed), true);
  ASSERT_TRUE(channel);
  std::this_thread::sleep_for(500ms);  // the command has long ended
  EXPECT_TRUE(loop().call([seen] { return seen->order.empty(); }).get());

  loop().post([channel] { channel->pause_reading(false); });
  ASSERT_EQ(closed.get_future().wait_for(10s), std::future_status::ready);
  const Delivered result = loop().call([seen] { return *seen; }).get();
  EXPECT_EQ(result.order, (std::vector<std::string>{"data", "eof", "close"}));
  EXPECT_EQ(result.data, "held");
}

TEST_F(ConnLoopTest, AChannelClosedWhilePausedDeliversEachByteOnceInOrder) {
  // seq floods the channel; delivery pauses after some output, and then, as
  // a shell's close does, the pause ends and the channel is closed from our
  // side in one go. libssh refuses reads of a channel closed from our side,
  // while its buffer still holds what waited behind the pause and more data
  // may follow until the server's close.
  std::string expected;
  for (int i = 1; i <= 1'000'000; ++i) expected += std::to_string(i) + "\n";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t pause_at = 150'000 + 10'000 * static_cast<size_t>(round);
    auto seen = std::make_shared<Delivered>();
    auto paused = std::make_shared<std::promise<void>>();
    std::promise<void> closed;
    ssh::ChannelHandlers handlers = recording(seen, closed);
    auto channel_slot = std::make_shared<ssh::LoopChannel*>(nullptr);
    handlers.on_data = [seen, paused, channel_slot, pause_at, record = handlers.on_data](std::string_view data, bool is_stderr) {
      const bool before = seen->data.size() < pause_at;
      record(data, is_stderr);
      if (before && seen->data.size() >= pause_at && *channel_slot != nullptr) {
        (*channel_slot)->pause_reading(true);
        paused->set_value();
      }
    };
    ssh::LoopChannel* channel = exec("seq 1000000", std::move(handlers), true, [channel_slot](ssh::LoopChannel& started) {
      *channel_slot = &started;
      started.pause_reading(false);
    });
    ASSERT_TRUE(channel);
    ASSERT_EQ(paused->get_future().wait_for(10s), std::future_status::ready);
    // Some rounds close at once, others once more has come in.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5 * 5));
    loop().call([channel] {
      channel->pause_reading(false);
      channel->close();
    }).get();
    ASSERT_EQ(closed.get_future().wait_for(10s), std::future_status::ready);
    const std::string data = loop().call([seen] { return seen->data; }).get();
    ASSERT_GE(data.size(), pause_at);
    ASSERT_LE(data.size(), expected.size());
    size_t first_difference = 0;
    while (first_difference < data.size() && data[first_difference] == expected[first_difference]) ++first_difference;
    EXPECT_EQ(first_difference, data.size()) << "of " << data.size() << " bytes";
    loop().post([this, channel] { loop().release_channel(channel); });
  }
}

// Blocks the calling thread until `fd` has unread input that stopped
// growing: what the server sent has all arrived. Gives up after 5 s.
void await_settled_input(int fd) {
  int before = -1;
  for (int round = 0; round < 50; ++round) {
    std::this_thread::sleep_for(100ms);
    int unread = 0;
    ASSERT_EQ(::ioctl(fd, FIONREAD, &unread), 0);
    if (unread > 0 && unread == before) return;
    before = unread;
  }
  ADD_FAILURE() << "no input settled";
}

TEST_F(ConnLoopTest, AChannelEndedInsideAWriteFailsItsWritesInOrderAndTheRestGoesOn) {
  // libssh processes incoming packets while it writes, so the server's close
  // can come in the middle of a write. Each channel below is made to end on
  // the server, the loop is held until the close has arrived, and then 8 MiB
  // are written: the close is read inside that write. Its writes fail, in
  // order, the channel closes once, and another channel goes on.
  auto bystander = std::make_shared<Delivered>();
  std::promise<void> bystander_closed;
  ssh::LoopChannel* cat = exec("cat", recording(bystander, bystander_closed), false);
  ASSERT_TRUE(cat);

  // A forward's destination that hangs up when told.
  const auto [listener, port] = test::loopback_listener();

  struct Case {
    const char* name;
    std::vector<Request> requests;
    // Makes the server end the channel.
    std::function<void(ssh::LoopChannel&)> end;
  };
  const std::vector<Case> cases = {
      {"shell",
       {ssh_channel_open_session, [](ssh_channel raw) { return ssh_channel_request_pty_size(raw, "xterm", 80, 24); },
        ssh_channel_request_shell},
       [](ssh::LoopChannel& channel) { channel.write("exit\n"); }},
      {"sftp",
       {ssh_channel_open_session, [](ssh_channel raw) { return ssh_channel_request_subsystem(raw, "sftp"); }},
       // A packet longer than the server takes: it gives up the session.
       [](ssh::LoopChannel& channel) { channel.write(std::string("\xff\xff\xff\xff\x01", 5)); }},
      {"forward",
       {[port](ssh_channel raw) { return ssh_channel_open_forward(raw, "127.0.0.1", port, "127.0.0.1", 4000); }},
       // The destination resets the connection; the server's write of our
       // byte then fails and it closes the channel.
       [listener](ssh::LoopChannel& channel) {
         const int accepted = ::accept(listener, nullptr, nullptr);
         const linger reset{1, 0};
         ::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
         ::close(accepted);
         channel.write("x");
       }},
  };
  const std::string payload = eight_mib_of_lines();
  for (const Case& kind : cases) {
    SCOPED_TRACE(kind.name);
    struct Seen {
      std::vector<std::string> answers;
      int closes = 0;
    };
    auto seen = std::make_shared<Seen>();
    std::promise<void> closed;
    ssh::ChannelHandlers handlers;
    handlers.on_close = [seen, &closed] {
      if (++seen->closes == 1) closed.set_value();
    };
    auto answer = [seen](const std::string& which) {
      return [seen, which](Status status) { seen->answers.push_back(which + ": " + (status ? "written" : err(status.error()))); };
    };
    ASSERT_TRUE(open(kind.requests, std::move(handlers), false, [&](ssh::LoopChannel& channel) {
      kind.end(channel);
      await_settled_input(ssh_get_fd(loop().session()));
      // A server that reads nothing meanwhile leaves the write unfinished
      // when libssh reads what came.
      sshd->freeze_sessions(true);
      channel.write(payload, answer("first"));
      channel.write("more", answer("second"));
      sshd->freeze_sessions(false);
    }));
    ASSERT_EQ(closed.get_future().wait_for(10s), std::future_status::ready);
    const Seen result = loop().call([seen] { return *seen; }).get();
    EXPECT_EQ(result.answers, (std::vector<std::string>{"first: channel closed", "second: channel closed"}));
    EXPECT_EQ(result.closes, 1);
  }
  ::close(listener);

  loop().post([cat] { cat->write("still here\n"); });
  for (int i = 0; i < 200 && loop().call([bystander] { return bystander->data; }).get() != "still here\n"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(loop().call([bystander] { return bystander->data; }).get(), "still here\n");
}

TEST_F(ConnLoopTest, AfterTheServerEndsTheLoopRunsOnUntilStopped) {
  std::promise<ssh::SessionEnd> ended;
  loop().call([&] { loop().on_session_end([&](const ssh::SessionEnd& end) { ended.set_value(end); }); }).get();
  sshd->kill_sessions();
  auto end_future = ended.get_future();
  ASSERT_EQ(end_future.wait_for(10s), std::future_status::ready);
  const ssh::SessionEnd end = end_future.get();
  EXPECT_EQ(end.cause, ssh::SessionEnd::Cause::Library);
  EXPECT_FALSE(end.text.empty());

  // Jobs and timers still run; libssh calls fail with the library's text.
  const auto after = loop().call([&] {
    ssh_channel raw = ssh_channel_new(loop().session());
    const int rc = raw == nullptr ? SSH_ERROR : ssh_channel_open_session(raw);
    if (raw != nullptr) ssh_channel_free(raw);
    return std::make_pair(rc, loop().session_alive());
  }).get();
  EXPECT_EQ(after.first, SSH_ERROR);
  EXPECT_FALSE(after.second);
  std::promise<void> timer;
  loop().post([&] { loop().add_timer(ssh::ConnLoop::Clock::now() + 5ms, [&] { timer.set_value(); }); });
  EXPECT_EQ(timer.get_future().wait_for(5s), std::future_status::ready);

  // Once stopped, jobs are refused and waiting callers get an error.
  bool hook_ran = false;
  loop().call([&] { loop().on_stop([&] { hook_ran = true; }); }).get();
  loop().stop();
  EXPECT_TRUE(hook_ran);
  EXPECT_FALSE(loop().post([] {}));
  auto refused = ssh::await_loop(loop().call([]() -> Result<int> { return 1; }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(err(refused.error()), "not connected");
}

}  // namespace
}  // namespace vlm
