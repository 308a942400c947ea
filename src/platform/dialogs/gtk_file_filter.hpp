#pragma once

// How GtkDialogs turns a FileFilter into a GTK filter. Internal to the module
// (it exposes GTK); apart from gtk_dialogs.cpp so its matching can be tested
// without a display.

#include "platform/dialogs/dialogs.hpp"

#include <gtk/gtk.h>

#include <string>
#include <string_view>

namespace zelvo::platform::dialogs::detail {

// "mp3" → "*.[mM][pP]3": GTK 3 matches patterns case-sensitively, and files
// named "SONG.MP3" are common.
std::string extension_pattern(std::string_view extension);

// A new filter (floating reference, as gtk_file_filter_new gives it) named
// `filter.name` that shows the files with one of its extensions.
GtkFileFilter* new_gtk_file_filter(const FileFilter& filter);

}  // namespace zelvo::platform::dialogs::detail
