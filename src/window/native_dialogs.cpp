/*
 * Shows GTK message and file-chooser dialogs for the page and answers its Reply from their
 * response signal. Each show function reads its options from the JSON args with text_or fallbacks,
 * moves the Reply to the heap and returns at once. The response handler takes ownership back,
 * disposes of the dialog and answers with true or false, or with a path as a JSON string or null.
 * Save dialogs also record the chosen file's folder, where the next save given a bare name opens.
 */
#include "window/native_dialogs.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <string>

namespace vlm::window {
namespace {

std::string text_or(const Json& args, const char* key, std::string fallback) {
  const auto found = args.find(key);
  // A key that is missing or holds a non-string gets the fallback instead.
  return found != args.end() && found->is_string() ? found->get<std::string>() : std::move(fallback);
}

GtkMessageType message_type(const std::string& kind, bool question) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  // Any other kind, "info" included, shows a question icon when there is a choice to make, else an
  // info icon.
  return question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO;
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
  // Every other response, a closed window or Escape included, answers false.
  const bool affirmative = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  (*reply)(true, affirmative ? "true" : "false");
}

void add_filters(GtkFileChooser* chooser, const Json& args) {
  const auto filters = args.find("filters");
  if (filters == args.end() || !filters->is_array()) return;
  for (const Json& entry : *filters) {
    // Entries that are not objects are skipped. A filter whose extensions are all non-strings is
    // still added, with no patterns.
    if (!entry.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_or(entry, "name", "").c_str());
    const auto extensions = entry.find("extensions");
    if (extensions != entry.end() && extensions->is_array()) {
      for (const Json& extension : *extensions) {
        if (!extension.is_string()) continue;
        // Each extension becomes a glob, so "pem" gives "*.pem".
        const std::string pattern = "*." + extension.get<std::string>();
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// The folder of the last file chosen in a save dialog in this run (main
// thread only).
std::string& last_save_folder() {
  // Function-local static: empty until the first save in this run, and shared by all later save
  // dialogs.
  static std::string folder;
  return folder;
}

// A null or empty path counts as no directory.
bool is_directory(const char* path) { return path && *path && g_file_test(path, G_FILE_TEST_IS_DIR); }

// Where a save dialog given a bare name opens: the folder saved to last in
// this run, else the user's download folder, else the home directory.
std::string save_start_folder() {
  if (is_directory(last_save_folder().c_str())) return last_save_folder();
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (is_directory(downloads)) return downloads;
  return g_get_home_dir();
}

struct FileRequest {
  Reply reply;
  bool save;
};

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FileRequest> request(static_cast<FileRequest*>(data));
  // Cancel, closing the dialog, or an accept with no file answers JSON null.
  std::string answer = "null";
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      // A path that is not valid UTF-8 is dumped with U+FFFD in place of its bad bytes instead of
      // throwing.
      answer = Json(std::string(path)).dump(-1, ' ', false, Json::error_handler_t::replace);
      // Only save dialogs update the remembered folder.
      if (request->save) last_save_folder() = std::filesystem::path(path).parent_path().string();
      g_free(path);
    }
  }
  // Drops the reference taken by gtk_file_chooser_native_new, which ends the dialog once it has
  // answered.
  g_object_unref(dialog);
  request->reply(true, answer);
}

}  // namespace

void show_message_dialog(GtkWindow* parent, const Json& args, Reply reply) {
  const std::string buttons = text_or(args, "buttons", "ok");
  // Any buttons value but "ok" counts as a question for the icon, even an unknown one that falls
  // to the single OK button.
  const bool question = buttons != "ok";
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             message_type(text_or(args, "kind", "info"), question),
                                             GTK_BUTTONS_NONE, "%s", text_or(args, "message", "").c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text_or(args, "title", std::string(kProductName)).c_str());
  if (buttons == "yes_no") {
    gtk_dialog_add_button(GTK_DIALOG(dialog), text_or(args, "cancelLabel", "_No").c_str(), GTK_RESPONSE_NO);
    gtk_dialog_add_button(GTK_DIALOG(dialog), text_or(args, "okLabel", "_Yes").c_str(), GTK_RESPONSE_YES);
    // Enter picks Yes.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
  } else if (buttons == "ok_cancel") {
    gtk_dialog_add_button(GTK_DIALOG(dialog), text_or(args, "cancelLabel", "_Cancel").c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), text_or(args, "okLabel", "_OK").c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(dialog), text_or(args, "okLabel", "_OK").c_str(), GTK_RESPONSE_OK);
  }
  // The heap Reply is freed by on_message_response.
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), new Reply(std::move(reply)));
  gtk_widget_show(dialog);
}

void show_file_dialog(GtkWindow* parent, FileDialog kind, const Json& args, Reply reply) {
  const bool save = kind == FileDialog::Save;
  const auto directory_arg = args.find("directory");
  // Folder selection applies only to open dialogs and only when "directory" is the boolean true.
  const bool directory = !save && directory_arg != args.end() && directory_arg->is_boolean() && directory_arg->get<bool>();
  const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  // Untitled, a dialog still says what it is for, as the system's own do.
  const std::string title = text_or(args, "title", save ? "Save As" : directory ? "Select Folder" : "Open");
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), parent, action, save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  add_filters(chooser, args);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);

  const std::filesystem::path default_path = text_or(args, "defaultPath", "");
  // "/home/u/key.pem" opens in /home/u. A bare "key.pem" has no parent, so a save opens in
  // save_start_folder() and an open dialog in GTK's default.
  if (default_path.has_parent_path()) {
    gtk_file_chooser_set_current_folder(chooser, default_path.parent_path().c_str());
  } else if (save) {
    // Else GTK would show the process's current directory.
    gtk_file_chooser_set_current_folder(chooser, save_start_folder().c_str());
  }
  // Only save dialogs prefill the name, "key.pem" in the example above. A path ending in "/" has
  // no filename and prefills nothing.
  if (save && default_path.has_filename()) {
    gtk_file_chooser_set_current_name(chooser, default_path.filename().c_str());
  }
  // Owned and freed by on_file_response.
  auto* request = new FileRequest{std::move(reply), save};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace vlm::window
