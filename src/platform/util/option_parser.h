// The command-line option parser: options written as -name or --name; a text option's value
// follows "=" or is the next argument, a switch is on by its name alone (or "=true"). Parsing
// returns an outcome instead of writing or exiting, so the program's entry decides what to print
// and which status to end with. Thread safety: an OptionParser is a plain value; Parse does not
// modify it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mirt::util {

struct ParsedOptions {
  enum class Outcome {
    kParsed,  // `values` holds every declared option
    kHelp,    // -h, -help, --h or --help: show the usage text, end with status 0
    kError,   // `message` says why: show it, then the usage text, end with status 2
  };
  Outcome outcome = Outcome::kParsed;
  // Declared name to value: the last value given, else the default; "true" or "false" for
  // a switch.
  std::map<std::string, std::string, std::less<>> values;
  // One line, without the newline.
  std::string message;
};

class OptionParser {
 public:
  // `program` is argument zero; it appears in the usage text.
  explicit OptionParser(std::string program) : program_(std::move(program)) {}

  // Declares a text option. Names are unique, non-empty and begin with neither "-" nor "=".
  void AddString(std::string name, std::string default_value, std::string usage);

  // Declares a switch, off unless given: "-name" turns it on; "-name=V" sets it from a
  // boolean text V (1, t, true, 0, f, false, ... as Go's flags read it). It never takes the
  // next argument as its value.
  void AddBool(std::string name, std::string usage);

  // Reads `args` (the arguments after argument zero) from left to right. "--" ends the
  // options and is dropped; "-" or an argument not beginning with "-" ends them and is
  // ignored with everything after it. A value may begin with "-"; the last one given wins.
  ParsedOptions Parse(const std::vector<std::string>& args) const;

  // "Usage of <program>:" and one entry per option, in name order.
  std::string Usage() const;

 private:
  struct Option {
    std::string default_value;
    std::string usage;
    bool is_bool = false;
  };
  std::string program_;
  std::map<std::string, Option, std::less<>> options_;
};

}  // namespace mirt::util
