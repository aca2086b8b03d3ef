/*
 * Turns a table flag's text into its manual wording and into a FlagSet definition, where the type
 * of the bound options member picks the defineFlag overload and so how the default is read.
 */
#include "main/command.h"

namespace kestrel {

std::string manualText(const FlagHelp& flag) {
  std::string text(flag.meaning);
  if (flag.def.empty() || flag.manualDefault == ManualDefault::kHidden) return text;
  const std::string def(flag.def);
  // With meaning "data directory", def "Data" and kQuoted this gives: data directory (default
  // "Data"). kPlain leaves the quotes out.
  return text + " (default " + (flag.manualDefault == ManualDefault::kQuoted ? "\"" + def + "\"" : def) + ")";
}

// A default that does not read is a mistake in the table: the kind's zero value instead.
void defineFlag(FlagSet& set, std::string* target, const FlagHelp& f) {
  set.stringVar(target, std::string(f.name), std::string(f.def), std::string(f.usage));
}

void defineFlag(FlagSet& set, int64_t* target, const FlagHelp& f) {
  // An empty default means none was stated, so it becomes 0 without going through parseFlagInt.
  Result<int64_t> def = f.def.empty() ? Result<int64_t>(int64_t{0}) : parseFlagInt(f.def);
  set.intVar(target, std::string(f.name), def.ok() ? def.value : 0, std::string(f.usage));
}

void defineFlag(FlagSet& set, bool* target, const FlagHelp& f) {
  Result<bool> def = f.def.empty() ? Result<bool>(false) : parseFlagBool(f.def);
  set.boolVar(target, std::string(f.name), def.ok() && def.value, std::string(f.usage));
}

void defineFlag(FlagSet& set, std::chrono::nanoseconds* target, const FlagHelp& f) {
  Result<std::chrono::nanoseconds> def =
      f.def.empty() ? Result<std::chrono::nanoseconds>(std::chrono::nanoseconds(0)) : parseFlagDuration(f.def);
  set.durationVar(target, std::string(f.name), def.ok() ? def.value : std::chrono::nanoseconds(0),
                  std::string(f.usage));
}

}  // namespace kestrel
