// Local terminals in-process: real shells on real pseudo terminals.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "common/base64.hpp"
#include "pty/ptys.hpp"
#include "support/no_new_threads.hpp"
#include "support/recording_emitter.hpp"
#include "support/stand_in_page.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace vlm {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The text between `open` and `close` in `output`, from the first `open` that
// is not followed by '$': the shell's expansion, not the echo of what was
// typed.
std::optional<std::string> expanded(const std::string& output, const std::string& open, const std::string& close) {
  for (size_t at = output.find(open); at != std::string::npos; at = output.find(open, at + 1)) {
    const size_t start = at + open.size();
    if (start < output.size() && output[start] == '$') continue;
    const size_t end = output.find(close, start);
    if (end == std::string::npos) return std::nullopt;
    return output.substr(start, end - start);
  }
  return std::nullopt;
}

// True once `pid` is neither running nor a zombie of ours.
bool reaped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

fs::path write_script(const fs::path& path, const std::string& body) {
  test::write_text(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

struct Terminals : ::testing::Test {
  test::TempHome home;
  test::RecordingEmitter events;
  pty::Ptys ptys;  // last: its end waits for readers that still send to `events`

  std::string open(const std::optional<std::string>& shell, uint16_t cols = 200, uint16_t rows = 50) {
    auto id = ptys.open(events, shell, cols, rows);
    EXPECT_TRUE(id.ok()) << err(id.error());
    return id.ok() ? *id : std::string();
  }

  void type(const std::string& id, const std::string& text) {
    const Status written = ptys.write(id, text);
    ASSERT_TRUE(written.ok()) << err(written.error());
  }

  // Types `command`, which prints `open`, an expansion ('$' first) and
  // `close`, and answers what the expansion gave.
  std::string ask(const std::string& id, const std::string& command, const std::string& open = "[[",
                  const std::string& close = "]]") {
    const size_t before = events.output_of(id).size();
    type(id, command + "\r");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto value = expanded(events.output_of(id).substr(before), open, close)) return *value;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no answer to " << command << " in:\n" << events.output_of(id);
    return {};
  }

  pid_t shell_pid(const std::string& id) { return std::stoi(ask(id, "echo \"<<$$>>\"", "<<", ">>")); }
};

class EveryShell : public Terminals, public ::testing::WithParamInterface<const char*> {};

TEST_P(EveryShell, RunsCommandsResizesAndEndsWithTheShell) {
  const std::string id = open(GetParam(), 80, 24);
  const pid_t pid = shell_pid(id);
  EXPECT_EQ(ask(id, "echo \"[[$((6 * 7))]]\""), "42");
  EXPECT_EQ(ask(id, "echo \"[[$(stty size)]]\""), "24 80");
  ASSERT_TRUE(ptys.resize(id, 132, 43).ok());
  EXPECT_EQ(ask(id, "echo \"[[$(stty size)]]\""), "43 132");

  type(id, "exit\r");
  ASSERT_TRUE(events.wait_for_closed(id));
  std::this_thread::sleep_for(100ms);
  const auto all = events.events_of(id);
  EXPECT_EQ(events.closed_count(id), 1);
  EXPECT_EQ(all.front().raw.rfind("{\"id\":\"" + id + "\",\"data\":\"", 0), 0u) << all.front().raw;
  EXPECT_EQ(all.back().name, "pty:closed");
  EXPECT_EQ(all.back().raw, "{\"id\":\"" + id + "\"}");

  // The entry stays until it is closed: writes and resizes still reach the
  // terminal, and neither hangs, not even a write larger than any buffer.
  EXPECT_TRUE(ptys.resize(id, 100, 30).ok());
  EXPECT_TRUE(ptys.write(id, "ignored\r").ok());
  auto large = std::async(std::launch::async, [&] { return ptys.write(id, std::string(1 << 20, 'x')); });
  ASSERT_EQ(large.wait_for(10s), std::future_status::ready);
  const Status refused = large.get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(err(refused.error()), "Input/output error (os error 5)");
  ptys.close(id);
  EXPECT_TRUE(reaped(pid));
  ptys.close(id);  // a second close finds nothing
  EXPECT_EQ(events.closed_count(id), 1);
}

INSTANTIATE_TEST_SUITE_P(Shells, EveryShell, ::testing::Values("/bin/sh", "bash"),
                         [](const auto& info) { return std::string(info.param == std::string("bash") ? "bash" : "sh"); });

TEST_F(Terminals, StartsTheProgramInItsOwnSessionWithACleanSlate) {
  home.set("TERM", "dumb");
  // What a careless host could pass on: ignored and blocked signals, and a
  // descriptor without close-on-exec.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_int {}, old_pipe {};
  ::sigaction(SIGINT, &ignore, &old_int);
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);

  const fs::path script = write_script(home.root() / "report", R"sh(
echo "term=$TERM"
echo "pwd=$(pwd)"
echo "stat=$(cut -d' ' -f1,6,7 /proc/$$/stat)"
ls -l /proc/$$/fd
exec grep -E '^Sig(Ign|Blk):' /proc/self/status
)sh");
  const std::string id = open(script.string());

  ::close(leaked[0]);
  ::close(leaked[1]);
  ::pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);

  ASSERT_TRUE(events.wait_for_closed(id));
  const std::string output = events.output_of(id);
  EXPECT_NE(output.find("term=xterm-256color\r\n"), std::string::npos) << output;
  EXPECT_NE(output.find("pwd=" + home.home().string() + "\r\n"), std::string::npos) << output;
  // glibc's posix_spawn leaves its own two internal signals (32 and 33)
  // ignored in every program it starts; all others are at their defaults.
  constexpr unsigned long long kGlibcInternal = 0x180000000ULL;
  const auto ignored = expanded(output, "SigIgn:\t", "\r\n");
  ASSERT_TRUE(ignored) << output;
  EXPECT_EQ(std::stoull(*ignored, nullptr, 16) & ~kGlibcInternal, 0u) << output;
  EXPECT_NE(output.find("SigBlk:\t0000000000000000"), std::string::npos) << output;
  EXPECT_EQ(output.find("pipe:"), std::string::npos) << output;

  // A session of its own (session id = its pid) with this terminal as its
  // controlling tty (a non-zero tty number).
  const auto stat = expanded(output, "stat=", "\r\n");
  ASSERT_TRUE(stat) << output;
  std::istringstream fields(*stat);
  long pid = 0, session = 0, tty = 0;
  fields >> pid >> session >> tty;
  EXPECT_EQ(session, pid);
  EXPECT_NE(tty, 0);
  ptys.close(id);
}

TEST_F(Terminals, ChoosesTheProgramAndTheStartDirectory) {
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::optional<std::string> shell;
    std::optional<std::string> shell_env;
    std::optional<std::string> home_env;  // "" keeps the private home
    std::string program;
    std::string dir;
  };
  const std::string home_dir = home.home().string();
  const Case cases[] = {
      {"bash", "/bin/sh", "", "bash", home_dir},
      {"", "/bin/bash", "", "/bin/bash", home_dir},
      {std::nullopt, "/bin/bash", "", "/bin/bash", home_dir},
      {std::nullopt, std::nullopt, "", "/bin/sh", home_dir},
      {std::nullopt, "", "", "/bin/sh", home_dir},
      {"/bin/sh", std::nullopt, std::nullopt, "/bin/sh", cwd},
      {"/bin/sh", std::nullopt, (home.root() / "missing").string(), "/bin/sh", cwd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " in " + c.dir);
    test::ScopedEnv shell_env("SHELL", c.shell_env);
    std::optional<test::ScopedEnv> home_env;
    if (c.home_env != "") home_env.emplace("HOME", c.home_env);
    const std::string id = open(c.shell);
    EXPECT_EQ(ask(id, "echo \"[[$0|$PWD]]\""), c.program + "|" + c.dir);
    ptys.close(id);
  }
}

TEST_F(Terminals, AProgramThatCannotStartIsReportedAtOnceAndLeavesNothing) {
  const fs::path not_executable = home.root() / "plain.txt";
  test::write_text(not_executable, "echo no\n");
  const std::string in = " in \"" + home.home().string() + "\": ";
  struct Case {
    std::string shell;
    std::string error;
  };
  const Case cases[] = {
      {"/nonexistent/shell", "spawn shell: cannot start \"/nonexistent/shell\"" + in +
                                 "No such file or directory (os error 2)"},
      {"no-such-shell-anywhere", "spawn shell: cannot start \"no-such-shell-anywhere\"" + in +
                                     "No such file or directory (os error 2)"},
      {not_executable.string(),
       "spawn shell: cannot start \"" + not_executable.string() + "\"" + in + "Permission denied (os error 13)"},
      {std::string("/bin/sh\0-x", 10),
       "spawn shell: cannot start \"" + std::string("/bin/sh\0-x", 10) + "\"" + in + "Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    const auto id = ptys.open(events, c.shell, 80, 24);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(err(id.error()), c.error);
  }
  // No child left behind, no event, no entry to find.
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(events.empty());
}

TEST_F(Terminals, CtrlCInterruptsTheForegroundJob) {
  const std::string id = open("bash");
  EXPECT_EQ(ask(id, "echo \"[[$((1 + 1))]]\"; sleep 60"), "2");
  std::this_thread::sleep_for(200ms);  // sleep has started: bash started it right after the echo
  type(id, "\x03");
  EXPECT_EQ(ask(id, "echo \"[[$((4 + 4)) back]]\""), "8 back");
  ptys.close(id);
}

TEST_F(Terminals, CloseEndsATerminalWhoseBackgroundJobStillHoldsIt) {
  const std::string id = open("bash");
  // A job that survives its shell's hang-up and keeps the terminal open.
  const pid_t job = std::stoi(ask(id, "(trap '' HUP; exec sleep 60) & echo \"[[$!]]\""));
  ptys.close(id);
  EXPECT_TRUE(events.wait_for_closed(id, 10s));
  EXPECT_EQ(::kill(job, 0), 0) << "the job should still hold the terminal";
  ::kill(job, SIGKILL);
}

TEST_F(Terminals, CloseEndsAShellThatIgnoresTheHangUp) {
  const std::string id = open("/bin/sh");
  const pid_t pid = shell_pid(id);
  EXPECT_EQ(ask(id, "trap '' HUP; echo \"[[$((2 + 2))]]\""), "4");
  const auto started = std::chrono::steady_clock::now();
  ptys.close(id);
  EXPECT_GE(std::chrono::steady_clock::now() - started, platform::TerminalProcess::kHangUpGrace);
  EXPECT_TRUE(reaped(pid));
  EXPECT_TRUE(events.wait_for_closed(id, 10s));
}

TEST_F(Terminals, AWriteToAShellThatStoppedReadingEndsWhenTheTerminalCloses) {
  struct Case {
    std::string busy;  // keeps the shell from reading its input; prints a pid
    bool immune_job;   // the pid printed is a job that outlives the shell
    std::optional<std::string> error;
  };
  const Case cases[] = {
      // The shell's end closes the child side: the write sees the hang-up.
      {"echo \"[[$$]]\"; sleep 60", false, std::nullopt},
      // A job immune to the hang-up holds the child side open after the
      // shell has gone: only the closing here can end the write.
      {"trap '' HUP; sleep 60 & echo \"[[$!]]\"; wait", true, "the terminal was closed"},
  };
  std::string lines;
  for (int i = 0; i < 100000; ++i) lines += "#\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.busy);
    const std::string id = open("/bin/sh");
    const pid_t pid = std::stoi(ask(id, c.busy));
    auto write = std::async(std::launch::async, [&] { return ptys.write(id, lines); });
    ASSERT_EQ(write.wait_for(500ms), std::future_status::timeout) << "the write should wait for room";
    ptys.close(id);
    ASSERT_EQ(write.wait_for(10s), std::future_status::ready);
    const Status result = write.get();
    ASSERT_FALSE(result.ok());
    if (c.error) {
      EXPECT_EQ(err(result.error()), *c.error);
    }
    EXPECT_TRUE(events.wait_for_closed(id, 10s));
    if (c.immune_job) ::kill(pid, SIGKILL);
  }
}

// The system gives no thread to close the terminals side by side: each
// closes in turn on the calling thread, and every program ends.
TEST_F(Terminals, CloseAllWithoutThreadsClosesEachInTurn) {
  const std::vector<std::string> ids{open("/bin/sh"), open("/bin/sh")};
  std::vector<pid_t> shells{shell_pid(ids[0]), shell_pid(ids[1])};
  std::vector<pid_t> closed;
  {
    test::NoNewThreads no_threads;
    closed = ptys.close_all();
  }
  std::sort(shells.begin(), shells.end());
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, shells);
  for (const pid_t pid : shells) EXPECT_TRUE(reaped(pid)) << pid;
  for (const std::string& id : ids) EXPECT_TRUE(events.wait_for_closed(id, 10s)) << id;
}

void on_signal(int) {}

TEST_F(Terminals, SignalsThatInterruptTheReaderDoNotEndTheOutput) {
  struct sigaction handler {}, old {};
  handler.sa_handler = on_signal;  // no SA_RESTART: waits fail with EINTR
  ::sigaction(SIGUSR1, &handler, &old);
  const std::string id = open("/bin/sh");
  shell_pid(id);
  // From here on only the reader thread (started above) takes SIGUSR1.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  for (int i = 0; i < 200; ++i) {
    ::kill(::getpid(), SIGUSR1);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ask(id, "echo \"[[$((1 + 2))]]\""), "3");
  EXPECT_EQ(events.closed_count(id), 0);
  ptys.close(id);
  EXPECT_TRUE(events.wait_for_closed(id));
  ::pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
  ::sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(Terminals, FloodedOutputArrivesWholeInChunksOfAtMostTheReadSize) {
  constexpr size_t kSize = 3'000'000;
  const fs::path script = write_script(home.root() / "flood", "exec head -c " + std::to_string(kSize) + " /dev/zero\n");
  const std::string id = open(script.string());
  ASSERT_TRUE(events.wait_for_closed(id, 60s));
  const auto all = events.events_of(id);
  size_t largest = 0;
  std::string output;
  for (const auto& event : all) {
    if (event.name != "pty:data") continue;
    const std::string bytes = base64_decode(event.payload.at("data").get<std::string>()).value();
    EXPECT_FALSE(bytes.empty());
    largest = std::max(largest, bytes.size());
    output += bytes;
  }
  EXPECT_LE(largest, pty::kReadSize);
  EXPECT_EQ(output, std::string(kSize, '\0'));
  ptys.close(id);
}

// Terminals paced by a page that stops acknowledging: the window's real event
// queue and a stand-in for the page.
struct PacedTerminals : ::testing::Test {
  test::TempHome home;
  test::StandInPage page;
  pty::Ptys ptys;  // last, as above

  std::string open(const fs::path& program) {
    auto id = ptys.open(page.events, program.string(), 80, 24);
    EXPECT_TRUE(id.ok()) << err(id.error());
    return id.ok() ? *id : std::string();
  }
  bool held(const std::string& id) { return !page.events.has_room({"pty:data", id}); }
  size_t unacknowledged(const std::string& id) { return page.events.unacknowledged({"pty:data", id}); }
};

TEST_F(PacedTerminals, AHeldTerminalHoldsItsProgramWhileOthersGoOnAndLosesNothing) {
  constexpr size_t kSize = 3'000'000;
  const fs::path flooded = home.root() / "flooded";
  const fs::path flood = write_script(home.root() / "flood", "head -c " + std::to_string(kSize) +
                                                                 " /dev/zero && touch '" + flooded.string() + "'\n");
  // One byte for each line typed, after it says it is ready.
  const fs::path answer = write_script(home.root() / "answer", "stty -echo\nprintf R\nwhile read line; do printf x; done\n");
  page.set_acknowledging(true);
  const std::string other = open(answer);
  ASSERT_TRUE(page.take_until([&] { return page.output(other) == "R"; }));

  page.set_acknowledging(false);
  const std::string id = open(flood);
  ASSERT_TRUE(page.wait_until([&] { return held(id); }));

  // One byte of the other terminal goes out with the next batch, ahead of the
  // flood's queued output.
  const size_t before = unacknowledged(other);
  ASSERT_TRUE(ptys.write(other, "\n").ok());
  ASSERT_TRUE(page.wait_until([&] { return unacknowledged(other) > before; }));
  const auto batch = page.take(16 * 1024);
  EXPECT_TRUE(std::any_of(batch.begin(), batch.end(), [&](const auto& event) { return event.channel_id == other; }));
  EXPECT_EQ(page.output(other), "Rx");
  EXPECT_FALSE(page.take(1 << 20).empty()) << "the flood's backlog went out before the echo";

  // Taking everything is no acknowledgement: the program stays held up.
  ASSERT_TRUE(ptys.write(other, "\n").ok());
  ASSERT_TRUE(page.take_until([&] { return page.output(other) == "Rxx"; }));
  EXPECT_TRUE(held(id));
  EXPECT_LE(unacknowledged(id), window::EventQueue::kHighWatermark + pty::kReadSize);
  EXPECT_LT(page.output(id).size(), kSize);
  EXPECT_FALSE(fs::exists(flooded));

  page.set_acknowledging(true);
  ASSERT_TRUE(page.take_until([&] { return page.closed(id); }));
  EXPECT_EQ(page.output(id), std::string(kSize, '\0'));
  EXPECT_TRUE(fs::exists(flooded));
  EXPECT_EQ(unacknowledged(id), 0u);
  ptys.close(id);
  ptys.close(other);
}

TEST_F(PacedTerminals, AHeldTerminalStillCloses) {
  const fs::path flood = write_script(home.root() / "flood", "exec cat /dev/zero\n");
  const std::string id = open(flood);
  ASSERT_TRUE(page.take_until([&] { return held(id); }));
  ptys.close(id);
  ASSERT_TRUE(page.take_until([&] { return page.closed(id); }));
  EXPECT_EQ(unacknowledged(id), 0u);
}

TEST_F(Terminals, WaitsOnlyForItsOwnChildren) {
  // Another child of this process, ended before the terminals come and go,
  // keeps its exit status for its owner.
  pid_t other = -1;
  char sh[] = "/bin/sh", flag[] = "-c", body[] = "exit 7";
  char* argv[] = {sh, flag, body, nullptr};
  ASSERT_EQ(::posix_spawn(&other, "/bin/sh", nullptr, nullptr, argv, environ), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(other), &info, WEXITED | WNOWAIT), 0);

  const std::string exits = open("/bin/sh");
  const pid_t exits_pid = shell_pid(exits);
  type(exits, "exit\r");
  ASSERT_TRUE(events.wait_for_closed(exits));
  const std::string closed = open("bash");
  const pid_t closed_pid = shell_pid(closed);
  ptys.close(closed);
  ptys.close(exits);
  EXPECT_TRUE(reaped(exits_pid));
  EXPECT_TRUE(reaped(closed_pid));

  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
}  // namespace vlm
