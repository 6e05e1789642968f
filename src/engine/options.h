// The engine's command line options, parsed with the conventions of the standard flag parser
// the UI was written against: one or two leading dashes, "-name value" or "-name=value",
// parsing stops at the first argument that is not an option (or after "--").
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace maro::engine {

struct OptionSpec {
  std::string name;
  std::string help;
  std::string default_value;
};

// The five options with their help texts and defaults, in the order they are registered.
const std::vector<OptionSpec>& EngineOptions();

struct OptionValues {
  std::string proxy_server;
  std::string proxy_type;
  std::string tun_name;
  std::string loglevel;
  std::string logpath;
};

enum class ParseOutcome {
  Ok,     // values filled in; remaining holds the arguments after the options
  Help,   // -h or -help: print the usage and end with status 0
  Error,  // message holds the error line: print it and the usage, end with status 2
};

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::Ok;
  OptionValues values;
  std::vector<std::string> remaining;
  std::string message;
};

// args is the argument vector without the program name. The values start at their defaults
// (what InitArgs does) and are overwritten by the options found.
ParseResult ParseOptions(std::span<const std::string> args);

// "Usage of <program>:" followed by each option (sorted by name) with its help text and default.
std::string UsageText(std::string_view program);

}  // namespace maro::engine
