#pragma once

// Small helpers over GLib's GVariant and GError for the BlueZ central and its
// test double: one owning handle, the conversions org.bluez's properties need,
// and the display text of a failed D-Bus call. Included only by D-Bus code.

#include "platform/common/bytes.hpp"

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelvo::platform::ble::bluez {

// One reference to a GVariant; a floating reference handed in is sunk.
class Variant {
 public:
  Variant() = default;
  // Takes over `v` (a full or floating reference); null stays empty.
  static Variant take(GVariant* v) {
    Variant out;
    if (v) out.v_ = g_variant_take_ref(v);
    return out;
  }
  // Adds a reference of its own to `v`.
  static Variant ref(GVariant* v) {
    Variant out;
    if (v) out.v_ = g_variant_ref_sink(v);
    return out;
  }
  Variant(const Variant& other) : v_(other.v_ ? g_variant_ref(other.v_) : nullptr) {}
  Variant(Variant&& other) noexcept : v_(std::exchange(other.v_, nullptr)) {}
  Variant& operator=(Variant other) noexcept {
    std::swap(v_, other.v_);
    return *this;
  }
  ~Variant() {
    if (v_) g_variant_unref(v_);
  }

  GVariant* get() const { return v_; }
  explicit operator bool() const { return v_ != nullptr; }
  bool operator==(const Variant& other) const {
    if (!v_ || !other.v_) return v_ == other.v_;
    return g_variant_equal(v_, other.v_);
  }

 private:
  GVariant* v_ = nullptr;
};

// Properties of one interface by name.
using PropertyMap = std::map<std::string, Variant>;

// An a{sv} dictionary as a map (values unboxed from their variants).
inline PropertyMap property_map(GVariant* dict) {
  PropertyMap out;
  if (!dict || !g_variant_is_of_type(dict, G_VARIANT_TYPE("a{sv}"))) return out;
  GVariantIter iter;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_iter_init(&iter, dict);
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) out[key] = Variant::take(value);
  return out;
}

inline std::optional<std::string> string_of(const Variant& v) {
  if (!v) return std::nullopt;
  if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v.get(), G_VARIANT_TYPE_OBJECT_PATH)) {
    return std::string(g_variant_get_string(v.get(), nullptr));
  }
  return std::nullopt;
}

inline std::optional<bool> bool_of(const Variant& v) {
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
  return g_variant_get_boolean(v.get()) != FALSE;
}

inline std::optional<std::int16_t> int16_of(const Variant& v) {
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_INT16)) return std::nullopt;
  return g_variant_get_int16(v.get());
}

inline std::optional<std::uint16_t> uint16_of(const Variant& v) {
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_UINT16)) return std::nullopt;
  return g_variant_get_uint16(v.get());
}

inline Bytes bytes_of(GVariant* ay) {
  if (!ay || !g_variant_is_of_type(ay, G_VARIANT_TYPE_BYTESTRING)) return {};
  gsize n = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(ay, &n, 1));
  return Bytes(data, data + n);
}

inline std::vector<std::string> strings_of(const Variant& v) {
  std::vector<std::string> out;
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING_ARRAY)) return out;
  gsize n = 0;
  const char** items = g_variant_get_strv(v.get(), &n);
  for (gsize i = 0; i < n; ++i) out.emplace_back(items[i]);
  g_free(items);
  return out;
}

// A floating "ay".
inline GVariant* bytes_variant(ByteView bytes) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

// A floating "as".
inline GVariant* strings_variant(const std::vector<std::string>& items) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
  for (const auto& s : items) g_variant_builder_add(&builder, "s", s.c_str());
  return g_variant_builder_end(&builder);
}

// The message of a failed call as the service worded it (the D-Bus error name
// stripped); the error's own message for local failures.
inline std::string error_text(GError* error) {
  if (!error) return "unknown D-Bus failure";
  GError* copy = g_error_copy(error);
  g_dbus_error_strip_remote_error(copy);
  std::string text = copy->message ? copy->message : "";
  g_error_free(copy);
  return text;
}

// The D-Bus error name of a failed call ("org.bluez.Error.InProgress"), empty
// for local failures.
inline std::string error_name(GError* error) {
  if (!error || !g_dbus_error_is_remote_error(error)) return {};
  gchar* name = g_dbus_error_get_remote_error(error);
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

}  // namespace zelvo::platform::ble::bluez
