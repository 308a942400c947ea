/*
 * Turns JSON values into typed command arguments and words the text for each refusal.
 * CommandArgs::find looks a key up, the header's templates pass what it finds to a read_value
 * specialisation, and a reader's bare message is then wrapped by invalid_args with the key and
 * command. Readers separate a wrong kind of value (invalid type) from a right kind out of range
 * (invalid value). Nested readers put the field and element in front of the message as it travels
 * outwards, and the first failure ends the read.
 */
#include "lib/command_args.hpp"

#include <cmath>
#include <initializer_list>
#include <limits>

namespace zelvo::lib {
namespace {

// The parts are views, so temporaries such as a describe() result are valid only until the calling
// expression ends; the text is copied out before that.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (auto part : parts) text += part;
  return text;
}

// How a value that was refused is named in a reader message. Arrays and objects
// are not printed: they can be long, and what was expected says enough.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean true" : "boolean false";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
      return "integer " + value.dump();
    case Json::value_t::number_float: {
      double d = value.get<double>();
      // NaN and infinities are named by hand because dump() writes them as null, which would hide
      // what was refused.
      if (std::isnan(d)) return "number NaN";
      if (std::isinf(d)) return d > 0 ? "number inf" : "number -inf";
      return "number " + value.dump();
    }
    case Json::value_t::string:
      // dump() keeps the quotes and escapes, so the string "5" reads differently from the integer
      // 5 in a message.
      return "string " + value.dump();
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::binary:
      return "binary data";
    case Json::value_t::discarded:
      break;
  }
  return "invalid value";
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return join({"invalid type: ", describe(value), ", expected ", expected});
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return join({"invalid value: ", describe(value), ", expected ", expected});
}

template <class T>
Result<T> read_unsigned(const Json& value, std::string_view expected) {
  // For a u16, 3.0 stops here with "invalid type: number 3.0, expected u16", while 70000 passes
  // and fails the range check below as "invalid value: integer 70000, expected u16".
  if (!value.is_number_integer()) return fail(invalid_type(value, expected));
  // Parsed text keeps non-negative integers unsigned, but values built in code
  // (and "-0") are signed.
  if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0) return fail(invalid_value(value, expected));
  // Negative values must be gone by now: -1 converted to uint64_t would become the largest value,
  // and a u64 would accept it.
  auto n = value.get<std::uint64_t>();
  if (n > std::numeric_limits<T>::max()) return fail(invalid_value(value, expected));
  return static_cast<T>(n);
}

constexpr std::string_view kPeerExpected = "struct StatusPeerArg";
// The order matters twice: it is the element order of the array form, and the order in which
// read_peer fills StatusPeerArg.
constexpr std::string_view kPeerFields[] = {"deviceId", "ip", "keyB64"};

Result<std::string> read_peer_field(const Json& value, std::string_view field) {
  auto text = read_value<std::string>(value);
  if (!text) return fail(join({"field `", field, "`: ", text.error()}));
  return text;
}

Result<StatusPeerArg> read_peer(const Json& value) {
  std::string fields[3];
  if (value.is_object()) {
    for (std::size_t i = 0; i < 3; ++i) {
      auto it = value.find(kPeerFields[i]);
      // Only an absent member counts as missing; one holding null goes on to read_peer_field and
      // is refused as an invalid type.
      if (it == value.end()) return fail(join({"missing field `", kPeerFields[i], "`"}));
      auto text = read_peer_field(*it, kPeerFields[i]);
      if (!text) return fail(std::move(text.error()));
      fields[i] = std::move(*text);
    }
  } else if (value.is_array()) {
    // The exact length is checked first, so the indexing below stays in bounds and a surplus
    // element is refused, whereas surplus object members are ignored.
    if (value.size() != 3) {
      return fail(
          join({"invalid length ", std::to_string(value.size()), ", expected ", kPeerExpected, " with 3 elements"}));
    }
    for (std::size_t i = 0; i < 3; ++i) {
      auto text = read_peer_field(value[i], kPeerFields[i]);
      if (!text) return fail(std::move(text.error()));
      fields[i] = std::move(*text);
    }
  } else {
    return fail(invalid_type(value, kPeerExpected));
  }
  return StatusPeerArg{std::move(fields[0]), std::move(fields[1]), std::move(fields[2])};
}

}  // namespace

std::string command_not_found(std::string_view name) { return join({"Command ", name, " not found"}); }

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return join({"invalid args `", key, "` for command `", command, "`: ", reason});
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return join({"command ", command, " missing required key ", key});
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
  return join({"command ", command, " expected a value for key ", key, " but the IPC call used a bytes payload"});
}

std::string state_not_managed(std::string_view key, std::string_view command) {
  return join({"state not managed for field `", key, "` on command `", command,
               "`. You must call `.manage()` before using this command"});
}

template <>
Result<std::string> read_value<std::string>(const Json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

template <>
Result<std::uint16_t> read_value<std::uint16_t>(const Json& value) {
  return read_unsigned<std::uint16_t>(value, "u16");
}

template <>
Result<std::uint32_t> read_value<std::uint32_t>(const Json& value) {
  return read_unsigned<std::uint32_t>(value, "u32");
}

template <>
Result<std::uint64_t> read_value<std::uint64_t>(const Json& value) {
  return read_unsigned<std::uint64_t>(value, "u64");
}

template <>
Result<float> read_value<float>(const Json& value) {
  // Integers count as numbers here, so 3 is read as 3.0f.
  if (!value.is_number()) return fail(invalid_type(value, "f32"));
  double d = value.get<double>();
  // The range is tested as a double, before narrowing: 1e39 is finite as a double but does not fit
  // a float, and converting it would be undefined behaviour.
  if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max()) {
    return fail(invalid_value(value, "f32"));
  }
  return static_cast<float>(d);
}

template <>
Result<bool> read_value<bool>(const Json& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

template <>
Result<Json> read_value<Json>(const Json& value) {
  // Null is accepted too, so a required Json argument may be null, while an optional one turns
  // null into no value before this reader is reached.
  return value;
}

template <>
Result<std::vector<StatusPeerArg>> read_value<std::vector<StatusPeerArg>>(const Json& value) {
  if (!value.is_array()) return fail(invalid_type(value, "an array of StatusPeerArg"));
  std::vector<StatusPeerArg> peers;
  peers.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto peer = read_peer(value[i]);
    // A number as the second peer's ip gives "element 1: field `ip`: invalid type: integer 5,
    // expected a string"; indexes count from 0, and no partial list is returned.
    if (!peer) return fail(join({"element ", std::to_string(i), ": ", peer.error()}));
    peers.push_back(std::move(*peer));
  }
  return peers;
}

Result<const Json*> CommandArgs::find(std::string_view key) const {
  if (!args_) return fail(invalid_args(key, command_, bytes_payload_reason(command_, key)));
  // A null pointer is a successful result, not a failure: required() turns it into the missing-key
  // text and optional() into no value.
  if (!args_->is_object()) return nullptr;
  auto it = args_->find(key);
  if (it == args_->end()) return nullptr;
  // The pointer refers into the caller's JSON and is valid only while that object lives unchanged.
  return &*it;
}

}  // namespace zelvo::lib
