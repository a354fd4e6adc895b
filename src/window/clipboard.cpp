/*
 * Reads the CLIPBOARD or PRIMARY selection's text through GTK's asynchronous request and answers
 * the Reply with it as JSON string text.
 */
#include "window/clipboard.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

#include "common/json_read.hpp"

namespace vlm::window {

void read_selection_text(GtkWidget* widget, Selection selection, Reply reply) {
  const GdkAtom atom = selection == Selection::Primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD;
  gtk_clipboard_request_text(
      gtk_clipboard_get_for_display(gtk_widget_get_display(widget), atom),
      [](GtkClipboard*, const gchar* text, gpointer data) {
        // The heap Reply handed to GTK is owned and freed here; a null text answers "".
        std::unique_ptr<Reply> answer(static_cast<Reply*>(data));
        (*answer)(true, Json(text != nullptr ? text : "").dump(-1, ' ', false, Json::error_handler_t::replace));
      },
      new Reply(std::move(reply)));
}

}  // namespace vlm::window
