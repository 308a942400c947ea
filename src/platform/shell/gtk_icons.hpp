#pragma once

// The application's icon, from the PNG files of the application context to the
// pixbufs GTK shows in window frames, task switchers and the About dialog.

#include <gtk/gtk.h>

#include <cstdint>
#include <vector>

namespace zelvo::platform::shell {

// One pixbuf per PNG that decodes (the others are reported on stderr and left
// out), in the given order. The caller owns the list and its references.
GList* load_icon_pixbufs(const std::vector<std::vector<std::uint8_t>>& pngs);

// The one the About dialog shows: the largest no wider than 128 px, else the
// smallest; a new reference, or null for an empty list.
GdkPixbuf* about_logo(GList* pixbufs);

void free_icon_pixbufs(GList* pixbufs);

}  // namespace zelvo::platform::shell
