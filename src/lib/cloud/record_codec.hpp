#pragma once

// Reading cloud records from answer bodies and writing them for the front end.
//
// A record is a struct whose static fields() lists its JSON keys in order with
// their members. The member's type says how the key is read:
//   std::string             a JSON string
//   bool                    true or false
//   std::int64_t            an integer (no fraction or exponent) in i64 range
//   std::uint64_t/32/16     an integer (no fraction or exponent) in that range
//   Json                    any value, absent or null read as null
//   another record          an object read as that record
//   std::vector<T>          an array whose every element reads as T
//   std::optional<T>        T, or absent when the key is missing or null
//   ExtraMembers            every key that is not a field (with key "")
// Anything else is required: missing, null or of another type fails the read,
// and so does a field whose key occurs twice. Other keys are skipped.
//
// Written, a record is one object holding every field in order (null for an
// absent value), then its extra members in ascending byte order of their keys;
// JSON values come out with their object keys sorted at every depth.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/cloud/body_json.hpp"
#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"
#include "platform/http/messages.hpp"

namespace zelvo::lib::cloud {

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member) {
  return {key, member};
}

// The members of a cloud object beyond a record's fields, in key byte order
// (std::string compares its bytes as unsigned char).
using ExtraMembers = std::map<std::string, Json>;

template <class R>
concept CloudRecord = requires { R::fields(); };

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class U>
bool read_unsigned(const Json& value, U& out) {
  if (!value.is_number_integer()) return false;  // floats (fraction, exponent, too large) included
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > std::numeric_limits<U>::max()) return false;
    out = static_cast<U>(n);
    return true;
  }
  const auto n = value.get<std::int64_t>();
  if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<U>::max()) return false;
  out = static_cast<U>(n);
  return true;
}

template <CloudRecord R>
bool read_object(const BodyJson& doc, const Json& value, R& out);

template <class T>
bool read_value(const BodyJson& doc, const Json& value, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return false;
    out = value.get<bool>();
    return true;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (!value.is_number_integer()) return false;
    if (value.is_number_unsigned()) {
      const auto n = value.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
      out = static_cast<std::int64_t>(n);
      return true;
    }
    out = value.get<std::int64_t>();
    return true;
  } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint32_t> ||
                       std::is_same_v<T, std::uint16_t>) {
    return read_unsigned(value, out);
  } else if constexpr (std::is_same_v<T, Json>) {
    out = value;
    return true;
  } else if constexpr (is_vector<T>::value) {
    if (!value.is_array()) return false;
    out.clear();
    out.reserve(value.size());
    for (const auto& element : value) {
      typename T::value_type item{};
      if (!read_value(doc, element, item)) return false;
      out.push_back(std::move(item));
    }
    return true;
  } else {
    static_assert(CloudRecord<T>, "no reading rule for this field type");
    return read_object(doc, value, out);
  }
}

template <class R, class T>
bool read_field(const BodyJson& doc, const Json& object, const Field<R, T>& f, R& out) {
  if constexpr (std::is_same_v<T, ExtraMembers>) {
    return true;  // filled once the named fields are known
  } else {
    if (doc.repeated(object, f.key)) return false;
    const auto it = object.find(std::string(f.key));
    const bool missing = it == object.end();
    if constexpr (is_optional<T>::value) {
      if (missing || it->is_null()) {
        out.*f.member = std::nullopt;
        return true;
      }
      typename T::value_type value{};
      if (!read_value(doc, *it, value)) return false;
      out.*f.member = std::move(value);
      return true;
    } else if constexpr (std::is_same_v<T, Json>) {
      out.*f.member = missing ? Json() : *it;
      return true;
    } else {
      return !missing && read_value(doc, *it, out.*f.member);
    }
  }
}

template <CloudRecord R>
bool read_object(const BodyJson& doc, const Json& value, R& out) {
  if (!value.is_object()) return false;
  constexpr auto fields = R::fields();
  const bool named_ok =
      std::apply([&](const auto&... f) { return (read_field(doc, value, f, out) && ...); }, fields);
  if (!named_ok) return false;
  std::apply(
      [&](const auto&... f) {
        std::set<std::string_view> named;
        auto name = [&](const auto& fd) {
          if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(out.*fd.member)>, ExtraMembers>) {
            named.insert(fd.key);
          }
        };
        (name(f), ...);
        auto keep_extras = [&](const auto& fd) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(out.*fd.member)>, ExtraMembers>) {
            auto& extra = out.*fd.member;
            extra.clear();
            for (const auto& [key, member] : value.items()) {
              if (!named.contains(key)) extra.emplace(key, member);
            }
          }
        };
        (keep_extras(f), ...);
      },
      fields);
  return true;
}

template <class T>
Record write_value(const T& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return Record(value);  // the sorted keys become the insertion order
  } else if constexpr (is_optional<T>::value) {
    return value ? write_value(*value) : Record(nullptr);
  } else if constexpr (is_vector<T>::value) {
    Record array = Record::array();
    for (const auto& element : value) array.push_back(write_value(element));
    return array;
  } else if constexpr (CloudRecord<T>) {
    Record object = Record::object();
    std::apply(
        [&](const auto&... f) {
          auto write_field = [&](const auto& fd) {
            const auto& member = value.*fd.member;
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, ExtraMembers>) {
              for (const auto& [key, extra] : member) object[key] = Record(extra);
            } else {
              object[std::string(fd.key)] = write_value(member);
            }
          };
          (write_field(f), ...);
        },
        T::fields());
    return object;
  } else {
    return Record(value);
  }
}

}  // namespace detail

// The record in a response body, or kDecodeError for any fault of shape (the
// text never says which key was at fault).
template <CloudRecord R>
Result<R> read_record(ByteView body) {
  const auto doc = BodyJson::parse(as_text(body));
  R record{};
  if (!doc || !detail::read_object(*doc, doc->root(), record)) {
    return fail(std::string(platform::http::kDecodeError));
  }
  return record;
}

// A record, a list of records or a single field value as the front end gets it.
template <class T>
Record write_record(const T& value) {
  return detail::write_value(value);
}

// A record as a request body: compact, fields in order.
template <CloudRecord R>
std::string record_body(const R& record) {
  return platform::json::dump_record(write_record(record));
}

}  // namespace zelvo::lib::cloud
