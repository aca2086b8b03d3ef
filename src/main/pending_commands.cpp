// Stand-ins for command handlers that this build does not have yet. Each implementation
// removes its own function from this file.

#include "main/commands.h"

namespace kestrel {

Error cmdSend(const SendOptions&) { return Error("command \"send\" is not yet available in this build"); }

Error cmdStatus(const std::string&) { return Error("command \"status\" is not yet available in this build"); }

}  // namespace kestrel
