/*
 * Collects the command entries into one list: commandTable() builds it on its first call and hands
 * out that same vector afterwards, while allCommands() builds a new one per call.
 */
#include "main/commands.h"

namespace kestrel {

std::vector<Command> allCommands() {
  return {demoCommand(),          startCommand(),    configCommand(),      statusCommand(),
          walletCommand(),        sendCommand(),     consolidateCommand(), txCommand(),
          mineCommand(),          validateCommand(), repairChainCommand(), projectKeyCommand(),
          verifyReleaseCommand(), versionCommand(),  helpCommand()};
}

const std::vector<Command>& commandTable() {
  static const std::vector<Command> table = allCommands();
  return table;
}

}  // namespace kestrel
