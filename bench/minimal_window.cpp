// The yardstick for the window benchmark: the smallest WebKitGTK window that
// shows one static page, at the desktop program's window size, so that its
// first paint and its memory are what the program itself is measured against.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr char kPage[] = R"HTML(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>minimal</title>
<style>body{font-family:sans-serif;margin:32px;color:#1e293b}li{padding:6px 0}</style>
</head><body><h1>最小窗口</h1><p>One static page, nothing else.</p>
<ul><li>第一行</li><li>第二行</li><li>第三行</li><li>第四行</li></ul></body></html>)HTML";

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 1;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "minimal");
  gtk_window_set_default_size(GTK_WINDOW(window), 1360, 860);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
