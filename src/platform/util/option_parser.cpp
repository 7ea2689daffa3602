/*
 * Turns an argument list into a map of option values in one left-to-right pass, guided by
 * declarations kept in a map ordered by name. Options have to be declared before Parse, which
 * fills in the defaults and then overwrites them as options appear; the first bad argument ends
 * the pass with a result that carries no values. The usage text is built from the same
 * declarations.
 */
#include "platform/util/option_parser.h"

#include <optional>
#include <utility>

#include "platform/util/quote.h"

namespace mirt::util {
namespace {

ParsedOptions Failure(std::string message) {
  ParsedOptions failed;
  failed.outcome = ParsedOptions::Outcome::kError;
  failed.message = std::move(message);
  return failed;
}

// A switch's value as Go's strconv.ParseBool reads it; none when it is no boolean.
std::optional<bool> ParseBoolean(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

}  // namespace

void OptionParser::AddBool(std::string name, std::string usage) {
  options_[std::move(name)] = Option{"false", std::move(usage), true};
}

void OptionParser::AddString(std::string name, std::string default_value, std::string usage) {
  options_[std::move(name)] = Option{std::move(default_value), std::move(usage), false};
}

ParsedOptions OptionParser::Parse(const std::vector<std::string>& args) const {
  ParsedOptions parsed;
  // Gives every declared name an entry, so the later finds in `values` for a declared option
  // cannot miss.
  for (const auto& [name, option] : options_) parsed.values[name] = option.default_value;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--"
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failure("bad flag syntax: " + arg);
    }
    // The "=" cannot be the first character of the name, which was checked above.
    bool has_value = false;
    std::string_view value;
    // Splits at the first "=" only: "-a=b=c" gives the name "a" and the value "b=c".
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const auto declared = options_.find(name);
    if (declared == options_.end()) {
      // Reached only for undeclared names, so a program that declares its own h or help gets that
      // option instead.
      if (name == "h" || name == "help") {
        ParsedOptions help;
        help.outcome = ParsedOptions::Outcome::kHelp;
        return help;
      }
      return Failure("flag provided but not defined: -" + std::string(name));
    }
    if (declared->second.is_bool) {
      // "-name=" has an empty value, not a missing one, so it fails as a boolean instead of
      // turning the switch on.
      const std::optional<bool> on = has_value ? ParseBoolean(value) : true;
      if (!on) {
        std::string message = "invalid boolean value ";
        AppendQuoted(message, value);
        return Failure(message + " for -" + std::string(name) + ": parse error");
      }
      parsed.values.find(name)->second = *on ? "true" : "false";
      continue;
    }
    if (!has_value) {
      if (i + 1 == args.size()) return Failure("flag needs an argument: -" + std::string(name));
      // Steps over the consumed argument so that the loop does not read it as an option; `name`
      // still views the option's own text.
      value = args[++i];
    }
    parsed.values.find(name)->second = std::string(value);
  }
  return parsed;
}

std::string OptionParser::Usage() const {
  std::string text = "Usage of " + program_ + ":\n";
  for (const auto& [name, option] : options_) {
    std::string entry = "  -" + name + (option.is_bool ? "" : " string");
    // As Go's flags: a one-letter switch has its usage on the same line.
    text += entry + (entry.size() <= 4 ? "\t" : "\n    \t");
    // A usage of several lines keeps its indentation on each of them.
    for (char c : option.usage) {
      text += c;
      if (c == '\n') text += "    \t";
    }
    if (!option.is_bool && !option.default_value.empty()) {
      text += " (default ";
      AppendQuoted(text, option.default_value);
      text += ')';
    }
    text += '\n';
  }
  return text;
}

}  // namespace mirt::util
