/*
 * Holds the page's operation grant as one fixed table and answers, by name, whether a call runs,
 * is granted but not supported, or is refused. Each entry carries its name, the area it is grouped
 * under and whether it works here. operation_table() hands out the table whole and
 * check_operation() looks a name up in it. The two text functions word the refusals for the two
 * failing verdicts. The table is constant data, so lookups share no state that changes.
 */
#include "window/operations.hpp"

#include <array>

namespace vlm::window {
namespace {

// Named flags, so each table row reads as supported yes or no rather than a bare true or false.
constexpr bool yes = true;
constexpr bool no = false;

// Area names shared by the rows of one group; they only label entries and play no part in
// check_operation's verdict.
constexpr std::string_view kApp = "Application information";
constexpr std::string_view kBrowser = "System browser";
constexpr std::string_view kClipboard = "Clipboard";
constexpr std::string_view kEvents = "Events";
constexpr std::string_view kDialogs = "Native dialogs";
constexpr std::string_view kImages = "Images";
constexpr std::string_view kMenus = "Menus";
constexpr std::string_view kPaths = "Paths";
constexpr std::string_view kResources = "Resources";
constexpr std::string_view kTray = "Tray";
constexpr std::string_view kWebView = "Web view";
constexpr std::string_view kQueries = "Window, queries";
constexpr std::string_view kActions = "Window, actions";

// The element count is spelled out and must equal the number of rows, 102 as the table stands, 28
// of them supported. A row too many does not compile. A row too few would leave a trailing default
// entry with an empty name, which check_operation would answer NotSupported for an empty name.
constexpr std::array<Operation, 102> kOperations{{
    {"app.name", kApp, yes},
    {"app.version", kApp, yes},
    {"app.identifier", kApp, yes},
    {"app.bundle_type", kApp, yes},
    {"app.framework_version", kApp, yes},
    {"app.supports_multiple_windows", kApp, yes},
    {"app.listen", kApp, no},
    {"app.unlisten", kApp, no},

    // Links in terminal output: http and https only (web_address.hpp).
    {"browser.open", kBrowser, yes},

    // Text of the desktop's clipboards in every form (clipboard.hpp); reads
    // only in answer to the user's input.
    {"clipboard.read_text", kClipboard, yes},
    {"clipboard.read_primary_text", kClipboard, yes},

    {"event.listen", kEvents, yes},
    {"event.unlisten", kEvents, yes},
    {"event.emit", kEvents, yes},
    {"event.emit_to", kEvents, yes},

    // The message box also asks the yes/no and OK/Cancel questions.
    {"dialog.message", kDialogs, yes},
    {"dialog.open", kDialogs, yes},
    {"dialog.save", kDialogs, yes},

    {"image.from_bytes", kImages, no},
    {"image.from_path", kImages, no},
    {"image.new", kImages, no},
    {"image.rgba", kImages, no},
    {"image.size", kImages, no},

    {"menu.new", kMenus, no},
    {"menu.append", kMenus, no},
    {"menu.prepend", kMenus, no},
    {"menu.insert", kMenus, no},
    {"menu.remove", kMenus, no},
    {"menu.remove_at", kMenus, no},
    {"menu.items", kMenus, no},
    {"menu.get", kMenus, no},
    {"menu.popup", kMenus, no},
    {"menu.create_default", kMenus, no},
    {"menu.set_as_app_menu", kMenus, no},
    {"menu.set_as_window_menu", kMenus, no},
    {"menu.set_as_help_menu", kMenus, no},
    {"menu.set_as_windows_menu", kMenus, no},
    {"menu.text", kMenus, no},
    {"menu.set_text", kMenus, no},
    {"menu.is_enabled", kMenus, no},
    {"menu.set_enabled", kMenus, no},
    {"menu.is_checked", kMenus, no},
    {"menu.set_checked", kMenus, no},
    {"menu.set_accelerator", kMenus, no},
    {"menu.set_icon", kMenus, no},

    {"path.resolve_directory", kPaths, no},
    {"path.resolve", kPaths, no},
    {"path.normalize", kPaths, no},
    {"path.join", kPaths, no},
    {"path.dirname", kPaths, no},
    {"path.extname", kPaths, no},
    {"path.basename", kPaths, no},
    {"path.is_absolute", kPaths, no},

    {"resources.close", kResources, no},

    {"tray.new", kTray, no},
    {"tray.get_by_id", kTray, no},
    {"tray.remove_by_id", kTray, no},
    {"tray.set_icon", kTray, no},
    {"tray.set_menu", kTray, no},
    {"tray.set_tooltip", kTray, no},
    {"tray.set_title", kTray, no},
    {"tray.set_visible", kTray, no},
    {"tray.set_temp_dir_path", kTray, no},
    {"tray.set_icon_as_template", kTray, no},
    {"tray.set_menu_icon_as_template", kTray, no},
    {"tray.set_show_menu_on_left_click", kTray, no},

    {"webview.list", kWebView, no},
    {"webview.position", kWebView, no},
    {"webview.size", kWebView, no},
    {"webview.toggle_devtools", kWebView, no},

    {"window.list", kQueries, no},
    {"window.scale_factor", kQueries, yes},
    {"window.inner_position", kQueries, no},
    {"window.outer_position", kQueries, no},
    {"window.inner_size", kQueries, yes},
    {"window.outer_size", kQueries, no},
    {"window.title", kQueries, yes},
    {"window.theme", kQueries, no},
    {"window.current_monitor", kQueries, no},
    {"window.primary_monitor", kQueries, no},
    {"window.available_monitors", kQueries, no},
    {"window.monitor_from_point", kQueries, no},
    {"window.cursor_position", kQueries, no},
    {"window.is_fullscreen", kQueries, yes},
    {"window.is_minimized", kQueries, yes},
    {"window.is_maximized", kQueries, yes},
    {"window.is_focused", kQueries, yes},
    {"window.is_decorated", kQueries, no},
    {"window.is_resizable", kQueries, no},
    {"window.is_maximizable", kQueries, no},
    {"window.is_minimizable", kQueries, no},
    {"window.is_closable", kQueries, no},
    {"window.is_visible", kQueries, no},
    {"window.is_enabled", kQueries, no},
    {"window.is_always_on_top", kQueries, no},
    {"window.activity_name", kQueries, no},
    {"window.scene_identifier", kQueries, no},

    {"window.close", kActions, yes},
    {"window.minimize", kActions, yes},
    {"window.toggle_maximize", kActions, yes},
    {"window.start_dragging", kActions, yes},
    // The second press of a double click on the drag region.
    {"window.toggle_maximize_from_drag", kActions, yes},
}};

}  // namespace

// A view over the static table itself, valid for the whole run and in the order the rows are
// written.
std::span<const Operation> operation_table() { return kOperations; }

// Linear search with exact, case-sensitive matching of the full name; the first matching row
// decides, so a duplicate row further down would never be seen. For example, "image.new" is found
// with supported false and gives NotSupported, and "window.minimize" gives Run. "window.set_title"
// and "Window.minimize" match no row and give NotAllowed.
Verdict check_operation(std::string_view name) {
  for (const Operation& operation : kOperations) {
    if (operation.name == name) return operation.supported ? Verdict::Run : Verdict::NotSupported;
  }
  return Verdict::NotAllowed;
}

// Wording for Verdict::NotAllowed; the name is inserted as given, without quoting.
std::string not_allowed_text(std::string_view name) {
  return "operation " + std::string(name) + " not allowed: the window's permissions do not include it";
}

// Wording for Verdict::NotSupported, with the name again inserted as given.
std::string not_supported_text(std::string_view name) {
  return "operation " + std::string(name) + " is not supported by this window";
}

}  // namespace vlm::window
