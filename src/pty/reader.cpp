#include "pty/reader.hpp"

#include <system_error>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "common/os_error.hpp"

namespace vlm::pty {
namespace {

// How often a reader waiting for room looks whether its terminal was closed.
constexpr auto kCloseCheck = std::chrono::milliseconds(50);

// `{"id":"<id>"` of every event of one terminal.
std::string id_member(std::string_view id) { return "{\"id\":" + Json(id).dump(); }

// Takes the reader, so the terminal's descriptor goes with the loop.
void read_until_end(Emitter& events, platform::PtyReader reader, std::string_view id) {
  std::vector<char> buffer(kReadSize);
  const std::string data_prefix = id_member(id) + ",\"data\":\"";
  const OutputChannel channel{"pty:data", id};
  for (;;) {
    // While the consumer is behind, the output stays in the terminal, whose
    // full buffer then stops the program; a close still ends the wait.
    while (!events.has_room(channel) && !reader.closed()) events.wait_for_room(channel, kCloseCheck);
    const Result<size_t> got = reader.read(buffer);
    if (!got || *got == 0) break;
    std::string payload;
    payload.reserve(data_prefix.size() + (*got + 2) / 3 * 4 + 2);
    payload += data_prefix;
    base64_encode_append(std::string_view(buffer.data(), *got), payload);
    payload += "\"}";
    events.emit_output(channel, *got, std::move(payload));
  }
  events.emit_closing(channel, "pty:closed", id_member(id) + "}");
}

}  // namespace

Status ReaderThreads::start(Emitter& events, platform::PtyReader reader, std::string id) {
  {
    std::lock_guard lock(live_->mutex);
    ++live_->count;
  }
  try {
    std::thread([&events, reader = std::move(reader), id = std::move(id), live = live_]() mutable {
      read_until_end(events, std::move(reader), id);
      std::lock_guard lock(live->mutex);
      --live->count;
      live->ended.notify_all();
    }).detach();
  } catch (const std::system_error& failure) {
    std::lock_guard lock(live_->mutex);
    --live_->count;
    return os_error(failure.code().value());
  }
  return {};
}

void ReaderThreads::wait_all_ended() {
  std::unique_lock lock(live_->mutex);
  live_->ended.wait(lock, [&] { return live_->count == 0; });
}

}  // namespace vlm::pty
