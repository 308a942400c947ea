/*
 * Decodes PNG byte buffers into a GList of pixbufs, picks one of them as a logo, and frees the
 * list. The list holds one reference per pixbuf and the picked logo carries its own, so the logo
 * stays valid after the list is freed.
 */
#include "platform/shell/gtk_icons.hpp"

#include <cstdio>

namespace zelvo::platform::shell {

GList* load_icon_pixbufs(const std::vector<std::vector<std::uint8_t>>& pngs) {
  GList* pixbufs = nullptr;
  for (const auto& png : pngs) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error);
    // Closed in every case: an open loader complains when it is released.
    const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf != nullptr) {
      // The loader owns the pixbuf it hands out, so the list takes its own reference before the
      // loader is released below.
      pixbufs = g_list_append(pixbufs, g_object_ref(pixbuf));
    } else {
      std::fprintf(stderr, "[shell] an application icon could not be read: %s\n",
                   error != nullptr ? error->message : "not an image");
    }
    if (error != nullptr) g_error_free(error);
    g_object_unref(loader);
  }
  return pixbufs;
}

GdkPixbuf* about_logo(GList* pixbufs) {
  GdkPixbuf* best = nullptr;
  GdkPixbuf* smallest = nullptr;
  for (GList* it = pixbufs; it != nullptr; it = it->next) {
    auto* pixbuf = GDK_PIXBUF(it->data);
    const int width = gdk_pixbuf_get_width(pixbuf);
    if (smallest == nullptr || width < gdk_pixbuf_get_width(smallest)) smallest = pixbuf;
    // Widths 32, 128 and 256 give 128; with only 256 and 512, best stays null and the smallest,
    // 256, is used.
    if (width <= 128 && (best == nullptr || width > gdk_pixbuf_get_width(best))) best = pixbuf;
  }
  GdkPixbuf* logo = best != nullptr ? best : smallest;
  return logo != nullptr ? GDK_PIXBUF(g_object_ref(logo)) : nullptr;
}

void free_icon_pixbufs(GList* pixbufs) { g_list_free_full(pixbufs, g_object_unref); }

}  // namespace zelvo::platform::shell
