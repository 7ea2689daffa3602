#include "platform/config/decode.h"

#include <gtest/gtest.h>

#include <limits>

namespace mirt::config {
namespace {

// Serves both as a plain nested field and as an optional one, with the same record for the two.
struct Inner {
  std::int64_t Count = 0;
  std::string Name;
};

// The starting values such as "unset" and -7 are ones the conversions below do not produce, so a
// field that was left alone can be told from one that was set. not_configured has no entry in the
// record and must never change.
struct Probe {
  std::string text = "unset";
  std::int64_t integer = -7;
  bool flag = false;
  double number = -7;
  std::vector<std::string> texts;
  std::vector<std::int64_t> integers;
  std::string strict = "unset";
  Block free;
  Value any;
  Inner inner;
  std::optional<Inner> maybe;
  std::string not_configured = "untouched";
};

// Has to stay above kProbeRecord, which uses it while being initialized; within one source file
// such objects are set up in order of definition.
const Record<Inner> kInnerRecord{
    {"Count", &Inner::Count},
    {"Name", &Inner::Name},
};

const Record<Probe> kProbeRecord{
    {"text", &Probe::text},
    {"integer", &Probe::integer},
    {"flag", &Probe::flag},
    {"number", &Probe::number},
    {"texts", &Probe::texts},
    {"integers", &Probe::integers},
    StrictText("strict", &Probe::strict),
    {"free", &Probe::free},
    {"any", &Probe::any},
    {"inner", &Probe::inner, kInnerRecord},
    {"maybe", &Probe::maybe, kInnerRecord},
};

// The field's value after decoding `value` under `key`, or the decoding failure.
std::string Decoded(const std::string& key, Value value) {
  Block block;
  block.emplace(key, std::move(value));
  // A new Probe for each call, so no value carries over from one row to the next.
  Probe probe;
  util::Status status = Decode(block, kProbeRecord, probe);
  // Cuts off the heading by its length, which fits because one key with one bad value gives a
  // count of 1. A row producing several problems would need the full text, as in the test that
  // gathers them.
  if (!status)
    return status.error().text().substr(std::string("1 error(s) decoding:\n\n* ").size());
  // Copies either kind of vector into a List so that both print as JSON, which also shows whether
  // an element is text ("1") or a number (1).
  auto list = [](const auto& values) {
    List out(values.begin(), values.end());
    return ToJson(out);
  };
  if (key == "text") return probe.text;
  if (key == "integer") return std::to_string(probe.integer);
  if (key == "flag") return probe.flag ? "true" : "false";
  if (key == "number") return PlainFloatText(probe.number);
  if (key == "texts") return list(probe.texts);
  if (key == "integers") return list(probe.integers);
  if (key == "strict") return probe.strict;
  if (key == "free") return ToJson(probe.free);
  if (key == "any") return ToJson(probe.any);
  // Tells an optional that was never created ("absent") from one holding defaults, which shows as
  // "/0": empty name, slash, count 0.
  if (key == "maybe")
    return probe.maybe ? probe.maybe->Name + "/" + std::to_string(probe.maybe->Count) : "absent";
  // Reached when a key decodes but has no branch above. "inner" is such a key, so its row can only
  // check a failure.
  return "?";
}

struct Conversion {
  const char* key;
  Value value;
  std::string want;
};

// Uses EXPECT, so one wrong row does not hide the others, and names the key and the value in the
// message.
void Check(std::initializer_list<Conversion> cases) {
  for (const Conversion& c : cases) {
    EXPECT_EQ(Decoded(c.key, c.value), c.want) << c.key << " <- " << ToJson(c.value);
  }
}

// Booleans become "1" and "0", and large floats are written out in full without an exponent. Null
// leaves the field as it was. Lists, maps and dates are refused, with the value quoted in the
// message.
TEST(DecodeTest, ConvertsToText) {
  Check({
      {"text", "as is", "as is"},
      {"text", true, "1"},
      {"text", false, "0"},
      {"text", -9100, "-9100"},
      {"text", 9100.5, "9100.5"},
      {"text", 1e21, "1000000000000000000000"},
      {"text", Null{}, "unset"},
      {"text", List{"a"},
       R"('text' expected type 'string', got unconvertible type 'list', value: '["a"]')"},
      {"text", Block{{"k", 1}},
       R"('text' expected type 'string', got unconvertible type 'map', value: '{"k":1}')"},
      {"text", DateTime{"1979-05-27"},
       "'text' expected type 'string', got unconvertible type 'date-time', value: '1979-05-27'"},
  });
}

// Text is read with its base prefix: "017" is octal, 1 * 8 + 7 = 15, which is why "08" is invalid.
// Underscores may stand between digits or right after a prefix, but not lead, trail or double.
// Floats lose their fraction toward zero, so -2.9 gives -2. The smallest 64-bit value passes,
// while 9223372036854775808 is one above the largest and is out of range.
TEST(DecodeTest, ConvertsToIntegers) {
  Check({
      {"integer", 42, "42"},
      {"integer", -2.9, "-2"},
      {"integer", true, "1"},
      {"integer", "", "0"},
      {"integer", "-9223372036854775808", "-9223372036854775808"},
      {"integer", "+5", "5"},
      {"integer", "0x1F", "31"},
      {"integer", "0X_1f", "31"},
      {"integer", "0o17", "15"},
      {"integer", "017", "15"},
      {"integer", "0b101", "5"},
      {"integer", "0", "0"},
      {"integer", "1_000_000", "1000000"},
      {"integer", "9223372036854775808",
       R"(cannot parse 'integer' as int: parsing "9223372036854775808": value out of range)"},
      {"integer", "99999999999999999999999",
       R"(cannot parse 'integer' as int: parsing "99999999999999999999999": value out of range)"},
      {"integer", "many", R"(cannot parse 'integer' as int: parsing "many": invalid syntax)"},
      {"integer", "1.5", R"(cannot parse 'integer' as int: parsing "1.5": invalid syntax)"},
      {"integer", "08", R"(cannot parse 'integer' as int: parsing "08": invalid syntax)"},
      {"integer", "0x", R"(cannot parse 'integer' as int: parsing "0x": invalid syntax)"},
      {"integer", "1__0", R"(cannot parse 'integer' as int: parsing "1__0": invalid syntax)"},
      {"integer", "_1", R"(cannot parse 'integer' as int: parsing "_1": invalid syntax)"},
      {"integer", "1_", R"(cannot parse 'integer' as int: parsing "1_": invalid syntax)"},
      {"integer", "-", R"(cannot parse 'integer' as int: parsing "-": invalid syntax)"},
      {"integer", " 1", R"(cannot parse 'integer' as int: parsing " 1": invalid syntax)"},
      {"integer", 1e30,
       "cannot parse 'integer' as int: 1000000000000000019884624838656 is out of range"},
      {"integer", List{1},
       "'integer' expected type 'int64', got unconvertible type 'list', value: '[1]'"},
  });
}

// A number is true unless it is zero, and empty text gives false or 0. Words are accepted only in
// certain spellings: "True" and "FALSE" pass, the mixed "tRUE" does not.
TEST(DecodeTest, ConvertsToBooleansAndFloats) {
  Check({
      {"flag", true, "true"},
      {"flag", 2, "true"},
      {"flag", 0.0, "false"},
      {"flag", "", "false"},
      {"flag", "T", "true"},
      {"flag", "True", "true"},
      {"flag", "FALSE", "false"},
      {"flag", "0", "false"},
      {"flag", "yes", R"(cannot parse 'flag' as bool: parsing "yes": invalid syntax)"},
      {"flag", "tRUE", R"(cannot parse 'flag' as bool: parsing "tRUE": invalid syntax)"},
      {"flag", Block{}, "'flag' expected type 'bool', got unconvertible type 'map', value: '{}'"},
      {"number", 3, "3"},
      {"number", "2.5", "2.5"},
      {"number", "", "0"},
      {"number", "x", R"(cannot parse 'number' as float: parsing "x": invalid syntax)"},
  });
}

// A lone value becomes a list of one, and text is not split at commas. An empty map gives an empty
// list, but a filled one is taken as a single element and so fails at index 0. A null element
// still takes its place and comes out as 0.
TEST(DecodeTest, ConvertsToListsElementByElement) {
  Check({
      {"texts", List{"a", 1, true}, R"(["a","1","1"])"},
      {"texts", "stdout,stderr", R"(["stdout,stderr"])"},
      {"texts", 5, R"(["5"])"},
      {"texts", Block{}, "[]"},
      {"texts", List{}, "[]"},
      {"integers", List{"1", 2.5, Null{}}, "[1,2,0]"},
      {"integers", List{1, "x"},
       R"(cannot parse 'integers[1]' as int: parsing "x": invalid syntax)"},
      {"texts", Block{{"k", "v"}},
       R"('texts[0]' expected type 'string', got unconvertible type 'map', value: '{"k":"v"}')"},
  });
}

// A strict field refuses the numbers and booleans that an ordinary text field would convert. For
// the optional record an empty map creates it with defaults, whereas null leaves it absent.
TEST(DecodeTest, StrictFreeFormAndRecordFields) {
  Check({
      {"strict", "text", "text"},
      {"strict", 5, "'strict' expected type 'string', got unconvertible type 'int64', value: '5'"},
      {"strict", true,
       "'strict' expected type 'string', got unconvertible type 'bool', value: 'true'"},
      {"free", Block{{"b", List{1}}, {"a", "x"}}, R"({"a":"x","b":[1]})"},
      {"free", "x", "'free' expected a map, got 'string'"},
      {"any", List{1, "a"}, R"([1,"a"])"},
      {"maybe", Block{}, "/0"},
      {"maybe", Null{}, "absent"},
      {"maybe", Block{{"name", "n"}, {"COUNT", "3"}}, "n/3"},
      {"maybe", List{}, "'maybe' expected a map, got 'list'"},
      {"inner", "x", "'inner' expected a map, got 'string'"},
  });
}

// The five problems are two in texts, two in inner and one in flag. They are sorted by their text,
// not by field: messages starting with a quote come before those starting with "cannot", because
// the quote character has the lower code.
TEST(DecodeTest, GathersEveryProblemSortedWithFullPaths) {
  Block block;
  block.emplace("texts", List{"ok", List{}, Block{{"x", 1}}});
  block.emplace("inner", Block{{"Count", "many"}, {"Name", List{}}});
  block.emplace("flag", "maybe");
  block.emplace("text", "still decoded");
  Probe probe;
  util::Status status = Decode(block, kProbeRecord, probe);
  ASSERT_FALSE(status);
  EXPECT_EQ(
      status.error().text(),
      "5 error(s) decoding:\n\n"
      "* 'inner.Name' expected type 'string', got unconvertible type 'list', value: '[]'\n"
      "* 'texts[1]' expected type 'string', got unconvertible type 'list', value: '[]'\n"
      "* 'texts[2]' expected type 'string', got unconvertible type 'map', value: '{\"x\":1}'\n"
      "* cannot parse 'flag' as bool: parsing \"maybe\": invalid syntax\n"
      "* cannot parse 'inner.Count' as int: parsing \"many\": invalid syntax");
  // A failed decode does not roll back: good fields are filled in even though the status is an
  // error.
  EXPECT_EQ(probe.text, "still decoded");
}

TEST(DecodeTest, FindsKeysExactlyThenIgnoringCase) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> keys;
    std::string want;
  };
  // An exact key wins over its variants. Without one, the smallest in byte order is taken:
  // capitals sort before small letters, so "TEXT" comes ahead of "Text" and "tExt". A longer key,
  // an accented one or invalid UTF-8 does not match.
  for (const Case& c : std::vector<Case>{
           {{{"TEXT", "upper"}, {"text", "exact"}, {"Text", "title"}}, "exact"},
           {{{"tExt", "c"}, {"TEXT", "a"}, {"Text", "b"}}, "a"},  // first in byte order
           {{{"texts", "other field"}}, "unset"},
           {{{"t\xC3\xA9xt", "accent"}, {"\xFF\xFE", "junk"}}, "unset"},
       }) {
    Block block;
    for (const auto& [key, value] : c.keys) block.emplace(key, value);
    Probe probe;
    ASSERT_TRUE(Decode(block, kProbeRecord, probe));
    EXPECT_EQ(probe.text, c.want) << ToJson(block);
    EXPECT_EQ(probe.not_configured, "untouched");
  }
}

TEST(DecodeTest, CaselessMatchingFoldsBeyondAscii) {
  struct Named {
    std::string value;
  };
  const Record<Named> record{{"sky_äpfel_σ", &Named::value}};
  // Long s (U+017F) folds to s, the Kelvin sign (U+212A) to k, final sigma to sigma.
  for (const char* key : {"SKY_ÄPFEL_Σ", "\xC5\xBFky_äpfel_ς", "s\xE2\x84\xAAy_ÄpFeL_σ"}) {
    Block block;
    block.emplace(key, "found");
    Named named;
    ASSERT_TRUE(Decode(block, record, named));
    EXPECT_EQ(named.value, "found") << key;
  }
}

// Has the shape Custom() takes: text in, value out through the reference, success or failure in
// the returned status. On failure `level` is not written.
util::Status ParseLevel(std::string_view text, int& level) {
  if (text == "debug") {
    level = -1;
  } else if (text.empty() || text == "info") {
    level = 0;
  } else {
    return util::Error("unrecognized level: \"" + std::string(text) + "\"");
  }
  return util::Ok();
}

TEST(DecodeTest, CustomFieldsTakeTextOnly) {
  struct Logging {
    int level = 7;
  };
  struct Top {
    Logging log;
  };
  const Record<Logging> logging{Custom("Level", &Logging::level, ParseLevel)};
  const Record<Top> top{{"log", &Top::log, logging}};
  struct Case {
    Value level;
    std::string want;
  };
  // Null never reaches the parser, so the 7 stays, while empty text does and gives 0. The number 1
  // is refused for its type, without the parser's own wording. Errors name the field as the record
  // spells it, "log.Level", although the key here is "level".
  for (const Case& c : {
           Case{"debug", "-1"},
           Case{"", "0"},
           Case{Null{}, "7"},
           Case{"verbose",
                "1 error(s) decoding:\n\n* error decoding 'log.Level': unrecognized level: "
                "\"verbose\""},
           Case{1,
                "1 error(s) decoding:\n\n* 'log.Level' expected type 'string', got unconvertible "
                "type 'int64', value: '1'"},
       }) {
    Block block;
    block.emplace("log", Block{{"level", c.level}});
    Top out;
    util::Status status = Decode(block, top, out);
    // One column holds either outcome: the level as text after success, the whole error text
    // otherwise.
    EXPECT_EQ(status ? std::to_string(out.log.level) : status.error().text(), c.want);
  }
}

TEST(DecodeTest, StrictTablesRefuseUnknownKeysAtTheirOwnLevel) {
  struct Strict {
    Inner inner;
    std::string name;
  };
  // Refusal is a property of this record alone. kInnerRecord is built without it, so "extra"
  // inside the nested table goes unreported.
  const Record<Strict> record{{
                                  {"inner", &Strict::inner, kInnerRecord},
                                  {"name", &Strict::name},
                              },
                              UnknownKeys::kRefuse};
  Strict out;
  // "NAME" is claimed without regard to case; keys inside the lenient nested table pass.
  const util::Status status =
      Decode(Block{{"NAME", "n"}, {"inner", Block{{"extra", 1}}}, {"nmae", "x"}, {"zz", Null{}}},
             record, out);
  // The misspelled "nmae" is reported rather than skipped, and "zz" counts as unknown even though
  // its value is null.
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(),
            "2 error(s) decoding:\n\n* unknown key 'nmae'\n* unknown key 'zz'");
  // As with other problems, the known keys are still decoded when unknown ones are refused.
  EXPECT_EQ(out.name, "n");
}

TEST(DecodeTest, KeyPathsListEveryKeyATableReads) {
  EXPECT_EQ(KeyPaths(kProbeRecord),
            (std::vector<std::string>{"text", "integer", "flag", "number", "texts", "integers",
                                      "strict", "free.*", "any", "inner.Count", "inner.Name",
                                      "maybe.Count", "maybe.Name"}));
  // A block of named entries, each a record, lists its keys through its own lister.
  struct Named {
    std::int64_t limit = 0;
  };
  const Record<Named> named{
      Bounded("limit", &Named::limit, 0, 9),
      {"entries", [](const Value&, Named&, const std::string&, decode_internal::Problems&) {},
       [](const std::string& path, std::vector<std::string>& out) {
         for (std::string& key : KeyPaths(kInnerRecord, path + ".*")) out.push_back(key);
       }},
  };
  EXPECT_EQ(KeyPaths(named, "top"),
            (std::vector<std::string>{"top.limit", "top.entries.*.Count", "top.entries.*.Name"}));
}

TEST(DecodeTest, ReportingNamesEveryKeyNoFieldTook) {
  // Two records read the block "inner", as the `api` block feeds several records.
  struct Extra {
    std::string Other;
  };
  struct Both {
    Probe probe;
    Extra extra;
  };
  const Record<Extra> extra_record{{"Other", &Extra::Other}};
  const Record<Both> record{
      {"probe", &Both::probe, kProbeRecord},
      {"probe", &Both::extra, extra_record},
  };
  const Block block{
      {"probe",
       Block{
           {"text", "exact"},
           {"TEXT", "loses to the exact spelling"},
           {"txet", 1},
           {"Other", "the second record's"},
           {"free", Block{{"anything", 1}}},  // free-form: nothing inside is unknown
           {"inner", Block{{"count", 2}, {"Extra", Block{{"deep", 1}}}}},
           {"maybe", Null{}},
       }},
      {"prob", Block{{"text", "x"}}},  // a block no field takes is named, not its keys
  };
  Both out;
  std::vector<std::string> unknown;
  ASSERT_TRUE(DecodeReporting(block, record, out, unknown));
  EXPECT_EQ(unknown,
            (std::vector<std::string>{"prob", "probe.TEXT", "probe.inner.Extra", "probe.txet"}));
  EXPECT_EQ(out.probe.inner.Count, 2);
  EXPECT_EQ(out.extra.Other, "the second record's");
}

}  // namespace
}  // namespace mirt::config
