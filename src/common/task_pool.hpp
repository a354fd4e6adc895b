// The pool that runs asynchronous commands.
//
// The pool grows on demand: a task never waits for a busy worker, because a
// task may legitimately wait for minutes (a connect waits up to 150 s for the
// user, a transfer runs as long as it runs). A burst of such tasks leaves as
// many workers behind: each worker idle for `idle_timeout` ends, down to
// `idle_floor` workers, which stay for the next tasks.
// `SerialQueues` layers per-key ordering on top: tasks submitted under one key
// run one after another in submission order (writes to one channel), tasks of
// different keys run concurrently.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vlm {

class TaskPool {
 public:
  using Task = std::function<void()>;

  explicit TaskPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10), size_t idle_floor = 4);
  // Calls shutdown().
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Thread-safe. Starts a worker when none is idle.
  void submit(Task task);

  // Runs every queued task, waits for all of them to finish and for the
  // workers to end. Nothing may be submitted afterwards.
  void shutdown();

 private:
  void worker_loop();

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_ended_;
  std::deque<Task> queue_;
  std::chrono::milliseconds idle_timeout_;
  size_t idle_floor_;
  size_t workers_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

class SerialQueues {
 public:
  explicit SerialQueues(TaskPool& pool) : pool_(pool) {}
  SerialQueues(const SerialQueues&) = delete;
  SerialQueues& operator=(const SerialQueues&) = delete;

  // Thread-safe. Runs `task` on the pool after every task submitted earlier
  // under the same key has finished.
  void submit(const std::string& key, TaskPool::Task task);

 private:
  void drain(const std::string& key);

  TaskPool& pool_;
  std::mutex mutex_;
  // A key is present while its queue has a runner on the pool.
  std::unordered_map<std::string, std::deque<TaskPool::Task>> pending_;
};

}  // namespace vlm
