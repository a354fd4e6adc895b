/*
 * Answers the automation test operations for the window, handing every other name back by
 * returning false. Each handled operation replies at once. Event emission runs on detached threads
 * so the reply does not wait for it. test.emit_data and test.emit_bulk restart the shared start
 * time just before emitting, and a later test.confirm reports the nanoseconds since then.
 */
#include "app/automation_operations.hpp"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/base64.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count (its public interface; g++ ships no header).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vlm::app {
namespace {

using Clock = std::chrono::steady_clock;

// The start time in steady_clock ticks, written on an emitting thread and read on the caller's
// thread, hence atomic; it stays 0 until the first data emission.
std::atomic<Clock::rep> g_started{0};

void start_clock() { g_started = Clock::now().time_since_epoch().count(); }

// Fills `size` bytes from a xorshift state, one low byte per step; a given size always gives the
// same bytes.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 0x9e3779b9u;
  for (char& c : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

// Under AddressSanitizer, its own count; otherwise malloc's in-use arena bytes plus mmapped
// blocks.
size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

std::string data_payload(const std::string& id, const std::string& bytes) {
  return Json{{"id", id}, {"data", base64_encode(bytes)}}.dump();
}

}  // namespace

window::ExtraOperations automation_operations(window::EventQueue& events) {
  return [&events](const std::string& name, const Json& args, window::Reply reply) {
    if (name == "test.emit") {
      std::string event = args.value("event", "");
      std::string payload = args.contains("payload") ? args["payload"].dump() : "null";
      std::thread([&events, event = std::move(event), payload = std::move(payload)] {
        events.emit(event, payload);
      }).detach();
      reply(true, "null");
      return true;
    }
    if (name == "test.emit_data" || name == "test.emit_bulk") {
      const bool bulk = name == "test.emit_bulk";
      const std::string id = args.value("id", "bench");
      const size_t bytes = args.value("bytes", size_t{8192});
      // emit_bulk ignores "count" and sends its one payload once; both default to 8192 bytes.
      const size_t count = bulk ? 1 : args.value("count", size_t{1});
      const std::string payload = data_payload(id, pattern(bytes));
      reply(true, "null");
      std::thread([&events, payload, count] {
        start_clock();
        for (size_t i = 0; i < count; ++i) events.emit("ssh:data", payload);
      }).detach();
      return true;
    }
    if (name == "test.confirm") {
      // Elapsed steady_clock ticks, converted to nanoseconds below.
      const auto elapsed = Clock::now().time_since_epoch().count() - g_started.load();
      reply(true, std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::duration(elapsed)).count()));
      return true;
    }
    if (name == "test.pid") {
      reply(true, std::to_string(getpid()));
      return true;
    }
    if (name == "test.heap") {
      reply(true, std::to_string(live_heap_bytes()));
      return true;
    }
    if (name == "test.painted") {
      std::printf("vlm-automation: painted\n");
      std::fflush(stdout);
      reply(true, "null");
      return true;
    }
    // Returning false leaves the name to the caller's other operations.
    return false;
  };
}

}  // namespace vlm::app
