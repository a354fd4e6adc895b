#include "common/task_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/no_new_threads.hpp"

namespace vlm {
namespace {

// For tasks that must run: a refusal fails the test.
void never_refused(const Error& why) { ADD_FAILURE() << "refused: " << err(why); }

TaskPoolLimits limits(std::chrono::milliseconds idle_timeout, size_t idle_floor = 4, size_t max_workers = 256) {
  TaskPoolLimits limits;
  limits.idle_timeout = idle_timeout;
  limits.idle_floor = idle_floor;
  limits.max_workers = max_workers;
  return limits;
}

// Submits `count` tasks that each count themselves in and wait for `released`.
void submit_waiting(TaskPool& pool, int count, const std::shared_future<void>& released, std::atomic<int>& started) {
  for (int i = 0; i < count; ++i) {
    pool.submit(
        [&started, released] {
          ++started;
          released.wait();
        },
        never_refused);
  }
}

TEST(TaskPool, GrowsSoBlockedTasksNeverStarveNewOnes) {
  TaskPool pool;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};
  submit_waiting(pool, 20, released, blocked);
  std::promise<void> ran;
  pool.submit([&] { ran.set_value(); }, never_refused);
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  release.set_value();
}

TEST(TaskPool, IdleWorkersEndAndDestructorWaitsForQueuedWork) {
  std::atomic<int> done{0};
  {
    TaskPool pool(limits(std::chrono::milliseconds(10)));
    for (int i = 0; i < 100; ++i) pool.submit([&] { ++done; }, never_refused);
  }
  EXPECT_EQ(done.load(), 100);
}

size_t threads_of_this_process() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// A burst of tasks that wait (pending connects) leaves a worker each behind;
// those beyond the floor end once idle, the floor stays for the next tasks.
TEST(TaskPool, AfterABurstIdleWorkersEndDownToTheFloor) {
  // ThreadSanitizer's runtime starts a thread of its own with the first one.
  std::thread([] {}).join();
  const size_t before = threads_of_this_process();
  TaskPool pool(limits(std::chrono::milliseconds(50), 2));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  submit_waiting(pool, 40, released, started);
  while (started.load() < 40) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(threads_of_this_process(), before + 40);
  release.set_value();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (threads_of_this_process() > before + 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(threads_of_this_process(), before + 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // four idle periods more
  EXPECT_EQ(threads_of_this_process(), before + 2);
  std::promise<void> ran;
  pool.submit([&] { ran.set_value(); }, never_refused);
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// A flood of waiting tasks (requests whose answers nobody reads) stops at
// the bound; the rest wait and start in submission order.
TEST(TaskPool, BeyondItsBoundTasksWaitTheirTurnInSubmissionOrder) {
  std::thread([] {}).join();  // ThreadSanitizer's own thread, before counting
  const size_t before = threads_of_this_process();
  TaskPool pool(limits(std::chrono::seconds(10), 4, 2));
  std::promise<void> release_first;
  std::promise<void> release_second;
  std::atomic<int> started{0};
  submit_waiting(pool, 1, release_first.get_future().share(), started);
  submit_waiting(pool, 1, release_second.get_future().share(), started);
  std::mutex mutex;
  std::vector<int> order;
  for (int i = 0; i < 200; ++i) {
    pool.submit(
        [&, i] {
          std::lock_guard lock(mutex);
          order.push_back(i);
        },
        never_refused);
  }
  while (started.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(threads_of_this_process(), before + 2);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(order.empty());
  }
  // One worker comes free and takes the waiting tasks one by one.
  release_second.set_value();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (order.size() == 200 || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  release_first.set_value();
  pool.shutdown();
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(order[i], i);
}

// The system gives no further thread: a task that needs one is refused at
// once with the system's reason, runs never, and the pool goes on with the
// workers it has; a key of the ordered queues refuses every task that waits
// for its runner. Nothing ends the process.
TEST(TaskPool, ATaskWithoutAThreadIsRefusedAndThePoolGoesOn) {
  TaskPool pool(limits(std::chrono::seconds(10), 4, 8));
  SerialQueues queues(pool);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  submit_waiting(pool, 1, released, started);
  while (started.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::atomic<int> ran{0};
  std::vector<std::string> refusals;
  const auto refused = [&](const Error& why) { refusals.push_back(err(why)); };
  {
    test::NoNewThreads no_threads;
    pool.submit([&] { ++ran; }, refused);
    for (int i = 0; i < 3; ++i) queues.submit("k", [&] { ++ran; }, refused);
  }
  const std::string reason = "cannot start a thread: Resource temporarily unavailable (os error 11)";
  EXPECT_EQ(refusals, std::vector<std::string>(4, reason));

  // A worker that came free serves without a new thread (once it is idle).
  release.set_value();
  {
    test::NoNewThreads no_threads;
    std::atomic<bool> served{false};
    bool turned_away = true;
    for (int attempt = 0; attempt < 500 && turned_away; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      turned_away = false;
      pool.submit([&] { served = true; }, [&](const Error&) { turned_away = true; });
    }
    EXPECT_FALSE(turned_away);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!served && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(served);
  }
  // And threads start again once the system gives them.
  std::promise<void> key_served;
  queues.submit("k", [&] { key_served.set_value(); }, refused);
  EXPECT_EQ(key_served.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  pool.shutdown();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(refusals.size(), 4u);
}

TEST(SerialQueues, KeepsSubmissionOrderPerKeyUnderConcurrency) {
  TaskPool pool;
  SerialQueues queues(pool);
  std::mutex mutex;
  std::map<std::string, std::vector<int>> seen;
  constexpr int kPerKey = 500;
  std::atomic<int> finished{0};
  for (int i = 0; i < kPerKey; ++i) {
    for (const char* key : {"a", "b", "c"}) {
      queues.submit(
          key,
          [&, key, i] {
            if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard lock(mutex);
            seen[key].push_back(i);
            ++finished;
          },
          never_refused);
    }
  }
  while (finished.load() < 3 * kPerKey) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A key's runner still clears its entry after its last task: the queues
  // must outlive it.
  pool.shutdown();
  for (const auto& [key, order] : seen) {
    ASSERT_EQ(order.size(), static_cast<size_t>(kPerKey));
    for (int i = 0; i < kPerKey; ++i) ASSERT_EQ(order[i], i) << key;
  }
}

// Joinable tasks queued right behind one another share one work, finished
// before the next task of the key; a plain task or another kind in between
// starts a new one.
TEST(SerialQueues, TasksOfOneKindQueuedTogetherShareOneWork) {
  TaskPool pool;
  SerialQueues queues(pool);
  std::mutex mutex;
  std::vector<std::string> events;
  auto log = [&](std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  };
  struct Work : JointWork {
    std::function<void(std::string)> log;
    std::string parts;
    void finish() override { log("finish " + parts); }
  };
  const int kind = 0;
  const int other = 0;
  auto joinable = [&](const void* which, std::string part) {
    return JoinableTask{which,
                        [&] {
                          auto work = std::make_unique<Work>();
                          work->log = log;
                          return std::unique_ptr<JointWork>(std::move(work));
                        },
                        [part](JointWork& work) { static_cast<Work&>(work).parts += part; }};
  };
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  queues.submit("k", [&] { released.wait(); }, never_refused);  // holds the queue while the rest arrive
  for (const char* part : {"a", "b", "c"}) queues.submit("k", joinable(&kind, part), never_refused);
  queues.submit("k", [&] { log("plain"); }, never_refused);
  queues.submit("k", joinable(&kind, "d"), never_refused);
  queues.submit("k", joinable(&other, "e"), never_refused);
  queues.submit("k", joinable(&kind, "f"), never_refused);
  std::promise<void> ended;
  queues.submit("k", [&] { ended.set_value(); }, never_refused);
  release.set_value();
  ended.get_future().get();
  pool.shutdown();  // the key's runner still clears its entry: the queues outlive it
  EXPECT_EQ(events, (std::vector<std::string>{"finish abc", "plain", "finish d", "finish e", "finish f"}));
}

}  // namespace
}  // namespace vlm
