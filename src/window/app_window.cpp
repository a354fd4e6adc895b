// The GTK window, the web view and the page bridge. This file,
// native_dialogs.cpp and clipboard.cpp are the only ones that see GTK and
// WebKit headers.
#include "window/app_window.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <optional>
#include <memory>
#include <utility>

#include "common/app_version.hpp"
#include "common/task_pool.hpp"
#include "platform/dirs.hpp"
#include "window/bridge_protocol.hpp"
#include "window/clipboard.hpp"
#include "window/gl_renderer.hpp"
#include "window/native_dialogs.hpp"
#include "window/operations.hpp"
#include "window/page_listeners.hpp"
#include "window/user_gesture.hpp"
#include "window/web_address.hpp"

namespace vlm::window {
namespace {

constexpr const char* kMessageHandler = "vlm";
// Payload bytes per evaluated script. The page handles a whole batch in one
// task (parse, decode, hand to the terminals), and WebKit runs the two
// batches on their way back to back: at 2 MiB that held the page's main
// thread for 20 to 100 ms at a time during a flood of terminal output. At
// 256 KiB a batch takes a few milliseconds, and the event path still carries
// well over 100 MB/s.
constexpr size_t kMaxBatchBytes = 256 * 1024;
// Batches on their way at once: the next one is made and sent while the page
// still handles the last; more would only queue inside WebKit.
constexpr int kMaxBatchesInFlight = 2;
constexpr int kResizeBorder = 4;

// Put into the top frame of our page before its own script: the page's
// channel to the host (window.__vlmHost) and the function the host calls
// with each batch of events. Batches that arrive before the page has set its
// receiver wait for it.
constexpr const char* kBridgeScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vlm;
  if (!handler) return;
  let receiver = null;
  const waiting = [];
  Object.defineProperty(window, '__vlmHostDeliver', {
    value: (batch) => { if (receiver) receiver(batch); else waiting.push(batch); },
  });
  Object.defineProperty(window, '__vlmHost', {
    value: Object.freeze({
      post: (message) => handler.postMessage(message),
      setReceiver: (fn) => { receiver = fn; while (waiting.length) fn(waiting.shift()); },
    }),
  });
  // A link to another origin is never followed (the navigation would be
  // refused anyway, but WebKit opens a connection to it first).
  const stayHome = (event) => {
    const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (link && !String(link.href).startsWith('app://main/')) event.preventDefault();
  };
  window.addEventListener('click', stayHome, true);
  window.addEventListener('auxclick', stayHome, true);
})();)JS";

// Test builds: tells the page it is driven, and reports the first paint of
// the mounted page (test.painted) for the start-up benchmark.
constexpr const char* kAutomationScript = R"JS((() => {
  window.__vlmAutomation = true;
  const painted = () => requestAnimationFrame(() => requestAnimationFrame(() =>
    window.__vlmHost && window.__vlmHost.post(JSON.stringify({ op: 'test.painted' }))));
  document.addEventListener('DOMContentLoaded', () => {
    const root = document.getElementById('root');
    if (!root) return;
    if (root.childElementCount) return painted();
    const observer = new MutationObserver(() => {
      if (root.childElementCount) { observer.disconnect(); painted(); }
    });
    observer.observe(root, { childList: true });
  });
})();)JS";

struct PressedButton {
  guint button = 0;
  gint root_x = 0;
  gint root_y = 0;
  guint32 time = GDK_CURRENT_TIME;
};

struct Host {
  CommandHandler commands;
  EventQueue* events = nullptr;
  WindowOptions options;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::vector<GtkWidget*> resize_edges;
  PressedButton last_press;
  UserGesture gesture;

  // Protected storage runs here, in arrival order, off the main thread.
  TaskPool storage_pool;
  SerialQueues storage_queue{storage_pool};

  PageListeners listeners;
  int batches_in_flight = 0;
  bool page_loaded = false;
  int documents_committed = 0;
};

// ---- answers ----------------------------------------------------------------

// Runs `fn` on the main thread: at once when called there, else queued.
void on_main_thread(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(data));
        (*job)();
        return G_SOURCE_REMOVE;
      },
      job);
}

// Holds a script message's reply until it is answered; WebKit objects are
// released on the main thread whichever thread drops the last reference.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    on_main_thread([reply = reply_, context = context_] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  // Main thread only.
  void answer(const std::string& envelope) {
    GBytes* bytes = g_bytes_new(envelope.data(), envelope.size());
    JSCValue* value = jsc_value_new_string_from_bytes(context_, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Answers one script message exactly once, from any thread.
Reply reply_to(WebKitScriptMessageReply* message_reply, JSCContext* context) {
  auto pending = std::make_shared<PendingReply>(message_reply, context);
  return [pending](bool ok, std::string text) {
    std::string envelope = ok ? ok_envelope(text) : error_envelope(text);
    on_main_thread([pending, envelope = std::move(envelope)] { pending->answer(envelope); });
  };
}

std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// ---- events -----------------------------------------------------------------

void flush_events(Host* host);

void on_batch_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  auto* host = static_cast<Host*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);
  --host->batches_in_flight;
  flush_events(host);
}

// Sends the next batch of events the page listens to; while the page is busy
// with earlier batches, the events that queue up meanwhile make the next one.
void flush_events(Host* host) {
  if (host->batches_in_flight >= kMaxBatchesInFlight) return;
  std::vector<PendingEvent> batch;
  while (batch.empty()) {
    std::vector<PendingEvent> taken = host->events->take(kMaxBatchBytes);
    if (taken.empty() && !host->listeners.log_lines_ready()) return;
    // Output no terminal will see is consumed now: nothing acknowledges it.
    for (const PendingEvent& event : taken) {
      if (event.output_bytes > 0 && !host->listeners.listens(event.name)) {
        host->events->acknowledge({event.name, event.channel_id}, event.output_bytes);
      }
    }
    batch = host->listeners.select(std::move(taken));
  }
  // Payloads are JSON dumped with invalid UTF-8 replaced, as GVariant asks.
  const std::string json = event_batch_json(batch);
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&arguments, "{sv}", "batch", g_variant_new_take_string(g_strndup(json.data(), json.size())));
  ++host->batches_in_flight;
  // The call borrows the arguments and never sinks a floating reference:
  // held and released here, or every batch's payload would stay behind.
  GVariant* batch_arguments = g_variant_ref_sink(g_variant_builder_end(&arguments));
  webkit_web_view_call_async_javascript_function(host->view, kDeliverBody.data(),
                                                 static_cast<gssize>(kDeliverBody.size()), batch_arguments, nullptr,
                                                 nullptr, nullptr, on_batch_evaluated, host);
  g_variant_unref(batch_arguments);
}

// ---- window operations --------------------------------------------------------

bool window_state(Host* host, GdkWindowState flag) {
  GdkWindow* gdk_window = gtk_widget_get_window(host->window);
  return gdk_window != nullptr && (gdk_window_get_state(gdk_window) & flag) != 0;
}

void toggle_maximize(Host* host) {
  if (gtk_window_is_maximized(GTK_WINDOW(host->window))) {
    gtk_window_unmaximize(GTK_WINDOW(host->window));
  } else {
    gtk_window_maximize(GTK_WINDOW(host->window));
  }
}

std::string framework_version() {
  return "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." + std::to_string(webkit_get_micro_version());
}

std::optional<std::string> text_arg(const Json& args, const char* key) {
  const auto found = args.find(key);
  if (found == args.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Runs on the storage queue: the value's key may wait for the desktop
// keyring's prompt.
void run_storage_call(ProtectedStore& storage, const std::string& name, const std::string& key,
                      const std::optional<std::string>& value, const Reply& reply) {
  if (name == "storage.get") {
    auto stored = storage.get(key);
    if (!stored) return reply(false, err(stored.error()));
    return reply(true, stored->has_value() ? json_text(**stored) : "null");
  }
  const Status done = name == "storage.set" ? storage.set(key, *value) : storage.remove(key);
  return done ? reply(true, "null") : reply(false, err(done.error()));
}

void run_storage(Host* host, const std::string& name, const Json& args, const Reply& reply) {
  ProtectedStore* storage = host->options.storage;
  if (storage == nullptr) return reply(false, "protected storage is not available");
  const auto key = text_arg(args, "key");
  if (!key || !valid_storage_key(*key)) return reply(false, "protected storage: invalid key");
  const auto value = text_arg(args, "value");
  if (name == "storage.set" && !value) return reply(false, "protected storage: the value is not text");
  host->storage_queue.submit(
      "storage", [storage, name, key = *key, value, reply] { run_storage_call(*storage, name, key, value, reply); },
      [reply](const Error& why) { reply(false, err(why)); });
}

// Emits a page event through the host, like any other event.
void emit_from_page(Host* host, const Json& args, const Reply& reply) {
  const auto event = text_arg(args, "event");
  if (!event || event->empty()) return reply(false, "event.emit: the event name is missing");
  const auto payload = args.find("payload");
  host->events->emit(*event, payload == args.end() ? "null" : json_text(*payload));
  reply(true, "null");
}

// Hands an http or https address to the system's default browser; the
// answer comes when the browser has been started (or could not be).
void open_in_browser(Host* host, const Json& args, const Reply& reply) {
  const auto text = text_arg(args, "url");
  Result<std::string> url = web_address(text.value_or(""));
  if (!url) return reply(false, err(std::move(url).context("browser.open").error()));
  GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gtk_widget_get_display(host->window));
  auto* pending = new Reply(reply);
  g_app_info_launch_default_for_uri_async(
      url->c_str(), G_APP_LAUNCH_CONTEXT(launch), nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Reply> answer(static_cast<Reply*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) return (*answer)(true, "null");
        const std::string text = std::string("browser.open: ") + (error != nullptr ? error->message : "failed");
        if (error != nullptr) g_error_free(error);
        (*answer)(false, text);
      },
      pending);
  g_object_unref(launch);
}

// The page's terminals have parsed this much more output: the bridge's own
// operation, outside the grant, answered null whatever it holds.
void acknowledge_output(Host* host, const Json& args, const Reply& reply) {
  for (const ConsumedOutput& consumed : parse_output_consumed(args)) {
    host->events->acknowledge({consumed.data_event, consumed.id}, consumed.bytes);
  }
  reply(true, "null");
}

void run_operation(Host* host, const std::string& name, const Json& args, const Reply& reply) {
  if (name == kOutputConsumedOp) return acknowledge_output(host, args, reply);
  if (name.starts_with("storage.") &&
      (name == "storage.get" || name == "storage.set" || name == "storage.remove")) {
    return run_storage(host, name, args, reply);
  }
  if (host->options.extra_operations && name.starts_with("test.") &&
      host->options.extra_operations(name, args, reply)) {
    return;
  }
  switch (check_operation(name)) {
    case Verdict::NotAllowed:
      return reply(false, not_allowed_text(name));
    case Verdict::NotSupported:
      return reply(false, not_supported_text(name));
    case Verdict::Run:
      break;
  }
  GtkWindow* window = GTK_WINDOW(host->window);
  const auto done = [&] { reply(true, "null"); };
  const auto boolean = [&](bool value) { reply(true, value ? "true" : "false"); };

  if (name == "app.name") return reply(true, json_text(std::string(kProductName)));
  if (name == "app.version") return reply(true, json_text(std::string(app_version())));
  if (name == "app.identifier") return reply(true, json_text(platform::kAppIdentifier));
  if (name == "app.bundle_type") return reply(true, "null");
  if (name == "app.framework_version") return reply(true, json_text(framework_version()));
  if (name == "app.supports_multiple_windows") return boolean(false);

  if (name == "event.listen" || name == "event.unlisten") {
    const auto event = text_arg(args, "event");
    if (!event) return reply(false, name + ": the event name is missing");
    if (name == "event.unlisten") {
      host->listeners.unlisten(*event);
      return done();
    }
    host->listeners.listen(*event);
    done();
    // Log lines that waited for the page go out now.
    if (host->listeners.log_lines_ready()) flush_events(host);
    return;
  }
  if (name == "event.emit") return emit_from_page(host, args, reply);
  if (name == "browser.open") return open_in_browser(host, args, reply);
  if (name == "clipboard.read_text" || name == "clipboard.read_primary_text") {
    if (!host->gesture.take(UserGesture::Clock::now())) return reply(false, name + ": only in answer to the user's input");
    const Selection selection = name == "clipboard.read_text" ? Selection::Clipboard : Selection::Primary;
    return read_selection_text(host->window, selection, reply);
  }
  if (name == "event.emit_to") {
    // The only target there is: this window.
    const auto target = text_arg(args, "target");
    if (target && *target != kWindowLabel) return done();
    return emit_from_page(host, args, reply);
  }

  if (name == "dialog.message") return show_message_dialog(window, args, reply);
  if (name == "dialog.open") return show_file_dialog(window, FileDialog::Open, args, reply);
  if (name == "dialog.save") return show_file_dialog(window, FileDialog::Save, args, reply);

  if (name == "window.close") {
    done();
    gtk_window_close(window);
    return;
  }
  if (name == "window.minimize") {
    gtk_window_iconify(window);
    return done();
  }
  if (name == "window.toggle_maximize" || name == "window.toggle_maximize_from_drag") {
    toggle_maximize(host);
    return done();
  }
  if (name == "window.start_dragging") {
    const PressedButton& press = host->last_press;
    if (press.button != 0) gtk_window_begin_move_drag(window, static_cast<gint>(press.button), press.root_x,
                                                       press.root_y, press.time);
    return done();
  }
  if (name == "window.is_maximized") return boolean(gtk_window_is_maximized(window));
  if (name == "window.is_minimized") return boolean(window_state(host, GDK_WINDOW_STATE_ICONIFIED));
  if (name == "window.is_fullscreen") return boolean(window_state(host, GDK_WINDOW_STATE_FULLSCREEN));
  if (name == "window.is_focused") return boolean(gtk_window_is_active(window));
  if (name == "window.title") return reply(true, json_text(std::string(gtk_window_get_title(window))));
  if (name == "window.scale_factor") return reply(true, std::to_string(gtk_widget_get_scale_factor(host->window)));
  if (name == "window.inner_size") {
    const int scale = gtk_widget_get_scale_factor(host->window);
    Json size = {{"width", gtk_widget_get_allocated_width(GTK_WIDGET(host->view)) * scale},
                 {"height", gtk_widget_get_allocated_height(GTK_WIDGET(host->view)) * scale}};
    return reply(true, json_text(size));
  }
  // A supported entry of the table without code here is a fault of ours.
  reply(false, not_supported_text(name));
}

// ---- the script message handler ------------------------------------------------

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* message_reply,
                           gpointer data) {
  auto* host = static_cast<Host*>(data);
  const Reply reply = reply_to(message_reply, jsc_value_get_context(value));
  const char* uri = webkit_web_view_get_uri(host->view);
  if (uri == nullptr || !is_own_page(uri)) {
    reply(false, "requests are accepted from the program's own page only");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    reply(false, "bad request: not a text");
    return TRUE;
  }
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  Result<PageRequest> request = parse_page_request(std::string_view(text != nullptr ? text : "", size));
  g_bytes_unref(bytes);
  if (!request) {
    reply(false, err(request.error()));
    return TRUE;
  }
  if (request->kind == PageRequest::Kind::Command) {
    host->commands(std::move(request->name), std::move(request->args), reply);
  } else {
    run_operation(host, request->name, request->args, reply);
  }
  return TRUE;
}

// ---- serving the page --------------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* host = static_cast<Host*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  Result<ServedFile> file = uri != nullptr && is_own_page(uri)
                                ? serve(host->options.files, webkit_uri_scheme_request_get_path(request))
                                : Result<ServedFile>(Error("no such page"));
  if (!file) {
    GError* error = g_error_new_literal(g_quark_from_static_string("vlm-page"), 404, err(file.error()).c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(file->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // The page's own fetches see the type too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", file->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- the web view's safety rules ---------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // Main frame and subframes alike: only our own page may load.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && is_own_page(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  return FALSE;
}

GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The web view asks to be closed (test automation ending its session).
void on_view_close(WebKitWebView*, gpointer data) { gtk_window_close(GTK_WINDOW(static_cast<Host*>(data)->window)); }

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) && uri != nullptr && is_own_page(uri)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* host = static_cast<Host*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document starts without subscriptions; what the one before it
    // opened is out of its reach, so it ends before the new one can ask for
    // anything (its requests come after this signal).
    host->listeners.forget_subscriptions();
    // Nor will it acknowledge the output the one before it was sent.
    host->events->acknowledge_all();
    if (++host->documents_committed > 1 && host->options.page_loaded_again) host->options.page_loaded_again();
  }
  if (event == WEBKIT_LOAD_FINISHED) host->page_loaded = true;
}

// ---- the web view's own context menu ------------------------------------------------

// The entries kept, by name (the names a driven test build reports).
struct MenuEntry {
  WebKitContextMenuAction action;
  const char* name;
};
constexpr MenuEntry kEditingEntries[] = {
    {WEBKIT_CONTEXT_MENU_ACTION_CUT, "cut"},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY, "copy"},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE, "paste"},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, "paste-as-plain-text"},
    {WEBKIT_CONTEXT_MENU_ACTION_DELETE, "delete"},
    {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "select-all"},
    {WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI, "insert-emoji"},
};

const char* kept_entry_name(WebKitContextMenuAction action, bool automation) {
  for (const MenuEntry& entry : kEditingEntries) {
    if (entry.action == action) return entry.name;
  }
  if (action == WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT && automation) return "inspect-element";
  return nullptr;
}

// WebKit offers Back, Forward, Stop and Reload wherever nothing editable or
// selected is under the pointer: a reload would drop every tab. Only the
// editing entries stay (WebKit offers those that apply), with a separator
// between groups; with none left, no menu opens. A driven test build
// reports what stays as the event "test:context-menu" (names, in order).
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) {
  auto* host = static_cast<Host*>(data);
  std::vector<WebKitContextMenuItem*> dropped;
  Json kept = Json::array();
  WebKitContextMenuItem* separator = nullptr;  // kept only when an entry follows
  for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
    if (webkit_context_menu_item_is_separator(item)) {
      if (kept.empty() || separator != nullptr) {
        dropped.push_back(item);
      } else {
        separator = item;
      }
      continue;
    }
    const char* name = kept_entry_name(webkit_context_menu_item_get_stock_action(item), host->options.automation);
    if (name == nullptr) {
      dropped.push_back(item);
      continue;
    }
    if (separator != nullptr) kept.push_back("separator");
    separator = nullptr;
    kept.push_back(name);
  }
  if (separator != nullptr) dropped.push_back(separator);
  for (WebKitContextMenuItem* item : dropped) webkit_context_menu_remove(menu, item);
  if (host->options.automation) host->events->emit("test:context-menu", json_text(kept));
  return kept.empty() ? TRUE : FALSE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* host = static_cast<Host*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  if (!host->page_loaded) {
    std::fprintf(stderr, "vlm-ssh-client: the web view could not show the page\n");
    std::fflush(stderr);
    _exit(kExitNoWindow);
  }
  // Bring the interface back rather than leave a dead window.
  std::fprintf(stderr, "vlm-ssh-client: the web view ended (reason %d); reloading the page\n",
               static_cast<int>(reason));
  webkit_web_view_load_uri(view, std::string(kPageUri).c_str());
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* host = static_cast<Host*>(data);
  host->gesture.noted(UserGesture::Clock::now());
  if (event->type == GDK_BUTTON_PRESS) {
    host->last_press = {event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                        event->time};
  }
  return FALSE;
}

// The user's input that lets the page read a clipboard (user_gesture.hpp).
gboolean on_user_input(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Host*>(data)->gesture.noted(UserGesture::Clock::now());
  return FALSE;
}

// ---- automation (test builds) -----------------------------------------------------

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Host*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(kProductName).c_str());
  webkit_application_info_set_version(info, 0, 2, 3);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

// ---- the resize borders of the frameless window ------------------------------------

struct EdgeSpec {
  GdkWindowEdge edge;
  GtkAlign halign;
  GtkAlign valign;
  const char* cursor;
};

constexpr EdgeSpec kEdges[] = {
    {GDK_WINDOW_EDGE_NORTH, GTK_ALIGN_FILL, GTK_ALIGN_START, "n-resize"},
    {GDK_WINDOW_EDGE_SOUTH, GTK_ALIGN_FILL, GTK_ALIGN_END, "s-resize"},
    {GDK_WINDOW_EDGE_WEST, GTK_ALIGN_START, GTK_ALIGN_FILL, "w-resize"},
    {GDK_WINDOW_EDGE_EAST, GTK_ALIGN_END, GTK_ALIGN_FILL, "e-resize"},
    {GDK_WINDOW_EDGE_NORTH_WEST, GTK_ALIGN_START, GTK_ALIGN_START, "nw-resize"},
    {GDK_WINDOW_EDGE_NORTH_EAST, GTK_ALIGN_END, GTK_ALIGN_START, "ne-resize"},
    {GDK_WINDOW_EDGE_SOUTH_WEST, GTK_ALIGN_START, GTK_ALIGN_END, "sw-resize"},
    {GDK_WINDOW_EDGE_SOUTH_EAST, GTK_ALIGN_END, GTK_ALIGN_END, "se-resize"},
};

gboolean on_edge_press(GtkWidget* edge_widget, GdkEventButton* event, gpointer data) {
  if (event->button != GDK_BUTTON_PRIMARY || event->type != GDK_BUTTON_PRESS) return FALSE;
  const auto* spec = static_cast<const EdgeSpec*>(data);
  gtk_window_begin_resize_drag(GTK_WINDOW(gtk_widget_get_toplevel(edge_widget)), spec->edge,
                               static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                               static_cast<gint>(event->y_root), event->time);
  return TRUE;
}

void on_edge_realize(GtkWidget* edge_widget, gpointer data) {
  const auto* spec = static_cast<const EdgeSpec*>(data);
  GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(edge_widget), spec->cursor);
  gdk_window_set_cursor(gtk_widget_get_window(edge_widget), cursor);
  if (cursor != nullptr) g_object_unref(cursor);
}

void add_resize_edges(Host* host, GtkOverlay* overlay) {
  for (const EdgeSpec& spec : kEdges) {
    GtkWidget* edge = gtk_event_box_new();
    const bool corner = spec.halign != GTK_ALIGN_FILL && spec.valign != GTK_ALIGN_FILL;
    gtk_widget_set_size_request(edge, spec.halign == GTK_ALIGN_FILL ? -1 : (corner ? 2 : 1) * kResizeBorder,
                                spec.valign == GTK_ALIGN_FILL ? -1 : (corner ? 2 : 1) * kResizeBorder);
    gtk_widget_set_halign(edge, spec.halign);
    gtk_widget_set_valign(edge, spec.valign);
    gtk_widget_add_events(edge, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(edge, "button-press-event", G_CALLBACK(on_edge_press), const_cast<EdgeSpec*>(&spec));
    g_signal_connect(edge, "realize", G_CALLBACK(on_edge_realize), const_cast<EdgeSpec*>(&spec));
    gtk_overlay_add_overlay(overlay, edge);
    host->resize_edges.push_back(edge);
  }
}

// No resize borders while the window fills the screen.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* host = static_cast<Host*>(data);
  const bool filling = (event->new_window_state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0;
  for (GtkWidget* edge : host->resize_edges) gtk_widget_set_visible(edge, !filling);
  return FALSE;
}

// ---- the program on the desktop ------------------------------------------------------

// Names the window's class after the application identifier and makes the
// embedded icons the icon list of every window (the native dialogs too).
// Runs before any window is made.
void set_desktop_identity(std::span<const EmbeddedFile> icons) {
  g_set_prgname(platform::kAppIdentifier);
  gdk_set_program_class(platform::kAppIdentifier);
  GList* list = nullptr;
  for (const EmbeddedFile& icon : icons) {
    Result<std::string> png = decompress(icon);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GError* error = nullptr;
    if (png && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), &error) &&
        gdk_pixbuf_loader_close(loader, &error)) {
      list = g_list_append(list, g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
      std::fprintf(stderr, "vlm-ssh-client: icon %s unusable: %s\n", std::string(icon.key).c_str(),
                   png ? (error != nullptr ? error->message : "not a PNG") : err(png.error()).c_str());
    }
    if (error != nullptr) g_error_free(error);
    g_object_unref(loader);
  }
  gtk_window_set_default_icon_list(list);
  g_list_free_full(list, g_object_unref);
}

// ---- building it all ------------------------------------------------------------------

WebKitWebContext* make_web_context(Host* host) {
  WebKitWebsiteDataManager* data_manager = nullptr;
  if (const auto data_dir = platform::data_dir()) {
    const std::string data = (*data_dir / "webview" / "data").string();
    const std::string cache = (*data_dir / "webview" / "cache").string();
    data_manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                            data.c_str(), "base-cache-directory", cache.c_str(),
                                                            nullptr));
  } else {
    data_manager = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);

  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, host, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure: the page gets crypto.randomUUID and the clipboard. CORS-enabled:
  // its module script (loaded with crossorigin) may run.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  if (host->options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), host);
  }
  return context;
}

WebKitUserContentManager* make_content_manager(Host* host) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  const char* const own_page[] = {"app://main/*", nullptr};
  const auto add_script = [&](const char* source) {
    WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_page, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  };
  add_script(kBridgeScript);
  if (host->options.automation) add_script(kAutomationScript);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kMessageHandler, nullptr);
  g_signal_connect(manager, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(on_script_message), host);
  return manager;
}

WebKitSettings* make_settings(const WindowOptions& options) {
  const bool automation = options.automation;
  WebKitSettings* settings = webkit_settings_new();
  // Compositing drawn by the CPU costs memory and buys nothing.
  const bool accelerate = options.hardware_acceleration.value_or(!gl_renders_in_software());
  webkit_settings_set_hardware_acceleration_policy(
      settings, accelerate ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, automation);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, automation);
  return settings;
}

}  // namespace

void run_on_main_thread(std::function<void()> fn) { on_main_thread(std::move(fn)); }

int run_app_window(CommandHandler commands, EventQueue& events, const WindowOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "vlm-ssh-client: cannot open the window: no display\n");
    return kExitNoWindow;
  }
  set_desktop_identity(options.icons);
  // The one window's state lives until the process ends.
  auto* host = new Host();
  host->commands = std::move(commands);
  host->events = &events;
  host->options = options;

  WebKitWebContext* context = make_web_context(host);
  WebKitUserContentManager* content = make_content_manager(host);
  WebKitSettings* settings = make_settings(options);
  host->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation",
                                            options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  if (host->view == nullptr) {
    std::fprintf(stderr, "vlm-ssh-client: cannot make the web view\n");
    return kExitNoWindow;
  }
  g_signal_connect(host->view, "decide-policy", G_CALLBACK(on_decide_policy), host);
  g_signal_connect(host->view, "create", G_CALLBACK(on_create_web_view), host);
  g_signal_connect(host->view, "close", G_CALLBACK(on_view_close), host);
  g_signal_connect(host->view, "permission-request", G_CALLBACK(on_permission_request), host);
  g_signal_connect(host->view, "load-changed", G_CALLBACK(on_load_changed), host);
  g_signal_connect(host->view, "context-menu", G_CALLBACK(on_context_menu), host);
  g_signal_connect(host->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), host);
  g_signal_connect(host->view, "button-press-event", G_CALLBACK(on_button_press), host);
  g_signal_connect(host->view, "button-release-event", G_CALLBACK(on_user_input), host);
  g_signal_connect(host->view, "key-press-event", G_CALLBACK(on_user_input), host);
  // The web view's processes start with the load: the window is built while
  // they do, and every callback waits for the main loop.
  webkit_web_view_load_uri(host->view, std::string(kPageUri).c_str());

  host->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(host->window);
  gtk_window_set_title(window, std::string(kProductName).c_str());
  gtk_window_set_role(window, std::string(kWindowLabel).c_str());
  gtk_window_set_default_size(window, kWindowWidth, kWindowHeight);
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_resizable(window, TRUE);
  g_signal_connect(host->window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(host->window, "window-state-event", G_CALLBACK(on_window_state), host);

  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(host->view));
  add_resize_edges(host, GTK_OVERLAY(overlay));
  gtk_container_add(GTK_CONTAINER(host->window), overlay);

  events.set_wake([host] {
    // An idle source, never a direct call: events emitted during one turn
    // travel together.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          flush_events(static_cast<Host*>(data));
          return G_SOURCE_REMOVE;
        },
        host, nullptr);
  });

  gtk_widget_show_all(host->window);
  gtk_widget_grab_focus(GTK_WIDGET(host->view));
  gtk_main();
  return 0;
}

}  // namespace vlm::window
