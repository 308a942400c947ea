// The one text every command without a body answers.

#include "lib/command_bodies.hpp"

namespace zelvo::lib::commands {

std::string not_available(std::string_view command) { return std::string(command) + " is not available in this build"; }

}  // namespace zelvo::lib::commands
