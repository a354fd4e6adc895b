// The desktop's clipboards for the page, through GTK, which takes text in
// every form its owner offers it (UTF8_STRING, STRING, TEXT, COMPOUND_TEXT,
// text/plain;charset=utf-8). The web view's own clipboard read takes the
// text/plain forms only, so text that xclip, xterm and most X programs offer
// as UTF8_STRING alone reads as empty there.
//
// Operations (the page's grant, operations.hpp):
//   clipboard.read_text           the CLIPBOARD selection's text
//   clipboard.read_primary_text   the PRIMARY selection's text (what was
//                                 selected last anywhere; a middle click
//                                 pastes it)
// A read answers the text, or "" when nothing owns the selection or it holds
// no text; it answers later, once the owner has sent the text. The window
// lets a read through only in answer to the user's input (user_gesture.hpp).
// Writing needs nothing of ours: the page writes the CLIPBOARD through the
// web view, and the web view makes what the page selects the PRIMARY
// selection (the terminal puts its selection's text in its text area and
// selects it there).
#pragma once

#include "window/app_window.hpp"

typedef struct _GtkWidget GtkWidget;

namespace vlm::window {

enum class Selection { Clipboard, Primary };

// `widget`: any widget of the window (it names the display).
void read_selection_text(GtkWidget* widget, Selection selection, Reply reply);

}  // namespace vlm::window
