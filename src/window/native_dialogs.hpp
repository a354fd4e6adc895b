// Native dialogs for the page, shown without a nested main loop: each call
// returns at once and answers through its Reply when the user has chosen.
//
// Message box, arguments: "message" (text), "title" (optional text; the
// product name by default), "kind" ("info", "warning" or "error"),
// "buttons" ("ok", "ok_cancel" or "yes_no"), "okLabel"/"cancelLabel"
// (optional button texts). Answer: true for OK / Yes, false otherwise
// (closing the box included).
//
// File dialogs, arguments: "title" ("Open", "Select Folder" or "Save As"
// when not given), "filters" ([{name, extensions}]),
// "directory" (open a directory), "defaultPath" (a file name, or a path whose
// folder is shown first). One file is chosen at a time ("multiple" is not
// offered). Answer: the chosen path, or null when cancelled. A save dialog
// given no folder opens in the folder saved to last in this run, else the
// user's download folder (XDG), else the home directory; it asks before
// replacing a file.
#pragma once

#include "common/json_read.hpp"
#include "window/app_window.hpp"

typedef struct _GtkWindow GtkWindow;

namespace vlm::window {

enum class FileDialog { Open, Save };

void show_message_dialog(GtkWindow* parent, const Json& args, Reply reply);
void show_file_dialog(GtkWindow* parent, FileDialog kind, const Json& args, Reply reply);

}  // namespace vlm::window
