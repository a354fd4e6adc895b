// The floor for the window's start-up: a bare GTK window with a WebKitGTK web
// view showing a one-line page, nothing of ours. Prints "painted" on stdout at
// the page's first paint (two animation frames after it ran), like the
// program's test build does. Hardware acceleration follows the program's
// rule (off when GL draws in software), or --hardware-acceleration=on|off.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

#include "window/gl_renderer.hpp"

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

int main(int argc, char** argv) {
  if (!gtk_init_check(nullptr, nullptr)) return 101;
  bool accelerate = !vlm::window::gl_renders_in_software();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hardware-acceleration=on") == 0) accelerate = true;
    if (std::strcmp(argv[i], "--hardware-acceleration=off") == 0) accelerate = false;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 700);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  std::printf("vlm-automation: hardware acceleration %s\n", accelerate ? "on" : "off");
  std::fflush(stdout);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(
      settings, accelerate ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = webkit_web_view_new_with_settings(settings);
  g_object_unref(settings);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "app://bare/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
