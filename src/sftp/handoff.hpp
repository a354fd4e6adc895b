// Blocks of a file passed between a command thread, which reads or writes
// the local file, and the connection's loop, which never waits: the local
// disk never stalls the loop (and so the connection's shells and forwards),
// and the network never waits for a whole file in memory.
//
// The queue holds at most about `capacity` bytes: a command-thread producer
// waits for room, a loop producer checks `has_room` and is woken when room
// is made. A loop consumer that finds nothing is woken when a block or the
// end arrives. The loop side is woken through `set_wake` (a job posted to
// the loop), from the other thread, never from inside these calls' locks.
//
// The producer ends the stream with a Status (after its last block); the
// consumer may stop it early with an error, after which `put` refuses.
// Spent blocks can be given back (`recycle`) and taken again (`spare`), so
// a transfer does not allocate per block.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace vlm::sftp {

class Handoff {
 public:
  explicit Handoff(size_t capacity) : capacity_(capacity) {}
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // How to wake the loop side. Set before the loop side first waits.
  void set_wake(std::function<void()> wake);

  // ---- producer ----
  // Queues a block. `wait`: wait while the queue is full (command thread).
  // False, dropping the block, once the consumer has stopped.
  bool put(std::string block, bool wait) { return queue(std::move(block), wait, false); }
  // Loop producer of a byte stream (a download's data): as put without
  // waiting, but a piece under kJoinBelow bytes joins the last queued block
  // while that holds under kJoinLimit, so the queue's length follows the
  // bytes, not how finely the server cut them.
  static constexpr size_t kJoinBelow = 4096;
  static constexpr size_t kJoinLimit = 64 * 1024;
  void put_bytes(std::string bytes) { queue(std::move(bytes), false, true); }
  // Loop producer: room for more? If not, the wake follows when there is.
  bool has_room();
  // No more blocks; the consumer gets `status` after the last one.
  void end(Status status);

  // ---- consumer ----
  enum class Took { Block, Nothing, Ended };
  // The next block into `block`. `wait` (command thread): waits for a block
  // or the end. Otherwise (loop) Nothing arms the wake.
  Took take(std::string& block, bool wait);
  // After Took::Ended: how the producer ended.
  Status end_status();
  // The consumer gives up: queued blocks go, `put` refuses from now on.
  void stop(const Error& error);
  // The loop producer's view: the consumer's error, once it stopped.
  std::optional<Error> stopped();

  // ---- buffers ----
  std::string spare();
  void recycle(std::string block);

 private:
  bool queue(std::string block, bool wait, bool join);
  // Called with the lock held: takes the wake if the loop side waits.
  std::function<void()> wake_if_waiting();

  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> blocks_;
  size_t bytes_ = 0;
  bool loop_waiting_ = false;
  std::function<void()> wake_;
  std::optional<Status> end_;
  std::optional<Error> stopped_;
  std::vector<std::string> spares_;
};

}  // namespace vlm::sftp
