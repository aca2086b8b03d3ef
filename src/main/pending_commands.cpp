// Stand-ins for command handlers that this build does not have yet. Each implementation
// removes its own function from this file.

#include "main/commands.h"

namespace kestrel {

}  // namespace kestrel
