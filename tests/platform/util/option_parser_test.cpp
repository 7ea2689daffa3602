/*
 * Runs tables of argument lists through the option parser and compares the outcome, the resulting
 * value or the exact message. The parser is built first, by adding string options and switches,
 * and is then asked to parse or to print its usage. Parse hands back a ParsedOptions: on success
 * the values are looked up by option name, on an error the message is read, and for help the
 * outcome alone is checked.
 */
#include "platform/util/option_parser.h"

#include <gtest/gtest.h>

namespace mirt::util {
namespace {

using Outcome = ParsedOptions::Outcome;

// Returned by value, so a test can add options of its own without touching another test's parser.
OptionParser ExporterOptions() {
  OptionParser parser("mirt-exporter");
  parser.AddString("c", "config.toml", "path to configuration file");
  return parser;
}

TEST(OptionParserTest, ReadsArgumentsLikeTheCommandLineRules) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string value_or_message;  // the value of c, or the error message
  };
  const Case cases[] = {
      {{}, Outcome::kParsed, "config.toml"},
      {{"-c", "a.toml"}, Outcome::kParsed, "a.toml"},
      {{"--c=a.yaml"}, Outcome::kParsed, "a.yaml"},
      {{"-c="}, Outcome::kParsed, ""},
      {{"-c", ""}, Outcome::kParsed, ""},
      {{"-c", "-x"}, Outcome::kParsed, "-x"},  // the next argument is the value, dash or not
      {{"-c=a=b"}, Outcome::kParsed, "a=b"},
      {{"-c", "a", "-c", "b"}, Outcome::kParsed, "b"},
      {{"pos", "-c", "a"}, Outcome::kParsed, "config.toml"},
      {{"-", "-c", "a"}, Outcome::kParsed, "config.toml"},
      {{"--", "-c", "a"}, Outcome::kParsed, "config.toml"},
      {{"-c", "a", "--", "-x"}, Outcome::kParsed, "a"},
      {{"-c", "a", "rest", "-x"}, Outcome::kParsed, "a"},
      {{"-h"}, Outcome::kHelp, ""},
      {{"--help", "-x"}, Outcome::kHelp, ""},
      {{"-help=1"}, Outcome::kHelp, ""},
      {{"-x"}, Outcome::kError, "flag provided but not defined: -x"},
      {{"--x=1"}, Outcome::kError, "flag provided but not defined: -x"},
      {{"-c", "a", "-cc"}, Outcome::kError, "flag provided but not defined: -cc"},
      {{"-c"}, Outcome::kError, "flag needs an argument: -c"},
      {{"--c"}, Outcome::kError, "flag needs an argument: -c"},
      {{"---c"}, Outcome::kError, "bad flag syntax: ---c"},
      {{"-=c"}, Outcome::kError, "bad flag syntax: -=c"},
      {{"--=x"}, Outcome::kError, "bad flag syntax: --=x"},
  };
  // One const parser serves every row, so a value kept from an earlier Parse would show: the row
  // {"pos", "-c", "a"} must give the default again, although earlier rows set c.
  const OptionParser parser = ExporterOptions();
  for (const Case& c : cases) {
    std::string joined;
    // Brackets keep the argument boundaries visible in a failure message: {"-c", ""} prints as
    // [-c][], which a plain join would not tell from {"-c"}.
    for (const auto& a : c.args) joined += "[" + a + "]";
    const ParsedOptions parsed = parser.Parse(c.args);
    // ASSERT rather than EXPECT, because what may be read next depends on the outcome: at("c")
    // throws when the key is absent.
    ASSERT_EQ(parsed.outcome, c.outcome) << joined;
    if (c.outcome == Outcome::kParsed) {
      EXPECT_EQ(parsed.values.at("c"), c.value_or_message) << joined;
    } else if (c.outcome == Outcome::kError) {
      EXPECT_EQ(parsed.message, c.value_or_message) << joined;
    }
  }
}

TEST(OptionParserTest, SwitchesAreOnByNameAndNeverTakeTheNextArgument) {
  OptionParser parser = ExporterOptions();
  parser.AddBool("version", "print the version and exit");
  struct Case {
    std::vector<std::string> args;
    std::string version_or_message;  // the switch's value, or the error message
    // The default lets rows that do not set c leave the field out.
    std::string config = "config.toml";
  };
  const Case cases[] = {
      {{}, "false"},
      {{"-version"}, "true"},
      {{"--version"}, "true"},
      {{"-version=false"}, "false"},
      {{"--version=T"}, "true"},
      {{"-version", "-c", "a"}, "true", "a"},
      {{"-version", "false"}, "true"},  // "false" is a positional argument: the options end
      {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
      {{"-version="}, "invalid boolean value \"\" for -version: parse error"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    const ParsedOptions parsed = parser.Parse(c.args);
    // The rows carry no outcome of their own. An unexpected error still fails, since its message
    // is compared with "true" or "false", and an expected error that parses fails at the ASSERT or
    // at the value below.
    if (parsed.outcome == Outcome::kError) {
      EXPECT_EQ(parsed.message, c.version_or_message) << joined;
      continue;
    }
    ASSERT_EQ(parsed.outcome, Outcome::kParsed) << joined;
    EXPECT_EQ(parsed.values.at("version"), c.version_or_message) << joined;
    EXPECT_EQ(parsed.values.at("c"), c.config) << joined;
  }
}

TEST(OptionParserTest, UsageListsOptionsByNameWithQuotedDefaults) {
  EXPECT_EQ(ExporterOptions().Usage(),
            "Usage of mirt-exporter:\n"
            "  -c string\n"
            "    \tpath to configuration file (default \"config.toml\")\n");

  OptionParser parser("./prog");
  parser.AddString("z", "", "no default shown");
  parser.AddString("a", "tab\there \"q\"", "two\nlines");
  parser.AddBool("b", "a switch shows no type nor default");
  parser.AddBool("check", "a longer one");
  // The options were added as z, a, b, check and come out sorted. The help of the one-letter
  // switch b follows on the same line after a tab, while the longer check gets a line of its own.
  // An empty default is not printed, and a quoted default has its tab and quotes escaped.
  EXPECT_EQ(parser.Usage(),
            "Usage of ./prog:\n"
            "  -a string\n"
            "    \ttwo\n"
            "    \tlines (default \"tab\\there \\\"q\\\"\")\n"
            "  -b\ta switch shows no type nor default\n"
            "  -check\n"
            "    \ta longer one\n"
            "  -z string\n"
            "    \tno default shown\n");
}

}  // namespace
}  // namespace mirt::util
