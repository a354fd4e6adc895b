// Operations that exist only in test builds (VLM_AUTOMATION), for the end-to-end
// tests and the window benchmark, called by the page as "test.*":
//
//   test.emit {event, payload}          emits one event from another thread
//   test.emit_data {id, count, bytes}   emits `count` "ssh:data" events for `id`,
//                                       each carrying `bytes` bytes, from another
//                                       thread; starts the clock at the first
//   test.emit_bulk {id, bytes}          the same bytes as one single event
//   test.confirm                        answers the nanoseconds since the clock started
//   test.pid                            answers the program's process id
//   test.heap                           answers the bytes the program's heap holds
//                                       in live allocations (what a leak grows;
//                                       a sanitizer's quarantine is not counted)
//   test.painted                        prints "vlm-automation: painted" on stdout
#pragma once

#include "window/app_window.hpp"
#include "window/event_queue.hpp"

namespace vlm::app {

window::ExtraOperations automation_operations(window::EventQueue& events);

}  // namespace vlm::app
