// Lights: the addressable LED strip (state, built-in patterns and their speed,
// strip length, single pixels, a solid fill) and the DMX fixtures the live
// controls drive by start address (dimmer, colour, strobe, fade, effects off).

#include "devsim/model/groups.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

namespace zelvo::devsim {

namespace {

// Pattern numbers start at 0, so LED_SET_PATTERN takes 0 to 9 and refuses 10.
constexpr int kPatterns = 10;
constexpr double kSpeedStep = 1.25;
constexpr double kMinSpeed = 0.25;
constexpr double kMaxSpeed = 4.0;

// The colour is added only while the source is "solid"; with a built-in pattern or custom pixels a
// reader must not expect the member.
ModelJson led_state(const ModelLed& led) {
  ModelJson state = {{"state", led.state}, {"pattern", led.pattern}, {"speed", led.speed},
                     {"count", led.count}, {"max", led.max},         {"source", led.source}};
  if (led.source == "solid") state["color"] = led.color;
  return state;
}

// Reads one colour channel. A JSON integer from 0 to 255 passes; 12.0, "12" and 256 all give
// nullopt, which callers turn into "bad colour".
std::optional<int> channel(const ModelJson& value) {
  if (!value.is_number_integer()) return std::nullopt;
  const auto n = value.get<std::int64_t>();
  if (n < 0 || n > 255) return std::nullopt;
  return static_cast<int>(n);
}

// Each branch checks its whole argument before it writes to the strip, so a refused request leaves
// the LED state as it was. nullopt means the name is not an LED command, which is different from a
// refusal.
std::optional<ModelReply> led_commands(ControllerModel::State& s, const std::string& name, const ModelArgs& args,
                                       bool legacy) {
  auto& led = s.led;
  // Called after the change, so the secure road's answer shows the new state; the legacy road gets
  // a bare acknowledgement.
  const auto changed = [&]() { return legacy ? ModelReply::done() : ModelReply::json(led_state(led)); };
  if (name == "GET_LED_STATE") return ModelReply::json(led_state(led));
  if (name == "LED_SET_STATE") {
    const auto state = args.integer_member("state");
    if (!state || *state < 0 || *state > 2) return ModelReply::refuse("bad state");
    led.state = static_cast<int>(*state);
    return changed();
  }
  if (name == "LED_SET_PATTERN") {
    const auto pattern = args.integer_member("pattern");
    if (!pattern || *pattern < 0 || *pattern >= kPatterns) return ModelReply::refuse("bad pattern");
    led.pattern = static_cast<int>(*pattern);
    // Choosing a pattern also switches the strip on and takes it over from a solid fill or custom
    // pixels.
    led.state = 1;
    led.source = "builtin";
    return changed();
  }
  if (name == "LED_SPEED") {
    const auto direction = args.text_member("direction");
    // An absent direction differs from both words, so this test refuses it too and the dereference
    // below always has a value.
    if (direction != "faster" && direction != "slower") return ModelReply::refuse("bad direction");
    const double next = *direction == "faster" ? led.speed * kSpeedStep : led.speed / kSpeedStep;
    // Rounding to hundredths keeps the reported speed short, and the clamp holds it between 0.25
    // and 4. From 1.25, "faster" gives 1.5625, stored as 1.56; from 4, "faster" stays at 4.
    led.speed = std::clamp(std::round(next * 100) / 100, kMinSpeed, kMaxSpeed);
    return changed();
  }
  if (name == "LED_SET_COUNT") {
    const auto count = args.integer_member("count");
    if (!count || *count < 1 || *count > led.max) return ModelReply::refuse("bad count");
    led.count = static_cast<std::uint32_t>(*count);
    // Pixels beyond the new end are forgotten, not hidden: cutting the strip to 10 drops index 10
    // and up, and lengthening it again does not bring them back.
    std::erase_if(led.pixels, [&](const auto& pixel) { return pixel.first >= led.count; });
    return changed();
  }
  if (name == "LED_SET_PIXEL") {
    const auto index = args.integer_member("index");
    if (!index || *index < 0 || *index >= led.count) return ModelReply::refuse("bad index");
    std::array<int, 3> rgb{};
    const char* keys[] = {"r", "g", "b"};
    for (std::size_t i = 0; i < rgb.size(); ++i) {
      // A missing channel counts as a bad one, so a pixel needs r, g and b together; there is no
      // default of 0.
      const auto value = args.json.is_object() && args.json.contains(keys[i]) ? channel(args.json[keys[i]]) : std::nullopt;
      if (!value) return ModelReply::refuse("bad colour");
      rgb[i] = *value;
    }
    led.pixels[static_cast<std::uint32_t>(*index)] = rgb;
    // Setting a pixel switches the strip to On.
    led.state = 1;
    led.source = "custom";
    return changed();
  }
  if (name == "LED_ON") {
    // The source may be left out and then means "solid", the one source this command accepts.
    const auto source = args.text_member("source").value_or("solid");
    if (source != "solid") return ModelReply::refuse("bad source");
    const ModelJson color = args.json.is_object() ? args.json.value("color", ModelJson()) : ModelJson();
    // Three channels are needed; further entries in the array are ignored.
    if (!color.is_array() || color.size() < 3) return ModelReply::refuse("bad colour");
    std::array<int, 3> rgb{};
    for (std::size_t i = 0; i < rgb.size(); ++i) {
      const auto value = channel(color[i]);
      if (!value) return ModelReply::refuse("bad colour");
      rgb[i] = *value;
    }
    // Written only once all three channels have passed. The fill replaces single pixels, so those
    // set earlier are cleared below.
    led.color = rgb;
    led.source = "solid";
    led.state = 1;
    led.pixels.clear();
    return changed();
  }
  return std::nullopt;
}

// "1:128" as its numbers; nullopt when a part is no number.
std::optional<std::vector<double>> numbers(const std::string& text) {
  std::vector<double> out;
  std::istringstream in(text);
  std::string part;
  // An empty text gives an empty list rather than nullopt, so callers must check the size as well.
  while (std::getline(in, part, ':')) {
    std::istringstream number(part);
    double value = 0;
    // The part must be a number to its very end: "12x" stops before the end and fails, as does the
    // empty part in "1::2".
    if (!(number >> value) || !number.eof()) return std::nullopt;
    out.push_back(value);
  }
  return out;
}

// Takes a whole value from 0 to 255; 128.5 is refused rather than rounded.
std::optional<int> byte(double value) {
  if (value < 0 || value > 255 || value != std::floor(value)) return std::nullopt;
  return static_cast<int>(value);
}

// Arguments are colon-separated numbers with the start address first. Fixtures are created by the
// map on first use, so every check comes before the lookup and a refused request adds no fixture.
std::optional<ModelReply> dmx_commands(ControllerModel::State& s, const std::string& name, const ModelArgs& args) {
  if (!name.starts_with("DMX_")) return std::nullopt;
  // Must come before the numbers are read, because "OFF" is not a number and would be refused as a
  // bad strobe. It stops the strobe on every known fixture and leaves dimmer, colour and fade
  // alone.
  if (name == "DMX_FX_OFF" || (name == "DMX_STROBE" && args.text == "OFF")) {
    for (auto& [address, fixture] : s.dmx) fixture.strobe = false;
    return ModelReply::done();
  }
  const auto values = numbers(args.text);
  // True when the text parsed, has at least n numbers and starts with an address from 1 to 512. It
  // has to be tested first in each condition, since the indexing after it relies on that size.
  const auto need = [&](std::size_t n) { return values && values->size() >= n && (*values)[0] >= 1 && (*values)[0] <= 512; };
  if (name == "DMX_DIM") {
    if (!need(2) || !byte((*values)[1])) return ModelReply::refuse("bad DMX_DIM");
    s.dmx[static_cast<std::uint32_t>((*values)[0])].dimmer = *byte((*values)[1]);
    return ModelReply::done();
  }
  if (name == "DMX_COLOR") {
    if (!need(5)) return ModelReply::refuse("bad DMX_COLOR");
    // The four channels follow the address: "1:255:0:0:64" sets fixture 1 to red 255 and white 64.
    std::array<int, 4> rgbw{};
    for (std::size_t i = 0; i < rgbw.size(); ++i) {
      const auto value = byte((*values)[i + 1]);
      if (!value) return ModelReply::refuse("bad DMX_COLOR");
      rgbw[i] = *value;
    }
    s.dmx[static_cast<std::uint32_t>((*values)[0])].rgbw = rgbw;
    return ModelReply::done();
  }
  if (name == "DMX_STROBE") {
    // The duration may be 0, but the rate must be above 0. "5:2:10" strobes fixture 5 with 2
    // seconds and 10 Hz.
    if (!need(3) || (*values)[1] < 0 || (*values)[2] <= 0) return ModelReply::refuse("bad DMX_STROBE");
    auto& fixture = s.dmx[static_cast<std::uint32_t>((*values)[0])];
    fixture.strobe = true;
    fixture.strobe_seconds = (*values)[1];
    fixture.strobe_hz = (*values)[2];
    return ModelReply::done();
  }
  if (name == "DMX_FADE") {
    if (!need(2) || (*values)[1] < 0 || (*values)[1] > 65535) return ModelReply::refuse("bad DMX_FADE");
    s.dmx[static_cast<std::uint32_t>((*values)[0])].fade = static_cast<int>((*values)[1]);
    return ModelReply::done();
  }
  return std::nullopt;
}

}  // namespace

std::optional<ModelReply> light_commands(ControllerModel::State& s, const ModelRequest& request,
                                         const ModelArgs& args) {
  // A refusal is a reply too and ends the search here; only nullopt passes the request on to the
  // DMX commands.
  if (auto reply = led_commands(s, request.name, args, request.road == Road::legacy)) return reply;
  return dmx_commands(s, request.name, args);
}

}  // namespace zelvo::devsim
