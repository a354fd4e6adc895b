// The program's one window: a frameless GTK window "main" (1100 by 700,
// titled with the product name) holding a WebKitGTK web view that shows our
// page, app://main/index.html, served from the embedded interface files.
//
// The page reaches the host only through the bridge (bridge_protocol.hpp):
// host commands go to `commands`, window operations are checked against the
// operation table (operations.hpp) and run here, and events queued in
// `events` reach the page in batches, one batch per main-loop turn, with at
// most two batches on their way at a time (the rest waits in the queue and
// makes the next, larger batch); events the page does not listen to are
// dropped (terminal output so dropped counts as consumed at once), but log
// lines wait for it (page_listeners.hpp). The page's "output.consumed"
// reports pace each terminal channel (event_queue.hpp); a new document
// starts with nothing outstanding. Requests are accepted only while the
// web view shows our own page; navigation to any other origin, new windows
// and subframes of other origins are refused; the bridge script goes into the
// top frame of our page only; the clipboard may be read by our page only,
// through the window's clipboard operations (clipboard.hpp) only in answer to
// the user's input (user_gesture.hpp).
// The web view's own context menu keeps its editing entries only (Cut, Copy,
// Paste, Delete, Select All, emoji): no Back, Forward, Stop or Reload, and
// the inspector only in a driven test build.
//
// The window's class (X11 WM_CLASS, the Wayland application id) is the
// application identifier, as the desktop entry's StartupWMClass says, so the
// desktop ties the window to the entry and its icon.
//
// Threads: everything here runs on the calling (main) thread, except the
// protected-storage operations, which run in arrival order on a worker of
// their own (their key may wait for the desktop keyring's prompt); a Reply
// may be called from any thread, exactly once, and hops to the main thread
// itself.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/json_read.hpp"
#include "window/embedded_files.hpp"
#include "window/event_queue.hpp"
#include "window/protected_store.hpp"

namespace vlm::window {

inline constexpr std::string_view kProductName = "Velmoran SSH Client";
inline constexpr std::string_view kWindowLabel = "main";
inline constexpr int kWindowWidth = 1100;
inline constexpr int kWindowHeight = 700;

// One answer: ok with a compact JSON value, or an error text.
using Reply = std::function<void(bool ok, std::string text)>;

// A host command by name; answers through the Reply, now or later.
using CommandHandler = std::function<void(std::string name, Json args, Reply reply)>;

// Extra operations outside the permission table (test builds only); returns
// false for a name it does not know.
using ExtraOperations = std::function<bool(const std::string& name, const Json& args, Reply reply)>;

struct WindowOptions {
  std::span<const EmbeddedFile> files;
  // The icon list of the window (and its dialogs), PNGs of any sizes.
  std::span<const EmbeddedFile> icons;
  // Null: the storage operations answer that protected storage is unavailable.
  ProtectedStore* storage = nullptr;
  // Lets WebKitWebDriver drive the window (test builds only).
  bool automation = false;
  ExtraOperations extra_operations;
  // Called on the main thread each time our page is loaded again (a reload,
  // or the page brought back after its web process ended): once the new
  // document has been committed, before any request of it is handled.
  std::function<void()> page_loaded_again;
  // WebKit's hardware acceleration. Unset: off when GL draws in software
  // (gl_renderer.hpp), on otherwise. Test builds set it to compare the two.
  std::optional<bool> hardware_acceleration;
};

// Exit status when the window or its web view cannot be made.
inline constexpr int kExitNoWindow = 101;

// Runs `fn` on the main thread between the main loop's other work; callable
// from any thread.
void run_on_main_thread(std::function<void()> fn);

// Opens the window and runs the main loop until the window is closed.
// Returns 0 then, or kExitNoWindow when there is no display to open it on or
// the web view could never show the page.
int run_app_window(CommandHandler commands, EventQueue& events, const WindowOptions& options);

}  // namespace vlm::window
