/*
 * Tests the Dispatcher over a small table of bodies that echo what they decoded. The cases cover
 * argument decoding and its exact error texts, exactly one answer per request, sync answers given
 * inside invoke, ordering by key and by a shared queue, and unique names in the real table.
 * Fixture builds the state, events and dispatcher over that table. Its call dispatches, blocks on
 * a promise and counts answers, so a second answer fails the case. The ordering tests build their
 * own tables and rely on the dispatcher's destructor waiting for its tasks before they check
 * results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "core/command_builder.hpp"
#include "core/dispatcher.hpp"
#include "support/no_events.hpp"
#include "support/temp_home.hpp"

namespace vlm {
namespace {
using nlohmann::json;
using test::NoEvents;

// Bodies that echo what they decoded, so a case shows what reached the body.
Reply echo_text(CommandContext&, std::string id) { return Reply::value(id); }
// A missing shell and an explicit null both reach the body as an empty optional, so both echo
// "shell":null.
Reply echo_optional(CommandContext&, std::optional<std::string> shell, uint16_t cols, uint16_t rows) {
  return Reply::value({{"shell", shell ? json(*shell) : json(nullptr)}, {"cols", cols}, {"rows", rows}});
}
Reply echo_u32(CommandContext&, std::string conn, uint32_t cols, bool flag) {
  return Reply::value({{"conn", conn}, {"cols", cols}, {"flag", flag}});
}

// This counter is global and shared by every test, so the test that checks it resets it first. It
// counts runs of the ssh_write body, which lets a decoding failure prove that the body never ran.
std::atomic<int> async_runs{0};
Reply async_echo(CommandContext& context, std::string chan, std::string data) {
  ++async_runs;
  return echo_text(context, chan + "/" + data);
}

// Arguments are decoded in the order they are listed, and decoding stops at the first failure:
// pty_open with shell 7 and cols 70000 reports shell, not cols.
std::vector<CommandEntry> test_table() {
  return {
      command<Arg<"id", std::string>>("delete_host", Mode::Sync, echo_text),
      command<Arg<"shell", std::optional<std::string>>, Arg<"cols", uint16_t>, Arg<"rows", uint16_t>>(
          "pty_open", Mode::Sync, echo_optional),
      command<Arg<"connId", std::string>, Arg<"cols", uint32_t>, Arg<"flag", bool>>("ssh_shell", Mode::Async,
                                                                                   echo_u32),
      command<Arg<"chanId", std::string>, Arg<"data", std::string>>("ssh_write", Mode::Async, async_echo,
                                                                    OrderKey{"chan", "chanId"}),
  };
}

// Members are initialised in declaration order: home exists before state reads its config dir, and
// table is filled before dispatcher is given it.
struct Fixture {
  test::TempHome home;
  AppState state{home.app_config_dir()};
  NoEvents events;
  std::vector<CommandEntry> table = test_table();
  Dispatcher dispatcher{state, events, table};

  // Dispatches and waits for the one answer; fails the test on a second one.
  Reply call(const std::string& name, json args) {
    // The counter and promise are shared so the callback can outlive this frame if a late answer
    // arrives. Only the first answer sets the promise, because a second set_value would throw.
    auto answers = std::make_shared<std::atomic<int>>(0);
    auto promise = std::make_shared<std::promise<Reply>>();
    dispatcher.dispatch(name, std::move(args), [answers, promise](Reply reply) {
      if (++*answers == 1) promise->set_value(std::move(reply));
    });
    auto future = promise->get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << name;
    // The short pause gives a stray second answer time to bump the counter before the count is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(answers->load(), 1) << name;
    return future.get();
  }
};

struct Case {
  std::string name;
  std::string args;      // JSON text
  bool ok;
  std::string expected;  // the value's compact JSON, or the error text
};

TEST(Dispatch, DecodesArgumentsInOrderWithExactTexts) {
  Fixture f;
  // Names must match exactly: case and a trailing space both miss. Extra keys are ignored, and an
  // array in place of an object reads as every key missing.
  const Case cases[] = {
      {"delete_host", R"({"id":"h1"})", true, R"("h1")"},
      {"delete_host", R"({"id":"h1","extra":[1,{"x":2}]})", true, R"("h1")"},
      {"delete_host", R"({})", false,
       "invalid args `id` for command `delete_host`: command delete_host missing required key id"},
      {"delete_host", R"({"id":5})", false,
       "invalid args `id` for command `delete_host`: invalid type: integer `5`, expected a string"},
      {"delete_host", R"({"id":null})", false,
       "invalid args `id` for command `delete_host`: invalid type: null, expected a string"},
      {"delete_host", R"({"ID":"h1"})", false,
       "invalid args `id` for command `delete_host`: command delete_host missing required key id"},
      {"Delete_host", R"({"id":"h1"})", false, "Command Delete_host not found"},
      {"delete_host ", R"({"id":"h1"})", false, "Command delete_host  not found"},
      {"pty_open", R"({"cols":80,"rows":24})", true, R"({"cols":80,"rows":24,"shell":null})"},
      {"pty_open", R"({"shell":null,"cols":0,"rows":65535})", true, R"({"cols":0,"rows":65535,"shell":null})"},
      {"pty_open", R"({"shell":"/bin/sh","cols":80,"rows":24})", true,
       R"({"cols":80,"rows":24,"shell":"/bin/sh"})"},
      {"pty_open", R"({"shell":7,"cols":70000,"rows":24})", false,
       "invalid args `shell` for command `pty_open`: invalid type: integer `7`, expected a string"},
      {"pty_open", R"({"cols":70000,"rows":24})", false,
       "invalid args `cols` for command `pty_open`: invalid value: integer `70000`, expected u16"},
      {"pty_open", R"({"cols":-1,"rows":24})", false,
       "invalid args `cols` for command `pty_open`: invalid value: integer `-1`, expected u16"},
      {"pty_open", R"({"cols":80.0,"rows":24})", false,
       "invalid args `cols` for command `pty_open`: invalid type: floating point `80.0`, expected u16"},
      {"pty_open", R"({"cols":"80","rows":24})", false,
       "invalid args `cols` for command `pty_open`: invalid type: string \"80\", expected u16"},
      {"pty_open", R"({"cols":80})", false,
       "invalid args `rows` for command `pty_open`: command pty_open missing required key rows"},
      {"ssh_shell", R"({"connId":"c","cols":4294967295,"flag":true})", true,
       R"({"cols":4294967295,"conn":"c","flag":true})"},
      {"ssh_shell", R"({"connId":"c","cols":4294967296,"flag":true})", false,
       "invalid args `cols` for command `ssh_shell`: invalid value: integer `4294967296`, expected u32"},
      {"ssh_shell", R"({"connId":"c","cols":1,"flag":"yes"})", false,
       "invalid args `flag` for command `ssh_shell`: invalid type: string \"yes\", expected a boolean"},
      {"ssh_shell", R"([])", false,
       "invalid args `connId` for command `ssh_shell`: command ssh_shell missing required key connId"},
  };
  // reply.text is compared as text: a value is nlohmann's compact dump, whose object keys come out
  // sorted, so {"cols":80,"rows":24} for pty_open gives {"cols":80,"rows":24,"shell":null}.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    const Reply reply = f.call(c.name, json::parse(c.args));
    EXPECT_EQ(reply.ok, c.ok);
    EXPECT_EQ(reply.text, c.expected);
  }
}

// ssh_write is async and carries an order key. When its arguments fail to decode, it must still
// answer once, and its body must not run.
TEST(Dispatch, AsyncDecodingFailureIsAnsweredOnceAndBodyDoesNotRun) {
  Fixture f;
  async_runs = 0;
  const Reply reply = f.call("ssh_write", json{{"chanId", "c1"}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.text, "invalid args `data` for command `ssh_write`: command ssh_write missing required key data");
  // Here chanId is a number, so the key argument itself fails to decode.
  const Reply keyless = f.call("ssh_write", json{{"chanId", 3}, {"data", "x"}});
  EXPECT_FALSE(keyless.ok);
  EXPECT_EQ(async_runs.load(), 0);
}

// invoke returns whether the name is known. For a sync command the callback has already run when
// invoke returns, so a plain bool is enough. An unknown name returns false and must never call
// back.
TEST(Dispatch, SyncAnswersBeforeInvokeReturnsAndUnknownIsNotRecognised) {
  Fixture f;
  bool answered = false;
  EXPECT_TRUE(f.dispatcher.invoke("delete_host", json{{"id", "x"}}, [&](Reply) { answered = true; }));
  EXPECT_TRUE(answered);
  EXPECT_FALSE(f.dispatcher.invoke("get_vault_", json::object(), [](Reply) { ADD_FAILURE(); }));
}

TEST(Dispatch, OrderedRequestsOfOneKeyTakeEffectInArrivalOrder) {
  std::mutex mutex;
  std::map<std::string, std::vector<int>> applied;
  std::vector<CommandEntry> table = {
      command<Arg<"chanId", std::string>, Arg<"n", uint32_t>>(
          "ssh_write", Mode::Async,
          [&](CommandContext&, std::string chan, uint32_t n) {
            // The occasional sleep shifts timing so that any reordering within a channel would
            // show up.
            if (n % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard lock(mutex);
            applied[chan].push_back(static_cast<int>(n));
            return Reply::null();
          },
          OrderKey{"chan", "chanId"}),
  };
  test::TempHome home;
  AppState state(home.app_config_dir());
  NoEvents events;
  std::atomic<int> answered{0};
  constexpr int kWrites = 1000;
  {
    // Leaving this block destroys the dispatcher, which waits for its tasks, so answered and
    // applied are final when checked.
    Dispatcher dispatcher(state, events, table);
    for (int i = 0; i < kWrites; ++i) {
      for (const char* chan : {"one", "two"}) {
        dispatcher.dispatch("ssh_write", json{{"chanId", chan}, {"n", i}}, [&](Reply) { ++answered; });
      }
    }
  }  // the dispatcher waits for its tasks
  EXPECT_EQ(answered.load(), 2 * kWrites);
  // applied is keyed by chanId value. Each channel's list must read 0, 1, … 999 in arrival order.
  for (const auto& [chan, order] : applied) {
    ASSERT_EQ(order.size(), static_cast<size_t>(kWrites));
    for (int i = 0; i < kWrites; ++i) ASSERT_EQ(order[i], i) << chan;
  }
}

// The vault's queue: its commands, whatever their names, run one at a time,
// in arrival order and never on the dispatching thread.
TEST(Dispatch, OneQueueForAScopeRunsItsCommandsInTurnOffTheCallingThread) {
  std::mutex mutex;
  std::vector<int> applied;
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> on_caller{0};
  const std::thread::id caller = std::this_thread::get_id();
  // running counts bodies in flight: a value above one means two queued commands overlapped.
  // on_caller counts runs on the thread that dispatched.
  const auto body = [&](CommandContext&, uint32_t n) {
    if (++running > 1) ++overlaps;
    if (std::this_thread::get_id() == caller) ++on_caller;
    if (n % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
      std::lock_guard lock(mutex);
      applied.push_back(static_cast<int>(n));
    }
    --running;
    return Reply::null();
  };
  // Two names share kVaultQueue, so a single queue serialises both.
  std::vector<CommandEntry> table = {
      command<Arg<"n", uint32_t>>("save_host", Mode::Async, body, kVaultQueue),
      command<Arg<"n", uint32_t>>("get_vault", Mode::Async, body, kVaultQueue),
  };
  test::TempHome home;
  AppState state(home.app_config_dir());
  NoEvents events;
  constexpr int kRequests = 200;
  {
    Dispatcher dispatcher(state, events, table);
    for (int i = 0; i < kRequests; ++i) {
      // Even numbers go to save_host and odd numbers to get_vault, interleaving the two names.
      dispatcher.dispatch(i % 2 ? "get_vault" : "save_host", json{{"n", i}}, [](Reply) {});
    }
  }
  ASSERT_EQ(applied.size(), static_cast<size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(applied[i], i);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(on_caller.load(), 0);
}

TEST(Dispatch, RealTableNamesAreUnique) {
  std::set<std::string_view> names;
  // set::insert reports false for a name already present, which flags a duplicate in
  // command_table.
  for (const CommandEntry& entry : command_table()) EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
  EXPECT_TRUE(names.contains("vlm_shared_write"));
}

}  // namespace
}  // namespace vlm
