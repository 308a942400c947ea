#pragma once

// For tests under with_keyring.sh: locks the keyring's default collection over
// D-Bus, as the desktop does when the screen locks or the session idles. The
// daemon locks without a prompt; unlocking again would need one, so a test
// binary that calls this keeps the collection locked to its end.

#include <gio/gio.h>

#include <string>

#include "platform/common/result.hpp"

namespace zelvo::testing {

inline Status lock_default_collection() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  auto failed = [&](const char* what) {
    std::string text = std::string(what) + ": " + (error != nullptr ? error->message : "no answer");
    g_clear_error(&error);
    if (bus != nullptr) g_object_unref(bus);
    return fail(std::move(text));
  };
  if (bus == nullptr) return failed("session bus");
  auto call = [&](const char* method, GVariant* args, const char* reply) {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                       "org.freedesktop.Secret.Service", method, args, G_VARIANT_TYPE(reply),
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  };
  GVariant* alias = call("ReadAlias", g_variant_new("(s)", "default"), "(o)");
  if (alias == nullptr) return failed("ReadAlias");
  const char* path = nullptr;
  g_variant_get(alias, "(&o)", &path);
  const std::string collection = path;
  g_variant_unref(alias);

  GVariantBuilder objects;
  g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
  g_variant_builder_add(&objects, "o", collection.c_str());
  GVariant* locked = call("Lock", g_variant_new("(ao)", &objects), "(aoo)");
  if (locked == nullptr) return failed("Lock");
  GVariantIter* done = nullptr;
  const char* prompt = nullptr;
  g_variant_get(locked, "(ao&o)", &done, &prompt);
  bool found = false;
  const char* each = nullptr;
  while (g_variant_iter_next(done, "&o", &each)) found = found || collection == each;
  g_variant_iter_free(done);
  g_variant_unref(locked);
  g_object_unref(bus);
  if (!found) return fail("the keyring asked for a prompt to lock " + collection);
  return {};
}

}  // namespace zelvo::testing
