// Audio: playing a file from the SD card or flash, stopping it, and the
// volume, bass, treble and amplifier settings.

#include "devsim/model/groups.hpp"

#include <algorithm>
#include <set>

namespace zelvo::devsim {

namespace {

// The setting a SET_ command carries: {"volume": n} (the secure road) or "n" (the legacy one).
std::optional<int> level_of(const ModelArgs& args, const char* key, int low, int high) {
  // A JSON object is read by key alone, while anything else goes through number(), which skips a
  // leading word: "BASS_-5" gives -5.
  auto n = args.json.is_object() ? args.integer_member(key) : args.number();
  // The range is checked on the 64-bit value, so the narrowing below cannot lose digits.
  if (!n || *n < low || *n > high) return std::nullopt;
  return static_cast<int>(*n);
}

// The file and storage members appear only while something is playing.
ModelJson audio_state(const ControllerModel::State& s) {
  ModelJson state = {{"volume", s.volume}, {"bass", s.bass}, {"treble", s.treble}, {"playing", s.playing.has_value()}};
  if (s.playing) {
    state["file"] = *s.playing;
    state["storage"] = s.playing_storage;
  }
  return state;
}

}  // namespace

std::optional<ModelReply> audio_commands(ControllerModel::State& s, const ModelRequest& request,
                                         const ModelArgs& args) {
  const std::string& name = request.name;
  const bool legacy = request.road == Road::legacy;
  if (name == "GET_AUDIO_STATE") return ModelReply::json(audio_state(s));
  if (name == "GET_VOLUME") return ModelReply::json({{"volume", s.volume}});
  if (name == "SET_VOLUME" || name == "SET_BASS" || name == "SET_TREBLE") {
    const bool volume = name == "SET_VOLUME";
    const char* key = volume ? "volume" : name == "SET_BASS" ? "bass" : "treble";
    // Volume runs 0 to 100, bass and treble -15 to 15. A level outside is refused, not clamped,
    // and the old setting stays.
    auto level = volume ? level_of(args, key, 0, 100) : level_of(args, key, -15, 15);
    if (!level) return ModelReply::refuse(std::string("bad ") + key);
    (volume ? s.volume : name == "SET_BASS" ? s.bass : s.treble) = *level;
    return legacy ? ModelReply::done() : ModelReply::json({{key, *level}});
  }
  if (name == "AMP_MODE") {
    auto mode = args.text_member("mode");
    // Bare text counts as the mode only when the argument is not an object, so {"volume": 3} is
    // refused for its missing mode.
    if (!mode && !args.json.is_object()) mode = args.text;
    // BTL drives both channels; PBTL bridges them into one, left or right.
    static const std::set<std::string> modes = {"stereo", "mono", "bridge", "BTL", "PBTL_LEFT", "PBTL_RIGHT"};
    // The match is exact, case included: "btl" is refused.
    if (!mode || !modes.contains(*mode)) return ModelReply::refuse("bad mode");
    s.amp_mode = *mode;
    return legacy ? ModelReply::done() : ModelReply::json({{"mode", *mode}});
  }
  if (name == "PLAY_AUDIO") {
    auto path = args.path({"path", "file"});
    // A bare path cannot name a storage, so it is looked up on the SD card.
    const std::string storage = args.text_member("storage").value_or("SD");
    if (!path) return ModelReply::refuse("no file specified");
    const auto where = storage_of(storage);
    if (!where) return ModelReply::refuse("unknown storage: " + storage);
    const bool present = *where == ModelStorage::sd ? s.sd_files.contains(*path) : s.files.contains(*path);
    if (!present) return ModelReply::refuse("file not found: " + *path);
    s.playing = *path;
    // Keeps the caller's own word, so a sound started from "external" is reported as "external",
    // not "SD".
    s.playing_storage = storage;
    return legacy ? ModelReply::done() : ModelReply::json({{"status", "playing"}, {"file", *path}});
  }
  if (name == "STOP_AUDIO") {
    // Stopping succeeds even when nothing plays. The storage word may stay behind, since
    // audio_state reads it only while a file is set.
    s.playing.reset();
    return legacy ? ModelReply::done() : ModelReply::json({{"status", "stopped"}});
  }
  // An empty result passes the command on to the next group.
  return std::nullopt;
}

}  // namespace zelvo::devsim
