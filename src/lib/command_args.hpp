#pragma once

// Taking a command's arguments out of the page's call: each argument by key and
// type, with the failure texts the page sees. The reader messages (what follows
// "invalid args `{key}` for command `{cmd}`: ") are worded here and nowhere else.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/result.hpp"
#include "platform/shell/shell.hpp"

namespace zelvo::lib {

using Json = platform::shell::Json;

// "Command {name} not found": the shell's answer to a name the dispatcher does not handle.
std::string command_not_found(std::string_view name);

// "invalid args `{key}` for command `{cmd}`: {reason}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// "command {cmd} missing required key {key}"
std::string missing_key_reason(std::string_view command, std::string_view key);

// "command {cmd} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload_reason(std::string_view command, std::string_view key);

// "state not managed for field `{key}` on command `{cmd}`. You must call `.manage()` before using this command"
std::string state_not_managed(std::string_view key, std::string_view command);

// One element of `lan_status_listen`'s `peers`.
struct StatusPeerArg {
  std::string device_id;
  std::string ip;
  std::string key_b64;

  bool operator==(const StatusPeerArg&) const = default;
};

// Reads one JSON value as an argument of type T. The supported types are exactly
// the specialisations below:
//   std::string            a JSON string only
//   uint16/32/64_t         a JSON integer from 0 to the type's maximum; a number
//                          written with a fraction or exponent (3.0, 1e3) is refused
//                          even when its value is whole, as the page's JSON.stringify
//                          never writes an integer that way
//   float                  any JSON number within the finite float range
//   bool                   true or false only (not 0/1, not "true")
//   Json                   any value, unchanged
//   vector<StatusPeerArg>  an array whose elements are objects with the string
//                          members deviceId, ip and keyB64 (other members ignored),
//                          or arrays of exactly those three strings in that order
// The failure text is the reader message alone, without the "invalid args" prefix.
template <class T>
Result<T> read_value(const Json& value);

template <>
Result<std::string> read_value<std::string>(const Json& value);
template <>
Result<std::uint16_t> read_value<std::uint16_t>(const Json& value);
template <>
Result<std::uint32_t> read_value<std::uint32_t>(const Json& value);
template <>
Result<std::uint64_t> read_value<std::uint64_t>(const Json& value);
template <>
Result<float> read_value<float>(const Json& value);
template <>
Result<bool> read_value<bool>(const Json& value);
template <>
Result<Json> read_value<Json>(const Json& value);
template <>
Result<std::vector<StatusPeerArg>> read_value<std::vector<StatusPeerArg>>(const Json& value);

// The argument object of one call of command `command`, read key by key. `args`
// is empty for a bytes payload (then every key fails with the bytes-payload text);
// a value that is not a JSON object has no keys. Refers to both arguments: they
// must outlive it.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const std::optional<Json>& args) : command_(command), args_(args) {}

  // A required key: absent → the missing-key text; present (null included) and not
  // readable as T → the reader's message.
  template <class T>
  Result<T> required(std::string_view key) const {
    auto found = find(key);
    if (!found) return fail(std::move(found.error()));
    if (*found == nullptr) return fail(invalid_args(key, command_, missing_key_reason(command_, key)));
    return read(key, read_value<T>(**found));
  }

  // An optional key: absent or null → no value.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    auto found = find(key);
    if (!found) return fail(std::move(found.error()));
    if (*found == nullptr || (*found)->is_null()) return std::optional<T>{};
    auto value = read(key, read_value<T>(**found));
    if (!value) return fail(std::move(value.error()));
    return std::optional<T>(std::move(*value));
  }

  std::string_view command() const { return command_; }

 private:
  // The value under `key`, nullptr when absent; fails only for a bytes payload.
  Result<const Json*> find(std::string_view key) const;

  template <class T>
  Result<T> read(std::string_view key, Result<T> value) const {
    if (!value) return fail(invalid_args(key, command_, value.error()));
    return value;
  }

  std::string_view command_;
  const std::optional<Json>& args_;
};

}  // namespace zelvo::lib
