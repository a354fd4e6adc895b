// Running out of memory while the vault's changes queued together are done:
// each allocation of their joint work fails in turn, and every request is
// answered exactly once, "null" exactly when the file then holds its change,
// while the process goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "core/command_builder.hpp"
#include "core/dispatcher.hpp"
#include "support/failing_allocation.hpp"
#include "support/no_events.hpp"
#include "support/temp_home.hpp"
#include "vault/vault_file.hpp"

namespace vlm {
namespace {
using namespace std::chrono_literals;
using nlohmann::json;

// Answers go to slots made beforehand: taking one allocates nothing, so the
// failing allocation is never the test's own.
class Answers {
 public:
  explicit Answers(size_t count) : replies_(count), times_(count, 0) {}

  Responder slot(size_t i) {
    return [this, i](Reply reply) {
      std::lock_guard lock(mutex_);
      if (times_[i]++ == 0) replies_[i].emplace(std::move(reply));
      arrived_.notify_all();
    };
  }
  // Waits until each slot has been answered; false after `timeout`.
  bool await_all(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return std::ranges::all_of(times_, [](int n) { return n > 0; }); });
  }
  // Called after await_all, when no answer is on its way.
  const std::vector<std::optional<Reply>>& replies() const { return replies_; }
  const std::vector<int>& times() const { return times_; }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::optional<Reply>> replies_;
  std::vector<int> times_;
};

// Holds the vault's queue until everything is queued behind it, so that the
// changes join.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;

  CommandEntry entry() {
    auto hold = [this](CommandContext&) {
      std::unique_lock lock(mutex);
      opened.wait(lock, [&] { return open; });
      return Reply::null();
    };
    return on_lane(Lane::Local, command<>("hold", Mode::Async, hold, kVaultQueue));
  }
  void set(bool value) {
    std::lock_guard lock(mutex);
    open = value;
    opened.notify_all();
  }
};

// The joint work of the vault's changes, counted for failing allocations.
struct CountedWork final : JointWork {
  std::unique_ptr<JointWork> work;
  void finish() override {
    test::CountedAllocations counted;
    work->finish();
  }
};

template <class Record>
bool holds(const std::vector<Record>& records, const std::string& id) {
  return std::ranges::any_of(records, [&](const auto& record) { return record.id == id; });
}

// The real change commands, with the steps of their joint work (starting
// it, adding a change, finishing it) counted and nothing else: the JSON of a
// request and its way through the dispatcher are not what is tried here.
TEST(OutOfMemory, EachAllocationOfJoinedVaultChangesFailingAnswersWhatWasDone) {
  test::TempHome home;
  AppState state(home.app_config_dir());
  test::NoEvents events;
  Gate gate;
  const Joint* vault_changes = nullptr;
  const Joint counted_joint{[&](CommandContext& context) -> std::unique_ptr<JointWork> {
    auto counted = std::make_unique<CountedWork>();
    test::CountedAllocations scope;
    counted->work = vault_changes->start(context);
    return counted;
  }};
  std::vector<CommandEntry> table = {gate.entry()};
  for (const CommandEntry& entry : command_table()) {
    if (entry.name != "save_host" && entry.name != "save_group") continue;
    vault_changes = entry.joint;
    CommandEntry counted = entry;
    counted.joint = &counted_joint;
    counted.join = [join = entry.join](JointWork& work, CommandContext& context, const Json& args, Responder respond) {
      test::CountedAllocations scope;
      join(*static_cast<CountedWork&>(work).work, context, args, std::move(respond));
    };
    table.push_back(std::move(counted));
  }
  Dispatcher dispatcher(state, events, table);

  // Three changes that join, each with what the file holds once it is done.
  // The file is missing at first: reading it parses nothing.
  const struct {
    std::string name;
    json args;
    std::function<bool(const vault::Vault&)> done;
  } changes[] = {
      {"save_host", {{"item", {{"id", "h1"}}}}, [](const vault::Vault& v) { return holds(v.hosts, "h1"); }},
      {"save_group", {{"item", {{"id", "g1"}}}}, [](const vault::Vault& v) { return holds(v.groups, "g1"); }},
      {"save_host", {{"item", {{"id", "h2"}}}}, [](const vault::Vault& v) { return holds(v.hosts, "h2"); }},
  };
  ASSERT_TRUE(vault::save(state.vault_path, {}));  // the directory is there from now on
  size_t fail_at = 0;
  for (;; ++fail_at) {
    SCOPED_TRACE("allocation " + std::to_string(fail_at));
    std::filesystem::remove(state.vault_path);
    gate.set(false);
    Answers answers(std::size(changes) + 1);
    dispatcher.dispatch("hold", json::object(), answers.slot(0));
    for (size_t i = 0; i < std::size(changes); ++i) {
      dispatcher.dispatch(changes[i].name, changes[i].args, answers.slot(i + 1));
    }
    test::fail_allocation_in(fail_at);
    gate.set(true);

    ASSERT_TRUE(answers.await_all(10s));
    const bool failed = test::stop_failing_allocations();
    EXPECT_EQ(answers.times(), std::vector<int>(answers.times().size(), 1));
    Result<vault::Vault> file = vault::load(state.vault_path);
    ASSERT_TRUE(file) << err(file.error());
    for (size_t i = 0; i < std::size(changes); ++i) {
      const Reply& reply = *answers.replies()[i + 1];
      EXPECT_EQ(reply.ok, changes[i].done(*file)) << changes[i].name << ": " << reply.text;
      if (reply.ok) {
        EXPECT_EQ(reply.text, "null");
      }
    }
    if (!failed) break;  // the run made fewer allocations
  }
  // Starting the work, three changes and the write allocate more often.
  EXPECT_GT(fail_at, 20u);
}

}  // namespace
}  // namespace vlm
