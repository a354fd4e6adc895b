// A channel with a receive window of its own size: its data arrives whole
// and in order, before its end, while a shell on the same connection keeps
// its own output.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "ssh/connection.hpp"
#include "ssh/shell.hpp"
#include "ssh/ssh_test_support.hpp"
#include "support/temp_home.hpp"

namespace vlm {
namespace {
using namespace std::chrono_literals;

// Streams 24 MiB of seeded random bytes through a raw channel that runs `cat big`, opened on the
// connection's loop with a 4 MiB receive window. Meanwhile a shell on the same connection must
// still answer. The handlers append data, record the size at end-of-file and fulfil a promise on
// close; after that close the test copies the recorded state through the loop and compares it with
// what was written.
TEST(ConnLoopWindow, WindowedChannelDeliversEveryByteInOrderBeforeItsEnd) {
  test::TempHome home;
  VLM_START_SSHD(sshd);
  test::RecordingEmitter events;
  ssh::SshState state;
  test::MemoryKnownHosts known;
  known.hosts.push_back(test::sshd_known_host(*sshd));
  auto id = ssh::connect(ssh::ConnectContext{events, state, known.store()}, test::sshd_host(*sshd), {});
  ASSERT_TRUE(id) << err(id.error());
  const auto conn = state.find_conn(*id);

  // Six times the 4 MiB window set below, so the window must be reopened repeatedly during the
  // transfer.
  std::string sent(24 * 1024 * 1024, '\0');
  // A fixed seed gives the same content, and so the same mismatch, on every run.
  std::mt19937 random(7);
  for (char& byte : sent) byte = static_cast<char>(random());
  std::ofstream(sshd->home_dir() / "big", std::ios::binary).write(sent.data(), static_cast<std::streamsize>(sent.size()));

  struct Seen {
    std::string data;
    size_t at_eof = 0;
    bool eof = false;
  };
  auto seen = std::make_shared<Seen>();
  std::promise<void> closed;
  ssh::ConnLoop& loop = *conn->loop;
  loop.post([&loop, seen, &closed] {
    ssh_channel raw = ssh_channel_new(loop.session());
    ssh::ChannelHandlers handlers;
    handlers.on_data = [seen](std::string_view data, bool) { seen->data.append(data); };
    handlers.on_eof = [seen] {
      seen->eof = true;
      seen->at_eof = seen->data.size();
    };
    handlers.on_close = [&closed] { closed.set_value(); };
    ssh::LoopChannel* channel = loop.attach_channel(raw, std::move(handlers));
    channel->set_receive_window(4 * 1024 * 1024);
    auto stage = std::make_shared<int>(0);
    loop.retry_until_done([raw, stage] {
      const int rc = *stage == 0 ? ssh_channel_open_session(raw) : ssh_channel_request_exec(raw, "cat big");
      if (rc == SSH_AGAIN) return false;
      EXPECT_EQ(rc, SSH_OK);
      // Stage 0 opens the session and advances to 1, returning false so the lambda is retried;
      // stage 1 runs the command and reaches 2, which ends the retries; any result other than
      // SSH_AGAIN or SSH_OK also ends them.
      return rc != SSH_OK || ++*stage == 2;
    });
  });
  // A shell on the same connection answers meanwhile.
  auto shell = ssh::open_shell(state, *id, 80, 24);
  ASSERT_TRUE(shell) << err(shell.error());
  // The empty quotes vanish in the shell, so "shell-ok" can only come from the echo's output and
  // not from the terminal echoing the typed command.
  ASSERT_TRUE(ssh::write_chan(state, *shell, "echo sh''ell-ok\n"));
  EXPECT_TRUE(events.await_output(*shell, "shell-ok"));

  auto done = closed.get_future();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  const Seen result = conn->loop->call([seen] { return *seen; }).get();
  EXPECT_TRUE(result.eof);
  // Equal sizes at end-of-file and at close show that no data arrived after the end.
  EXPECT_EQ(result.at_eof, sent.size());
  EXPECT_TRUE(result.data == sent) << result.data.size() << " bytes arrived of " << sent.size();
  ssh::disconnect(state, *id);
}

}  // namespace
}  // namespace vlm
