// The pool that runs asynchronous commands.
//
// The pool grows on demand up to `max_workers`: below that bound a task never
// waits for a busy worker, because a task may legitimately wait for minutes
// (a connect waits up to 150 s for the user, a transfer runs as long as it
// runs). Beyond the bound, tasks wait in one queue and start in submission
// order as workers come free; the bound is generous, so that only a flood
// (thousands of requests whose answers nobody reads, say) meets it. A burst
// of tasks leaves its workers behind: each worker idle for `idle_timeout`
// ends, down to `idle_floor` workers, which stay for the next tasks.
//
// A task that needs a new worker when the system gives no further thread
// (thread_start.hpp) does not run: its refusal is called instead, with that
// error, on the submitting thread before `submit` returns. The pool goes on
// with the workers it has.
//
// `SerialQueues` layers per-key ordering on top: tasks submitted under one key
// run one after another in submission order (writes to one channel), tasks of
// different keys run concurrently. A key's tasks wait for the key's runner,
// one task of the pool; when the runner is refused, so is every task of the
// key waiting then.
//
// Joining: tasks of one kind that wait one right behind another in a key's
// queue may share their work (saves of one file: one write for all). The
// first of them starts the shared work, each adds its part in submission
// order, and the work is finished once, after the last part and before any
// later task of the key runs. A run joins at most kMaxJoined tasks, so a
// steady stream of them still finishes its work now and then. A first task
// that cannot start the work (out of memory) answers for itself and joins
// nothing; the tasks behind it run as usual.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/error.hpp"

namespace vlm {

struct TaskPoolLimits {
  size_t max_workers = 256;  // at least 1
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(10);
  size_t idle_floor = 4;
};

class TaskPool {
 public:
  using Task = std::function<void()>;
  // Called, instead of the task, with the reason it cannot run.
  using Refusal = std::function<void(const Error&)>;
  using Limits = TaskPoolLimits;

  explicit TaskPool(Limits limits = {});
  // Calls shutdown().
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Thread-safe. Starts a worker when none is idle and the bound allows;
  // else the task waits its turn.
  void submit(Task task, Refusal refused);

  // Runs every queued task, waits for all of them to finish and for the
  // workers to end. Nothing may be submitted afterwards.
  void shutdown();

 private:
  void worker_loop();

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_ended_;
  std::deque<Task> queue_;
  Limits limits_;
  size_t workers_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// The work that joined tasks share (see SerialQueues).
class JointWork {
 public:
  virtual ~JointWork() = default;
  // Called once, after the last part was added. Throws nothing: whatever
  // it answers, it answers every part.
  virtual void finish() = 0;
};

// A task that can join the tasks of its kind queued right behind it.
struct JoinableTask {
  const void* kind = nullptr;  // tasks of one kind join
  // The shared work; nullptr when it cannot be made, once the task has
  // answered so itself.
  std::function<std::unique_ptr<JointWork>()> start;
  std::function<void(JointWork&)> add;
};

class SerialQueues {
 public:
  static constexpr size_t kMaxJoined = 4096;

  explicit SerialQueues(TaskPool& pool) : pool_(pool) {}
  SerialQueues(const SerialQueues&) = delete;
  SerialQueues& operator=(const SerialQueues&) = delete;

  // Thread-safe. Runs `task` on the pool after every task submitted earlier
  // under the same key has finished, or calls `refused` (see above).
  void submit(const std::string& key, TaskPool::Task task, TaskPool::Refusal refused);

  // As submit, for a task that joins the ones of its kind right behind it.
  void submit(const std::string& key, JoinableTask task, TaskPool::Refusal refused);

 private:
  struct Queued {
    TaskPool::Task task;  // empty for a joinable one
    JoinableTask joinable;
    TaskPool::Refusal refused;
  };

  void enqueue(const std::string& key, Queued queued);
  // Runs the joinable `first` and the tasks of its kind queued behind it.
  void run_joined(const std::string& key, JoinableTask first);

  void drain(const std::string& key);
  void refuse_all(const std::string& key, const Error& why);

  TaskPool& pool_;
  std::mutex mutex_;
  // A key is present while its queue has a runner on the pool.
  std::unordered_map<std::string, std::deque<Queued>> pending_;
};

}  // namespace vlm
