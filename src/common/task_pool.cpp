#include "common/task_pool.hpp"

#include <thread>

namespace vlm {

TaskPool::TaskPool(std::chrono::milliseconds idle_timeout, size_t idle_floor)
    : idle_timeout_(idle_timeout), idle_floor_(idle_floor) {}

TaskPool::~TaskPool() { shutdown(); }

void TaskPool::shutdown() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  work_ready_.notify_all();
  all_ended_.wait(lock, [&] { return workers_ == 0; });
}

void TaskPool::submit(Task task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  if (idle_ > queue_.size() - 1) {
    work_ready_.notify_one();
    return;
  }
  ++workers_;
  std::thread([this] { worker_loop(); }).detach();
}

void TaskPool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      const auto has_work = [&] { return !queue_.empty() || stopping_; };
      ++idle_;
      if (workers_ <= idle_floor_) {
        work_ready_.wait(lock, has_work);
      } else if (!work_ready_.wait_for(lock, idle_timeout_, has_work) && workers_ > idle_floor_) {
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

void SerialQueues::submit(const std::string& key, TaskPool::Task task) {
  {
    std::lock_guard lock(mutex_);
    auto [entry, fresh] = pending_.try_emplace(key);
    entry->second.push_back(std::move(task));
    if (!fresh) return;  // the key's runner will reach it
  }
  pool_.submit([this, key] { drain(key); });
}

void SerialQueues::drain(const std::string& key) {
  for (;;) {
    TaskPool::Task task;
    {
      std::lock_guard lock(mutex_);
      auto entry = pending_.find(key);
      if (entry->second.empty()) {
        pending_.erase(entry);
        return;
      }
      task = std::move(entry->second.front());
      entry->second.pop_front();
    }
    task();
  }
}

}  // namespace vlm
