/*
 * Holds the five engine options and turns an argument vector into their values. ParseOptions
 * starts from Defaults, which walks the option table and writes each default through Slot. Slot is
 * the one map from an option name to its OptionValues field, so a name must appear in both places
 * for either to work. Parsing ends with Ok, Help or Error, and UsageText prints the same table
 * sorted by name.
 */
#include "engine/options.h"

#include <algorithm>

namespace maro::engine {

// Built once on first call as a function-local static, so every caller shares one table for the
// process's life.
const std::vector<OptionSpec>& EngineOptions() {
  static const std::vector<OptionSpec> options = {
      {"proxy_server", "proxy server address, eg: 127.0.0.1:1080", "127.0.0.1:1080"},
      {"proxy_type", "proxy type, eg: PROXY,SOCKS5", "PROXY"},
      {"tun_name", "tun interface name", "QVTUN"},
      {"loglevel", "log level", "info"},
      {"logpath", "log path", "stdout"},
  };
  return options;
}

namespace {

// Returns null for a name without a field; Defaults dereferences the result directly, so every
// table entry needs a branch here.
std::string* Slot(OptionValues& values, std::string_view name) {
  if (name == "proxy_server") return &values.proxy_server;
  if (name == "proxy_type") return &values.proxy_type;
  if (name == "tun_name") return &values.tun_name;
  if (name == "loglevel") return &values.loglevel;
  if (name == "logpath") return &values.logpath;
  return nullptr;
}

OptionValues Defaults() {
  OptionValues values;
  for (const auto& option : EngineOptions()) *Slot(values, option.name) = option.default_value;
  return values;
}

ParseResult Failure(std::string message) {
  ParseResult result;
  result.outcome = ParseOutcome::Error;
  result.message = std::move(message);
  return result;
}

// Go's %q for the plain ASCII defaults we have: quotes and backslashes escaped.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

ParseResult ParseOptions(std::span<const std::string> args) {
  ParseResult result;
  result.values = Defaults();
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // A lone "-" or any argument without a leading dash ends the options and stays in remaining.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++next;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failure("bad flag syntax: " + arg);
    }
    ++next;
    std::string value;
    bool has_value = false;
    if (const auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
      has_value = true;
    }
    std::string* slot = Slot(result.values, name);
    if (slot == nullptr) {
      // "-h" and "-help" count only because no option has those names; any arguments after them
      // are not parsed.
      if (name == "help" || name == "h") {
        result.outcome = ParseOutcome::Help;
        return result;
      }
      return Failure("flag provided but not defined: -" + name);
    }
    // Without "=", the next argument is the value whatever it holds, so "-loglevel -x" sets
    // loglevel to "-x".
    if (!has_value && next < args.size()) {
      value = args[next++];
      has_value = true;
    }
    if (!has_value) return Failure("flag needs an argument: -" + name);
    *slot = value;
  }
  // Example: {"-tun_name","T","run","x"} stops at "run", leaving remaining as {"run","x"}.
  result.remaining.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return result;
}

std::string UsageText(std::string_view program) {
  std::vector<OptionSpec> sorted = EngineOptions();
  std::sort(sorted.begin(), sorted.end(),
            [](const OptionSpec& a, const OptionSpec& b) { return a.name < b.name; });
  std::string text = "Usage of " + std::string(program) + ":\n";
  for (const auto& option : sorted) {
    text += "  -" + option.name + " string\n    \t" + option.help;
    if (!option.default_value.empty()) text += " (default " + Quoted(option.default_value) + ")";
    text += "\n";
  }
  return text;
}

}  // namespace maro::engine
