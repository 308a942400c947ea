#pragma once

// The TXT properties of a resolved service, from the list Avahi makes of the
// record's strings. Pulls in an Avahi header: for the Avahi browser (and its
// fuzz target) only.

#include <avahi-common/strlst.h>

#include <vector>

#include "platform/mdns/browser.hpp"

namespace zelvo::platform::mdns {

// One property per string of the list, in the list's order: the text before the
// first "=" as key, the bytes after it as value (none without "="). A string
// Avahi cannot split is skipped.
std::vector<TxtProperty> txt_properties(AvahiStringList* txt);

}  // namespace zelvo::platform::mdns
