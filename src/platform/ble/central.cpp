/*
 * Gives the four abstract interfaces their out-of-line virtual destructors in one translation
 * unit.
 */
#include "platform/ble/central.hpp"

namespace zelvo::platform::ble {

NotificationStream::~NotificationStream() = default;
Peripheral::~Peripheral() = default;
Adapter::~Adapter() = default;
Central::~Central() = default;

}  // namespace zelvo::platform::ble
