/*
 * Builds GTK file filters that match extensions in either case, with one pattern from
 * extension_pattern for each extension of the filter.
 */
#include "platform/dialogs/gtk_file_filter.hpp"

namespace zelvo::platform::dialogs::detail {

std::string extension_pattern(std::string_view extension) {
  // "*" is every file, also one whose name has no dot.
  if (extension == "*") return "*";
  std::string pattern = "*.";
  for (char c : extension) {
    const bool lower = c >= 'a' && c <= 'z';
    const bool upper = c >= 'A' && c <= 'Z';
    // Only ASCII letters become a two-character class; digits and other bytes are copied as they
    // are, so "7z" gives "*.7[zZ]".
    if (lower || upper) {
      const char other = lower ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c - 'A' + 'a');
      pattern += '[';
      pattern += c;
      pattern += other;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

GtkFileFilter* new_gtk_file_filter(const FileFilter& filter) {
  GtkFileFilter* gtk_filter = gtk_file_filter_new();
  gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
  // A filter without extensions gets no pattern and so matches no file; showing every file takes
  // the extension "*".
  for (const auto& extension : filter.extensions) {
    gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
  }
  return gtk_filter;
}

}  // namespace zelvo::platform::dialogs::detail
