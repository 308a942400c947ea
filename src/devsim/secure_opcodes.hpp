#pragma once

// The command names of the secure protocol's opcodes, as the controller's
// firmware knows them. Written out here rather than taken from the
// application's table, so that a mistake in either shows up as a refused
// request.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelvo::devsim {

std::optional<std::string_view> secure_command_name(std::uint8_t opcode);

}  // namespace zelvo::devsim
