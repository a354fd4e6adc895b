#include "common/task_pool.hpp"

#include <algorithm>

#include "common/thread_start.hpp"

namespace vlm {

TaskPool::TaskPool(Limits limits) : limits_(limits) { limits_.max_workers = std::max<size_t>(limits_.max_workers, 1); }

TaskPool::~TaskPool() { shutdown(); }

void TaskPool::shutdown() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  work_ready_.notify_all();
  all_ended_.wait(lock, [&] { return workers_ == 0; });
}

void TaskPool::submit(Task task, Refusal refused) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size()) {
    work_ready_.notify_one();
    return;
  }
  if (workers_ >= limits_.max_workers) return;  // a worker that comes free takes it
  ++workers_;
  Status started = start_detached_thread([this] { worker_loop(); });
  if (started) return;
  --workers_;
  Task unstarted = std::move(queue_.back());
  queue_.pop_back();
  lock.unlock();
  unstarted = nullptr;  // its captures go outside the lock
  refused(started.error());
}

void TaskPool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      const auto has_work = [&] { return !queue_.empty() || stopping_; };
      ++idle_;
      if (workers_ <= limits_.idle_floor) {
        work_ready_.wait(lock, has_work);
      } else if (!work_ready_.wait_for(lock, limits_.idle_timeout, has_work) && workers_ > limits_.idle_floor) {
        --idle_;
        break;  // one of a burst's workers, idle for long enough
      }
      --idle_;
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release captures outside the lock
    lock.lock();
  }
  --workers_;
  if (workers_ == 0) all_ended_.notify_all();
}

void SerialQueues::submit(const std::string& key, TaskPool::Task task, TaskPool::Refusal refused) {
  enqueue(key, Queued{std::move(task), {}, std::move(refused)});
}

void SerialQueues::submit(const std::string& key, JoinableTask task, TaskPool::Refusal refused) {
  enqueue(key, Queued{{}, std::move(task), std::move(refused)});
}

void SerialQueues::enqueue(const std::string& key, Queued queued) {
  {
    std::lock_guard lock(mutex_);
    auto [entry, fresh] = pending_.try_emplace(key);
    entry->second.push_back(std::move(queued));
    if (!fresh) return;  // the key's runner will reach it
  }
  pool_.submit([this, key] { drain(key); }, [this, key](const Error& why) { refuse_all(key, why); });
}

void SerialQueues::drain(const std::string& key) {
  for (;;) {
    Queued next;
    {
      std::lock_guard lock(mutex_);
      auto entry = pending_.find(key);
      if (entry->second.empty()) {
        pending_.erase(entry);
        return;
      }
      next = std::move(entry->second.front());
      entry->second.pop_front();
    }
    next.refused = nullptr;  // it runs: its captures go now
    if (next.task) {
      next.task();
    } else {
      run_joined(key, std::move(next.joinable));
    }
  }
}

void SerialQueues::run_joined(const std::string& key, JoinableTask first) {
  const void* const kind = first.kind;
  std::unique_ptr<JointWork> work = first.start();
  if (!work) return;  // `start` answered its task
  first.add(*work);
  first = {};  // its captures go before the next part runs
  for (size_t joined = 1; joined < kMaxJoined; ++joined) {
    JoinableTask next;
    {
      std::lock_guard lock(mutex_);
      auto& waiting = pending_.find(key)->second;
      if (waiting.empty() || waiting.front().task || waiting.front().joinable.kind != kind) break;
      next = std::move(waiting.front().joinable);
      waiting.pop_front();
    }
    next.add(*work);
  }
  work->finish();
}

// The key's runner could not start: every task waiting for it is refused,
// and the next one submitted under the key tries a runner of its own.
void SerialQueues::refuse_all(const std::string& key, const Error& why) {
  std::deque<Queued> waiting;
  {
    std::lock_guard lock(mutex_);
    auto entry = pending_.find(key);
    waiting.swap(entry->second);
    pending_.erase(entry);
  }
  for (Queued& queued : waiting) queued.refused(why);
}

}  // namespace vlm
