/*
 * Decodes each built-in PNG with its own pixbuf loader and gives GTK the decoded images as the
 * default window icon list; a size whose loader cannot be made, written or closed is left out.
 */
#include "app/window_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include "app/gobject_ptr.h"

namespace korvale::app {

void set_default_window_icon() {
  GList* list = nullptr;
  for (const WindowIconImage& image : window_icon_images()) {
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) continue;
    const bool written =
        gdk_pixbuf_loader_write(loader.get(), image.png.data(), image.png.size(), nullptr) != FALSE;
    const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr) != FALSE;
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    // The list holds its own reference, so the pixbuf outlives the loader that is freed at the end
    // of this iteration.
    if (pixbuf != nullptr) list = g_list_append(list, g_object_ref(pixbuf));
  }
  if (list == nullptr) return;
  gtk_window_set_default_icon_list(list);
  g_list_free_full(list, g_object_unref);
}

}  // namespace korvale::app
