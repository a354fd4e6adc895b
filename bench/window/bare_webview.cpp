// The floor for the window's start-up: a bare GTK window with a WebKitGTK web
// view showing a one-line page, nothing of ours. Prints "painted" on stdout at
// the page's first paint (two animation frames after it ran), like the
// program's test build does.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><body><div id=root>hello</div><script>"
    "requestAnimationFrame(() => requestAnimationFrame(() => { document.title = 'painted'; }));"
    "</script></body></html>";

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* title = webkit_web_view_get_title(view);
  if (title != nullptr && std::strcmp(title, "painted") == 0) {
    std::printf("vlm-automation: painted\n");
    std::fflush(stdout);
  }
}

}  // namespace

int main() {
  if (!gtk_init_check(nullptr, nullptr)) return 101;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 700);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "app://bare/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
