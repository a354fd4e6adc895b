#include "ssh/conn_loop.hpp"

#include <libssh/server.h>  // ssh_send_keepalive
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>

#include "common/thread_start.hpp"

namespace vlm::ssh {

// ---- LoopChannel ----

LoopChannel::LoopChannel(ConnLoop& loop, ssh_channel channel, ChannelHandlers handlers)
    : loop_(loop), channel_(channel), handlers_(std::move(handlers)) {
  callbacks_.userdata = this;
  callbacks_.channel_data_function = data_callback;
  callbacks_.channel_eof_function = eof_callback;
  callbacks_.channel_close_function = close_callback;
  ssh_callbacks_init(&callbacks_);
  ssh_set_channel_callbacks(channel_, &callbacks_);
}

void LoopChannel::write(std::string bytes, std::function<void(Status)> done) {
  if (!sending() || eof_queued_ || !loop_.session_alive()) {
    if (done) done(Error(loop_.session_alive() ? std::string("channel closed") : loop_.last_error()));
    return;
  }
  queued_bytes_ += bytes.size();
  writes_.push_back({std::move(bytes), 0, std::move(done)});
  // Inside libssh's packet processing, writing could re-enter it: the loop
  // flushes at the end of the turn instead (the next one, if this turn's
  // flush is what is processing packets).
  if (loop_.in_poll_) {
    loop_.wake_soon_ = true;
    return;
  }
  flush();
}

void LoopChannel::write_eof() {
  if (eof_queued_ || !sending()) return;
  eof_queued_ = true;
  if (loop_.in_poll_) {
    loop_.wake_soon_ = true;
    return;
  }
  flush();
}

void LoopChannel::flush() {
  while (!writes_.empty() && sending()) {
    const bool bytes_left = writes_.front().offset < writes_.front().bytes.size();
    const uint32_t window = bytes_left ? ssh_channel_window_size(channel_) : 0;
    if (bytes_left && window == 0) return;
    // The write in hand leaves the queue while libssh has it: libssh
    // processes incoming packets as it writes, and a callback run then may
    // end the channel and fail the queue (fail_writes answers this one
    // first; its bytes stay until the call returns).
    PendingWrite current = std::move(writes_.front());
    writes_.pop_front();
    if (bytes_left) {
      const size_t chunk = std::min<size_t>(current.bytes.size() - current.offset, window);
      int written = SSH_ERROR;
      in_flight_ = &current;
      loop_.in_packet_processing([&] {
        written = ssh_channel_write(channel_, current.bytes.data() + current.offset, static_cast<uint32_t>(chunk));
      });
      if (in_flight_ == nullptr) return;  // answered meanwhile, with the rest of the queue
      in_flight_ = nullptr;
      if (written == SSH_ERROR) {
        writes_.push_front(std::move(current));
        fail_writes(loop_.last_error());
        return;
      }
      current.offset += static_cast<size_t>(written);
      queued_bytes_ -= static_cast<size_t>(written);
      if (current.offset < current.bytes.size()) {
        writes_.push_front(std::move(current));
        if (static_cast<size_t>(written) < chunk) return;  // the window filled up meanwhile
        continue;
      }
    }
    if (writes_.empty()) drained_ = true;
    if (current.done) current.done(Status());
  }
  if (writes_.empty() && eof_queued_ && !eof_sent_ && sending()) {
    eof_sent_ = true;
    loop_.in_packet_processing([&] { ssh_channel_send_eof(channel_); });
  }
}

void LoopChannel::close() {
  if (released_ || closed_by_us_) return;
  closed_by_us_ = true;
  fail_writes(ConnLoop::kStoppedText);
  if (closed_ || channel_ == nullptr || !loop_.session_alive()) return;
  loop_.in_packet_processing([&] { ssh_channel_close(channel_); });
}

void LoopChannel::pause_reading(bool paused) {
  paused_ = paused;
  if (!paused && holding()) loop_.wake_soon_ = true;
}

void LoopChannel::set_receive_window(uint32_t bytes) {
  constexpr uint32_t kLibsshWindow = 1'280'000;
  constexpr uint32_t kMostWindow = 1u << 30;
  receive_window_ = bytes == 0 ? 0 : std::clamp(bytes, kLibsshWindow, kMostWindow);
}

void LoopChannel::fail_writes(const std::string& text) {
  // The write libssh has in hand comes first: it was queued before the rest.
  std::function<void(Status)> in_hand;
  if (in_flight_ != nullptr) {
    in_hand = std::move(in_flight_->done);
    in_flight_ = nullptr;
  }
  auto failed = std::move(writes_);
  writes_.clear();
  queued_bytes_ = 0;
  if (in_hand) in_hand(Error(text));
  for (auto& pending : failed) {
    if (pending.done) pending.done(Error(text));
  }
}

void LoopChannel::mark_closed(bool may_hold) {
  if (!closed_) {
    closed_ = true;
    fail_writes(loop_.session_alive() ? std::string("channel closed") : loop_.last_error());
  }
  if (close_told_) return;
  if (may_hold && holding()) {
    close_held_ = true;
    return;
  }
  close_held_ = false;
  close_told_ = true;
  if (!released_ && handlers_.on_close) handlers_.on_close();
}

size_t LoopChannel::deliver(const char* data, size_t len, bool is_stderr) {
  size_t offset = 0;
  while (offset < len && !paused_ && !released_) {
    const size_t piece = std::min(len - offset, kMaxDelivery);
    handlers_.on_data(std::string_view(data + offset, piece), is_stderr);
    offset += piece;
  }
  return offset;
}

int LoopChannel::data_callback(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* self) {
  auto* channel = static_cast<LoopChannel*>(self);
  const int stream = is_stderr != 0 ? 1 : 0;
  // `data` is everything libssh buffers for this stream: first what was
  // delivered from our copy and libssh kept (see drop_from_library), let go
  // of now; then the held bytes (copied already); then the new ones.
  const size_t spent = std::min<size_t>(len, channel->spent_[stream]);
  channel->spent_[stream] -= spent;
  const char* bytes = static_cast<const char*>(data) + spent;
  const size_t length = len - spent;
  Backlog& held = channel->held_[stream];
  if (channel->released_ || !channel->handlers_.on_data) {
    held = Backlog();
    return static_cast<int>(len);
  }
  const size_t known = std::min(length, held.left());
  if (stream == 0 && channel->receive_window_ != 0) {
    // Left in libssh's buffer until the end of the turn. Its window shrank
    // by the new bytes, and window plus buffered stays what it was, so
    // libssh sees no reason to top it up itself.
    const size_t fresh = length - known;
    channel->window_left_ -= static_cast<uint32_t>(std::min<size_t>(channel->window_left_, fresh));
    held.bytes.append(bytes + known, fresh);
    if (length > 0) channel->loop_.wake_soon_ = true;
    return static_cast<int>(spent);
  }
  // Behind a pause, or behind what was taken out of libssh's buffer and not
  // yet delivered, new data waits in libssh's buffer (deliver_held takes it
  // whole). Otherwise the buffer holds this message alone: delivered now.
  if (channel->paused_ || held.left() > 0 || channel->taken_left(stream)) {
    held.bytes.append(bytes + known, length - known);
    return static_cast<int>(spent);
  }
  const size_t taken = channel->deliver(bytes, length, stream == 1);
  held.bytes.assign(bytes + taken, length - taken);
  held.offset = 0;
  return static_cast<int>(spent + taken);
}

void LoopChannel::eof_callback(ssh_session, ssh_channel, void* self) {
  auto* channel = static_cast<LoopChannel*>(self);
  if (channel->released_) return;
  if (channel->holding()) {
    channel->eof_held_ = true;
    return;
  }
  if (channel->handlers_.on_eof) channel->handlers_.on_eof();
}

void LoopChannel::close_callback(ssh_session, ssh_channel, void* self) { static_cast<LoopChannel*>(self)->mark_closed(true); }

void LoopChannel::Backlog::trim() {
  if (offset == bytes.size()) {
    *this = Backlog();
  } else if (offset > bytes.size() / 2) {
    bytes.erase(0, offset);
    offset = 0;
  }
}

void LoopChannel::drop_from_library(int stream, size_t count) {
  // With data buffered, a read copies it out without processing packets.
  while (count > 0 && channel_ != nullptr && loop_.session_alive()) {
    int got = 0;
    loop_.in_packet_processing([&] {
      got = ssh_channel_read_nonblocking(channel_, loop_.scratch_.data(),
                                         static_cast<uint32_t>(std::min(count, loop_.scratch_.size())), stream);
    });
    if (got <= 0) break;  // the session failed meanwhile, or the channel was closed from our side
    count -= std::min(count, static_cast<size_t>(got));
  }
  spent_[stream] += count;
}

void LoopChannel::deliver_taken(int stream) {
  Backlog& taken = taken_[stream];
  while (!paused_ && !released_) {
    if (taken.left() == 0) {
      if (held_[stream].left() == 0) break;
      // All that libssh buffers for the stream, at once: libssh tops the
      // window up after a read (to 1,280,000 bytes when less than half is
      // left), so only an empty buffer keeps what the server may have sent
      // (buffered plus window) at that, however slowly we deliver.
      taken = std::move(held_[stream]);
      held_[stream] = Backlog();
      drop_from_library(stream, taken.left());
    }
    taken.offset += deliver(taken.bytes.data() + taken.offset, std::min(taken.left(), kMaxDelivery), stream == 1);
  }
  // Delivered: its memory goes (a flood's worth, per channel).
  if (taken.left() == 0) taken = Backlog();
}

void LoopChannel::deliver_held() {
  for (int stream = 0; stream < 2; ++stream) {
    if (stream == 1 || receive_window_ == 0) {
      deliver_taken(stream);
      continue;
    }
    Backlog& held = held_[stream];
    while (held.left() > 0 && !paused_ && !released_) {
      char* buffer = loop_.scratch_.data();
      const size_t piece = std::min(held.left(), kMaxWindowDelivery);
      // With a window of the channel's own, the last piece raises it when
      // less than half is left: a read asking for more than is buffered
      // plus the window makes libssh grant the difference. (With data
      // buffered, the read copies it out without processing packets.)
      const bool raise_window = piece == held.left() && window_left_ < receive_window_ / 2;
      int got = 0;
      if (channel_ != nullptr && loop_.session_alive()) {
        loop_.in_packet_processing([&] {
          // The read copies all that is buffered: only when that is the piece.
          if (raise_window && ssh_channel_poll(channel_, 0) == static_cast<int>(piece)) {
            got = ssh_channel_read_timeout(channel_, buffer, receive_window_ + static_cast<uint32_t>(piece), 0, 0);
            if (got > 0) window_left_ = receive_window_;
          } else {
            got = ssh_channel_read_nonblocking(channel_, buffer, static_cast<uint32_t>(piece), stream);
          }
        });
      }
      // Once the session has ended, or the channel was closed from our side,
      // libssh's reads fail: the copy.
      if (got != static_cast<int>(piece)) {
        std::memcpy(buffer, held.bytes.data() + held.offset, piece);
        spent_[stream] += piece - static_cast<size_t>(std::max(got, 0));
      }
      held.offset += piece;
      // Delivered from the scratch buffer: writes made in on_data may let
      // libssh process packets, and new data then grows the held copy.
      handlers_.on_data(std::string_view(buffer, piece), false);
    }
    held.trim();
  }
  // Data still held waits; a held end of data goes out now (it counts as
  // holding, so `holding()` would keep it for ever).
  if (paused_ || data_held() || released_) return;
  if (eof_held_) {
    eof_held_ = false;
    if (handlers_.on_eof) handlers_.on_eof();
  }
  if (close_held_ && !holding() && !released_) mark_closed(true);
}

void LoopChannel::after_turn() {
  if (released_) return;
  if (!paused_ && (holding() || close_held_)) deliver_held();
  if (!sending()) return;
  if (!writes_.empty() || (eof_queued_ && !eof_sent_)) flush();
  // The flush may have ended the channel (its callbacks run inside).
  if (!writes_.empty() || !sending()) return;
  const uint32_t window = ssh_channel_window_size(channel_);
  const bool room = window > 0 && (window > known_window_ || drained_);
  drained_ = false;
  if (room && !eof_queued_ && handlers_.on_writable) handlers_.on_writable(window);
  if (channel_ != nullptr) known_window_ = ssh_channel_window_size(channel_);
}

// ---- ConnLoop ----

namespace {

// Closing a socket with unread input makes the kernel reset the connection,
// and the server may then lose our last packet (the goodbye). Half-close,
// read what is still coming for a moment, then close.
void close_gracefully(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  char sink[4096];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(left)) <= 0) break;
    if (::read(fd, sink, sizeof sink) <= 0) break;
  }
  ::close(fd);
}

}  // namespace

ConnLoop::ConnLoop(ssh_session session, int socket) : session_(session), socket_(socket) {
  ssh_set_blocking(session_, 0);
  ssh_set_counters(session_, &socket_counter_, &packet_counter_);
  event_ = ssh_event_new();
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ssh_event_add_session(event_, session_);
  ssh_event_add_fd(event_, wake_fd_, POLLIN, on_wakeup, this);
  Result<std::thread> thread = start_thread([this] { run(); });
  if (thread) {
    thread_ = std::move(*thread);
    return;
  }
  unstarted_ = std::move(thread).error();
  stop_requested_ = true;
  shutdown_on_loop();
  ::close(wake_fd_);
  stopped_ = true;
}

ConnLoop::~ConnLoop() { stop(); }

bool ConnLoop::post(Job job) {
  // Under the lock: once stop has set its flag, the eventfd may be closed.
  std::lock_guard lock(jobs_mutex_);
  if (stop_requested_) return false;
  jobs_.push_back(std::move(job));
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
  return true;
}

void ConnLoop::stop() {
  assert(!on_loop_thread());
  std::lock_guard stop_lock(stop_mutex_);
  if (stopped_) return;
  {
    std::lock_guard lock(jobs_mutex_);
    stop_requested_ = true;
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(wake_fd_);
  stopped_ = true;
}

std::string ConnLoop::last_error() const {
  if (stopping_) return kStoppedText;
  // A session dropped from our side has no error of libssh's: why we dropped it.
  if (ended_ && end_.cause == SessionEnd::Cause::Local) return end_.text;
  const char* text = ssh_get_error(session_);
  return text != nullptr && *text != '\0' ? std::string(text) : std::string("session closed");
}

void ConnLoop::end_session(std::string text) {
  if (ended_) return;
  // Dropping the session frees its channels inside libssh.
  detach_channels();
  ssh_silent_disconnect(session_);
  finish_session({SessionEnd::Cause::Local, std::move(text)});
}

void ConnLoop::send_keepalive() {
  if (ended_) return;
  // The first call settles an answered request, the second sends; with the
  // previous one unanswered neither sends.
  const uint64_t sent_before = packet_counter_.out_packets;
  in_packet_processing([&] {
    ssh_send_keepalive(session_);
    ssh_send_keepalive(session_);
  });
  if (packet_counter_.out_packets == sent_before) probe_with_channel();
}

void ConnLoop::probe_with_channel() {
  if (probing_) return;
  ssh_channel raw = ssh_channel_new(session_);
  if (raw == nullptr) return;
  // Attached, so that a session dropped meanwhile is seen (raw() null).
  LoopChannel* probe = attach_channel(raw, {});
  probing_ = true;
  retry_until_done([this, probe] {
    if (probe->raw() != nullptr) {
      int rc = SSH_ERROR;
      in_packet_processing([&] { rc = ssh_channel_open_x11(probe->raw(), "127.0.0.1", 0); });
      if (rc == SSH_AGAIN) return false;
    }
    release_channel(probe);  // closes a channel that a server did open
    probing_ = false;
    return true;
  });
}

void ConnLoop::detach_channels() {
  for (auto& channel : channels_) {
    if (channel->channel_ == nullptr) continue;
    ssh_remove_channel_callbacks(channel->channel_, &channel->callbacks_);
    channel->channel_ = nullptr;
  }
}

void ConnLoop::on_session_end(std::function<void(const SessionEnd&)> listener) {
  end_listeners_.push_back(std::move(listener));
}

void ConnLoop::on_stop(std::function<void()> hook) { stop_hooks_.push_back(std::move(hook)); }

ConnLoop::TimerId ConnLoop::add_timer(Clock::time_point when, std::function<void()> fn) {
  const TimerId id = next_id_++;
  timers_.emplace(id, std::make_pair(when, std::move(fn)));
  timer_order_.emplace(when, id);
  return id;
}

void ConnLoop::cancel_timer(TimerId id) {
  const auto found = timers_.find(id);
  if (found == timers_.end()) return;
  auto [first, last] = timer_order_.equal_range(found->second.first);
  for (auto it = first; it != last; ++it) {
    if (it->second == id) {
      timer_order_.erase(it);
      break;
    }
  }
  timers_.erase(found);
}

ConnLoop::WatchId ConnLoop::watch_fd(int fd, short events, std::function<void(short)> fn) {
  const WatchId id = next_id_++;
  auto watch = std::make_unique<Watch>();
  watch->fd = fd;
  watch->events = events;
  watch->fn = std::move(fn);
  watches_.emplace(id, std::move(watch));
  return id;
}

void ConnLoop::set_fd_events(WatchId id, short events) {
  const auto found = watches_.find(id);
  if (found != watches_.end()) found->second->events = events;
}

void ConnLoop::unwatch_fd(WatchId id) {
  const auto found = watches_.find(id);
  if (found == watches_.end()) return;
  found->second->removed = true;
  found->second->fn = nullptr;
}

void ConnLoop::retry_until_done(std::function<bool()> step) { steps_.push_back(std::move(step)); }

LoopChannel* ConnLoop::attach_channel(ssh_channel channel, ChannelHandlers handlers) {
  channels_.push_back(std::unique_ptr<LoopChannel>(new LoopChannel(*this, channel, std::move(handlers))));
  LoopChannel* attached = channels_.back().get();
  if (ended_) attached->mark_closed(false);
  return attached;
}

void ConnLoop::release_channel(LoopChannel* channel) {
  if (channel == nullptr || channel->released_) return;
  channel->released_ = true;
  channel->fail_writes("channel closed");
  garbage_ = true;
}

// ---- the loop ----

void ConnLoop::run() {
  loop_thread_id_ = std::this_thread::get_id();
  while (!stop_requested_) turn(next_timeout_ms());
  shutdown_on_loop();
}

int ConnLoop::next_timeout_ms() {
  if (garbage_ || wake_soon_) return 0;
  {
    std::lock_guard lock(jobs_mutex_);
    if (!jobs_.empty()) return 0;
  }
  if (timer_order_.empty()) return -1;
  const auto left = timer_order_.begin()->first - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

void ConnLoop::turn(int timeout_ms) {
  apply_watch_changes();
  in_packet_processing([&] { ssh_event_dopoll(event_, timeout_ms); });
  // libssh reads the session's socket 4 KiB per poll: while input keeps
  // coming, poll again before the rest of the turn, up to 256 KiB more.
  constexpr int kExtraPolls = 64;
  for (int extra = 0; extra < kExtraPolls && !ended_; ++extra) {
    const uint64_t read_before = socket_counter_.in_bytes;
    in_packet_processing([&] { ssh_event_dopoll(event_, 0); });
    if (socket_counter_.in_bytes == read_before) break;
  }
  check_session();
  run_watches();
  run_jobs();
  run_timers();
  flush_writes();
  run_steps();
  check_session();
  collect_garbage();
}

void ConnLoop::check_session() {
  if (ended_) return;
  if (ssh_is_connected(session_) != 0 && (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0) return;
  finish_session({SessionEnd::Cause::Library, last_error()});
}

void ConnLoop::finish_session(SessionEnd end) {
  ended_ = true;
  end_ = std::move(end);
  ssh_event_remove_session(event_, session_);
  // libssh calls no close callback when the whole session dies, and its
  // reads fail from now on: each channel closes once what it holds (copied)
  // is delivered, at the end of this turn or of its pause.
  const size_t count = channels_.size();
  for (size_t i = 0; i < count; ++i) channels_[i]->mark_closed(true);
  wake_soon_ = true;
  for (auto& listener : end_listeners_) listener(end_);
}

void ConnLoop::run_jobs() {
  {
    std::lock_guard lock(jobs_mutex_);
    if (jobs_.empty()) return;
    job_batch_.swap(jobs_);
  }
  for (auto& job : job_batch_) job();
  job_batch_.clear();
}

void ConnLoop::run_timers() {
  const auto now = Clock::now();
  while (!timer_order_.empty() && timer_order_.begin()->first <= now) {
    const TimerId id = timer_order_.begin()->second;
    timer_order_.erase(timer_order_.begin());
    const auto found = timers_.find(id);
    if (found == timers_.end()) continue;
    auto fn = std::move(found->second.second);
    timers_.erase(found);
    fn();
  }
}

void ConnLoop::apply_watch_changes() {
  for (auto it = watches_.begin(); it != watches_.end();) {
    Watch& watch = *it->second;
    const short wanted = watch.removed ? 0 : watch.events;
    if (wanted != watch.applied) {
      if (watch.applied != 0) ssh_event_remove_fd(event_, watch.fd);
      if (wanted != 0) ssh_event_add_fd(event_, watch.fd, wanted, on_fd_ready, &watch);
      watch.applied = wanted;
    }
    it = watch.removed ? watches_.erase(it) : std::next(it);
  }
}

void ConnLoop::run_watches() {
  std::vector<WatchId>& ready = ready_watches_;
  ready.clear();
  for (auto& [id, watch] : watches_) {
    if (watch->revents != 0) ready.push_back(id);
  }
  for (const WatchId id : ready) {
    const auto found = watches_.find(id);
    if (found == watches_.end()) continue;
    Watch& watch = *found->second;
    const short revents = watch.revents;
    watch.revents = 0;
    if (!watch.removed && watch.fn) watch.fn(revents);
  }
}

void ConnLoop::flush_writes() {
  wake_soon_ = false;
  // By index: a handler may attach channels meanwhile.
  const size_t count = channels_.size();
  for (size_t i = 0; i < count; ++i) channels_[i]->after_turn();
}

void ConnLoop::run_steps() {
  if (steps_.empty()) return;
  auto current = std::move(steps_);
  steps_.clear();
  std::vector<std::function<bool()>> unfinished;
  for (auto& step : current) {
    if (!step()) unfinished.push_back(std::move(step));
  }
  // Steps added while running go after the older ones.
  for (auto& step : steps_) unfinished.push_back(std::move(step));
  steps_ = std::move(unfinished);
}

void ConnLoop::collect_garbage() {
  if (!garbage_) return;
  garbage_ = false;
  std::erase_if(channels_, [](const std::unique_ptr<LoopChannel>& channel) {
    if (!channel->released_) return false;
    if (channel->channel_ != nullptr) {
      ssh_remove_channel_callbacks(channel->channel_, &channel->callbacks_);
      ssh_channel_free(channel->channel_);
    }
    return true;
  });
}

void ConnLoop::shutdown_on_loop() {
  // Jobs posted before the stop request still run.
  run_jobs();
  for (auto hook = stop_hooks_.rbegin(); hook != stop_hooks_.rend(); ++hook) (*hook)();
  run_jobs();
  stopping_ = true;
  for (auto& channel : channels_) {
    channel->released_ = true;
    channel->fail_writes(kStoppedText);
  }
  detach_channels();
  // Steps still retrying (a channel being opened) see their channel gone,
  // as after a dropped session, and answer whoever waits for them.
  run_steps();
  // libssh writes a packet only after the socket polled writable since its
  // previous write, and ssh_disconnect does not poll: settle the output
  // first, or the goodbye stays in the buffer.
  for (int turn = 0; turn < 40 && !ended_ && (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0; ++turn) {
    ssh_event_dopoll(event_, 50);
  }
  for (auto& [id, watch] : watches_) {
    if (watch->applied != 0) ssh_event_remove_fd(event_, watch->fd);
  }
  watches_.clear();
  ssh_event_remove_fd(event_, wake_fd_);
  if (!ended_) ssh_event_remove_session(event_, session_);
  ssh_event_free(event_);
  // libssh closes the socket itself in every case but ssh_disconnect.
  const bool connected = ssh_is_connected(session_) != 0;
  if (connected) ssh_disconnect(session_);
  ssh_free(session_);  // frees the channels too
  if (connected) close_gracefully(socket_);
  channels_.clear();
  timers_.clear();
  timer_order_.clear();
  steps_.clear();
}

int ConnLoop::on_fd_ready(socket_t, int revents, void* userdata) {
  static_cast<Watch*>(userdata)->revents |= static_cast<short>(revents);
  return 0;
}

int ConnLoop::on_wakeup(socket_t fd, int, void*) {
  uint64_t count = 0;
  while (::read(fd, &count, sizeof count) > 0) {
  }
  return 0;
}

}  // namespace vlm::ssh
