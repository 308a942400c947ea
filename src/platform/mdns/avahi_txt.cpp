/*
 * Copies Avahi's linked list of TXT strings into properties that own their data.
 */
#include "platform/mdns/avahi_txt.hpp"

#include <avahi-common/malloc.h>

namespace zelvo::platform::mdns {

std::vector<TxtProperty> txt_properties(AvahiStringList* txt) {
  std::vector<TxtProperty> properties;
  for (AvahiStringList* item = txt; item != nullptr; item = avahi_string_list_get_next(item)) {
    char* key = nullptr;
    char* value = nullptr;
    size_t size = 0;
    if (avahi_string_list_get_pair(item, &key, &value, &size) < 0) continue;
    TxtProperty property{key ? key : "", std::nullopt};
    if (value) property.value = Bytes(value, value + size);
    // avahi_string_list_get_pair allocates both strings, so each pass frees its own pair once
    // copied; avahi_free accepts the null value of a key without "=".
    avahi_free(key);
    avahi_free(value);
    properties.push_back(std::move(property));
  }
  return properties;
}

}  // namespace zelvo::platform::mdns
