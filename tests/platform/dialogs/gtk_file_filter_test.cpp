/*
 * Checks which file names a GTK filter built from a list of extensions lets through. A table gives
 * the extensions, a display name and the expected verdict; the loop builds a fresh filter for each
 * row, asks GTK about the name and releases the filter again.
 */
#include "platform/dialogs/gtk_file_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvo::platform::dialogs::detail {
namespace {

// Whether GTK shows a file of that name under the filter. Pattern rules look at
// the display name only, so no file or display is needed.
bool shows(GtkFileFilter* filter, const char* name) {
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  return gtk_file_filter_filter(filter, &info);
}

struct Case {
  std::vector<std::string> extensions;
  const char* name;
  bool shown;
};

TEST(GtkFileFilter, MatchesExtensionsWhateverTheirCase) {
  // An extension counts only after a dot at the very end: "songmp3" and a bare "mp3" fail, and
  // "song.mp3.part" ends in another one. An empty list shows nothing.
  const std::vector<Case> cases = {
      {{"mp3"}, "song.mp3", true},
      {{"mp3"}, "SONG.MP3", true},
      {{"mp3"}, "Song.Mp3", true},
      {{"MP3"}, "song.mp3", true},
      {{"mp3"}, "song.mp4", false},
      {{"mp3"}, "song.mp3.part", false},
      {{"mp3"}, "mp3", false},
      {{"mp3"}, "songmp3", false},
      {{"mp3", "wav"}, "take.WAV", true},
      {{"mp3", "wav"}, "take.ogg", false},
      {{"zvs"}, "gala.show.zvs", true},
      {{"tar.gz"}, "fw.TAR.GZ", true},
      {{"*"}, "anything.bin", true},
      {{"*"}, "README", true},
      {{}, "song.mp3", false},
  };
  for (const auto& c : cases) {
    GtkFileFilter* filter = new_gtk_file_filter({.name = "Files", .extensions = c.extensions});
    // A new filter carries a floating reference. Sinking it makes the test the owner, so the unref
    // below releases it.
    g_object_ref_sink(filter);
    EXPECT_EQ(shows(filter, c.name), c.shown)
        << c.name << " against "
        << (c.extensions.empty() ? "no pattern" : extension_pattern(c.extensions[0]));
    g_object_unref(filter);
  }
}

}  // namespace
}  // namespace zelvo::platform::dialogs::detail
