// The yardstick of the window's memory: a bare GTK window with one
// WebKitWebView and nothing else (no bridge, no scheme, no tray, no
// services), showing a page from a folder or an address.
//
//   qz_bench_bare_webview DIR    shows DIR/index.html at 1280 x 800 until killed
//   qz_bench_bare_webview URL    shows URL (anything with "://") the same way
//   qz_bench_bare_webview DIR|URL THEN_URL AFTER_MS
//                                then goes on to THEN_URL AFTER_MS ms after
//                                the first page finished loading, as the
//                                start page hands the window to the Hub
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string target = argv[1];
  static std::string then_url = argc == 4 ? argv[2] : "";
  static const int after_ms = argc == 4 ? std::atoi(argv[3]) : 0;
  const bool is_url = target.find("://") != std::string::npos;
  int gtk_argc = 0;
  char** gtk_argv = nullptr;
  if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  if (!then_url.empty()) {
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                       if (event != WEBKIT_LOAD_FINISHED || then_url.empty()) return;
                       g_timeout_add(
                           after_ms,
                           +[](gpointer shown) -> gboolean {
                             const std::string url = then_url;
                             then_url.clear();
                             webkit_web_view_load_uri(WEBKIT_WEB_VIEW(shown), url.c_str());
                             return G_SOURCE_REMOVE;
                           },
                           v);
                     }),
                     nullptr);
  }
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (is_url) {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), target.c_str());
  } else {
    const std::string page = std::filesystem::absolute(std::filesystem::path(target) / "index.html").string();
    gchar* uri = g_filename_to_uri(page.c_str(), nullptr, nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
  }
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
