/*
 * Keeps the bounded queue behind one mutex: each change notifies the condition variable for
 * command-thread waiters and, if the loop side armed loop_waiting_, runs the wake callback after
 * the lock is released. The loop arms that flag through has_room or an empty take; wake_if_waiting
 * disarms it, so one armed wait gets one wake.
 */
#include "sftp/handoff.hpp"

namespace vlm::sftp {
namespace {
// At most this many emptied buffers are held for reuse; recycle drops any further ones.
constexpr size_t kSpares = 8;
}

void Handoff::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

std::function<void()> Handoff::wake_if_waiting() {
  if (!loop_waiting_) return nullptr;
  loop_waiting_ = false;
  return wake_;
}

bool Handoff::queue(std::string block, bool wait, bool join) {
  std::function<void()> wake;
  {
    std::unique_lock lock(mutex_);
    // Room is checked only before adding, so one large block can carry bytes_ past capacity_.
    if (wait) changed_.wait(lock, [&] { return bytes_ < capacity_ || stopped_; });
    if (stopped_) return false;
    bytes_ += block.size();
    if (join && block.size() < kJoinBelow && !blocks_.empty() && blocks_.back().size() < kJoinLimit) {
      blocks_.back().append(block);
    } else {
      blocks_.push_back(std::move(block));
    }
    wake = wake_if_waiting();
  }
  // Notified outside the lock so that woken waiters do not at once block on mutex_.
  changed_.notify_all();
  if (wake) wake();
  return true;
}

bool Handoff::has_room() {
  std::lock_guard lock(mutex_);
  if (bytes_ < capacity_ || stopped_) return true;
  loop_waiting_ = true;
  return false;
}

void Handoff::end(Status status) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (end_) return;
    end_ = std::move(status);
    wake = wake_if_waiting();
  }
  changed_.notify_all();
  if (wake) wake();
}

Handoff::Took Handoff::take(std::string& block, bool wait) {
  std::function<void()> wake;
  Took took = Took::Nothing;
  {
    std::unique_lock lock(mutex_);
    if (wait) changed_.wait(lock, [&] { return !blocks_.empty() || end_.has_value(); });
    if (!blocks_.empty()) {
      block = std::move(blocks_.front());
      blocks_.pop_front();
      bytes_ -= block.size();
      // A loop producer resumes once half the room is free again.
      if (bytes_ <= capacity_ / 2) wake = wake_if_waiting();
      took = Took::Block;
    } else if (end_) {
      took = Took::Ended;
    } else {
      // The wake is armed only when nothing is queued and the stream has not ended.
      loop_waiting_ = true;
    }
  }
  if (took == Took::Block) changed_.notify_all();
  if (wake) wake();
  return took;
}

Status Handoff::end_status() {
  std::lock_guard lock(mutex_);
  return end_ ? *end_ : Status();
}

void Handoff::stop(const Error& error) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    // Emptying the queue and zeroing bytes_ also releases a producer waiting for room, which then
    // sees stopped_ and returns false.
    stopped_ = error;
    blocks_.clear();
    bytes_ = 0;
    wake = wake_if_waiting();
  }
  changed_.notify_all();
  if (wake) wake();
}

std::optional<Error> Handoff::stopped() {
  std::lock_guard lock(mutex_);
  return stopped_;
}

std::string Handoff::spare() {
  std::lock_guard lock(mutex_);
  if (spares_.empty()) return {};
  std::string block = std::move(spares_.back());
  spares_.pop_back();
  return block;
}

void Handoff::recycle(std::string block) {
  // Emptied before locking, so the lock covers only the push.
  block.clear();
  std::lock_guard lock(mutex_);
  if (spares_.size() < kSpares) spares_.push_back(std::move(block));
}

}  // namespace vlm::sftp
