// The yardstick of the window's memory: a bare GTK window with one
// WebKitWebView and nothing else (no bridge, no scheme, no tray, no
// services), showing a page from a folder or an address.
//
//   qz_bench_bare_webview DIR    shows DIR/index.html at 1280 x 800 until killed
//   qz_bench_bare_webview URL    shows URL (anything with "://") the same way
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string target = argv[1];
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
