#include "lib/cloud/body_json.hpp"

#include <cstddef>
#include <utility>
#include <vector>

namespace zelvo::lib::cloud {

// nlohmann's SAX interface, building the value as its DOM parser does and
// noting repeated keys on the way.
class BodyJsonBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit BodyJsonBuilder(BodyJson& out) : out_(out) {}

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool value) { return place(Json(value)); }
  bool number_integer(number_integer_t value) { return place(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return place(Json(value)); }
  bool number_float(number_float_t value, const string_t&) { return place(Json(value)); }
  bool string(string_t& value) { return place(Json(std::move(value))); }
  bool binary(binary_t&) { return false; }  // not in JSON text

  // Past the depth limit the parse ends, as on a syntax error.
  bool start_object(std::size_t) { return open_.size() < platform::json::kMaxNesting && open(Json::object()); }
  bool start_array(std::size_t) { return open_.size() < platform::json::kMaxNesting && open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& key) {
    auto& object = open_.back()->get_ref<Json::object_t&>();
    if (auto it = object.find(key); it != object.end()) {
      out_.repeats_[&object].insert(key);
      forget_repeats_within(it->second);
      object.erase(it);
    }
    slot_ = &object[std::move(key)];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Where the next value goes: the root, the end of the open array, or the
  // member whose key came last. Pointers stay valid: an array grows only
  // while none of its elements is open, and map nodes never move.
  Json* target(Json value) {
    if (open_.empty()) {
      out_.root_ = std::move(value);
      return &out_.root_;
    }
    Json& container = *open_.back();
    if (container.is_array()) {
      auto& array = container.get_ref<Json::array_t&>();
      array.push_back(std::move(value));
      return &array.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  // The repeats noted for objects inside `dropped`, which is about to be
  // destroyed: a later object may be given the same storage and must not
  // inherit them. Walks with a stack of its own, as deep as the text nests.
  void forget_repeats_within(const Json& dropped) {
    if (out_.repeats_.empty()) return;
    std::vector<const Json*> pending{&dropped};
    while (!pending.empty()) {
      const Json* value = pending.back();
      pending.pop_back();
      if (value->is_object()) out_.repeats_.erase(&value->get_ref<const Json::object_t&>());
      // Iterating a JSON value visits an object's members and an array's elements.
      if (value->is_structured()) {
        for (const Json& inner : *value) pending.push_back(&inner);
      }
    }
  }

  bool place(Json value) {
    target(std::move(value));
    return true;
  }
  bool open(Json container) {
    open_.push_back(target(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  BodyJson& out_;
  std::vector<Json*> open_;
  Json* slot_ = nullptr;
};

std::optional<BodyJson> BodyJson::parse(std::string_view text) {
  BodyJson parsed;
  BodyJsonBuilder builder(parsed);
  if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, /*strict=*/true)) {
    return std::nullopt;
  }
  return parsed;
}

bool BodyJson::repeated(const Json& object, std::string_view key) const {
  if (!object.is_object()) return false;
  const auto it = repeats_.find(&object.get_ref<const Json::object_t&>());
  return it != repeats_.end() && it->second.contains(key);
}

namespace {

// nlohmann says "[json.exception.parse_error.101] parse error at line 1,
// column 2: syntax error while parsing …"; the message reads better as
// "syntax error while parsing … at line 1 column 2". Other messages (the
// depth limit's) stay as they are.
std::string describe(std::string_view what) {
  constexpr std::string_view kAt = "parse error at line ";
  constexpr std::string_view kColumn = ", column ";
  const auto at = what.find(kAt);
  const auto column = at == std::string_view::npos ? at : what.find(kColumn, at);
  const auto colon = column == std::string_view::npos ? column : what.find(": ", column);
  if (colon == std::string_view::npos) return std::string(what);
  const auto line_text = what.substr(at + kAt.size(), column - at - kAt.size());
  const auto column_text = what.substr(column + kColumn.size(), colon - column - kColumn.size());
  std::string text(what.substr(colon + 2));
  text += " at line ";
  text += line_text;
  text += " column ";
  text += column_text;
  return text;
}

}  // namespace

Result<Json> parse_argument_json(std::string_view text) {
  // The page's text is outside input too: one nested past the depth limit
  // would overflow the stack once copied, compared or written out.
  auto parsed = platform::json::parse_outside(text);
  if (!parsed) return fail(describe(parsed.error()));
  return parsed;
}

}  // namespace zelvo::lib::cloud
