// The three formats: what each contributes to the tree, how each fails, and that no input
// crashes any of them.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "platform/config/json_parser.h"
#include "platform/config/parser.h"
#include "platform/config/toml_parser.h"
#include "platform/config/yaml_parser.h"

namespace mirt::config {
namespace {

std::string Json(const util::Result<Block>& result) {
  return result ? ToJson(*result) : "error: " + result.error().text();
}

TEST(TomlParserTest, MapsEveryKind) {
  auto result = ParseToml(R"(
listen = 9100
ratio = 0.5
on = true
name = "x"
when = 1979-05-27 07:32:00Z
day = 1979-05-27
time = 07:32:00.5
point = { x = 1, y = [2, "3"] }
[api]
url = "u"
[[servers]]
n = 1
[[servers]]
n = 2
)");
  EXPECT_EQ(Json(result),
            R"({"api":{"url":"u"},"day":"1979-05-27","listen":9100,"name":"x","on":true,)"
            R"("point":{"x":1,"y":[2,"3"]},"ratio":0.5,"servers":[{"n":1},{"n":2}],)"
            R"("time":"07:32:00.5","when":"1979-05-27T07:32:00Z"})");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->at("when").Is<DateTime>());
  EXPECT_TRUE(result->at("listen").Is<std::int64_t>());
}

TEST(TomlParserTest, SkipsAByteOrderMarkAndAcceptsEmptyDocuments) {
  for (std::string mark :
       {std::string("\xEF\xBB\xBF"), std::string("\xFE\xFF"), std::string("\xFF\xFE"),
        std::string("\0\0\xFE\xFF", 4), std::string("\xFF\xFE\0\0", 4)}) {
    EXPECT_EQ(Json(ParseToml(mark + "a = 1\n")), R"({"a":1})") << mark.size();
    EXPECT_EQ(Json(ParseToml(mark)), "{}") << mark.size();
  }
  EXPECT_EQ(Json(ParseToml("")), "{}");
  EXPECT_EQ(Json(ParseToml("# only a comment\n")), "{}");
}

TEST(TomlParserTest, ErrorsNameThePosition) {
  EXPECT_EQ(Json(ParseToml("a = 1\nb = \n")).rfind("error: toml: line 2, column ", 0), 0u)
      << Json(ParseToml("a = 1\nb = \n"));
  EXPECT_NE(Json(ParseToml("a = 1\na = 2\n")).find("line 2"), std::string::npos);
}

TEST(JsonParserTest, NumbersAreFloatsAndTheDocumentAnObject) {
  auto result = ParseJson(R"({"n": 9100, "f": 9100.5, "z": null, "l": [1, "a", {}], "t": true})");
  EXPECT_EQ(Json(result), R"({"f":9100.5,"l":[1,"a",{}],"n":9100,"t":true,"z":null})");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->at("n").Is<double>());
  EXPECT_TRUE(result->at("z").Is<Null>());

  for (const char* bad : {"", "  \n", "[1, 2]", "\"text\"", "null", "{} {}"}) {
    EXPECT_FALSE(ParseJson(bad)) << bad;
  }
  EXPECT_EQ(
      Json(ParseJson("{\n  \"a\": 1,\n  \"b\": x\n}")).rfind("error: json: line 3, column 8: ", 0),
      0u)
      << Json(ParseJson("{\n  \"a\": 1,\n  \"b\": x\n}"));
}

TEST(YamlParserTest, TypesPlainScalarsByTheCoreSchema) {
  struct Case {
    const char* text;
    Value value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const Case& c : {
           Case{"", Null{}},
           Case{"~", Null{}},
           Case{"null", Null{}},
           Case{"NULL", Null{}},
           Case{"nULL", "nULL"},
           Case{"true", true},
           Case{"False", false},
           Case{"yes", "yes"},
           Case{"on", "on"},
           Case{"12", 12},
           Case{"-12", -12},
           Case{"+12", 12},
           Case{"012", 12},
           Case{"0x1F", 31},
           Case{"0o17", 15},
           Case{"0b1", "0b1"},
           Case{"1_000", "1_000"},
           Case{"-0x1", "-0x1"},
           Case{"1.5", 1.5},
           Case{".5", 0.5},
           Case{"1.", 1.0},
           Case{"-1e3", -1000.0},
           Case{"1e", "1e"},
           Case{".", "."},
           Case{".inf", inf},
           Case{"-.Inf", -inf},
           Case{"+.INF", inf},
           Case{"12:30", "12:30"},
           Case{"9223372036854775807", INT64_MAX},
           Case{"9223372036854775808", 9223372036854775808.0},
           Case{"0x1FFFFFFFFFFFFFFFF", "0x1FFFFFFFFFFFFFFFF"},
       }) {
    EXPECT_EQ(ResolvePlainScalar(c.text), c.value) << c.text;
  }
  EXPECT_TRUE(std::isnan(ResolvePlainScalar(".NaN").Get<double>()));
}

TEST(YamlParserTest, MapsDocumentsToBlocks) {
  EXPECT_EQ(Json(ParseYaml(R"(
plain: 9100
quoted: "9100"
single: '~'
tagged: !!str 5
block: |
  two
  lines
empty:
list: [a, 1, {k: v}]
nested:
  - x: 1
)")),
            R"({"block":"two\nlines\n","empty":null,"list":["a",1,{"k":"v"}],)"
            R"("nested":[{"x":1}],"plain":9100,"quoted":"9100","single":"~","tagged":"5"})");
  EXPECT_EQ(Json(ParseYaml("base: &b {x: 1}\nuse: *b\n")), R"({"base":{"x":1},"use":{"x":1}})");
  // A second document would be read by nobody, so it is refused by name, not ignored.
  EXPECT_EQ(Json(ParseYaml("a: 1\n---\nb: 2\n")),
            "error: yaml: line 2, column 1: the file holds more than one YAML document");
  EXPECT_EQ(Json(ParseYaml("---\na: 1\n...\n")), R"({"a":1})");
  for (const char* empty : {"", "# comment\n", "~\n", "---\n"}) {
    EXPECT_EQ(Json(ParseYaml(empty)), "{}") << empty;
  }
  EXPECT_EQ(Json(ParseYaml("- a\n")), "error: yaml: the document must be a mapping, not list");
}

TEST(YamlParserTest, NonTextKeysBecomeText) {
  EXPECT_EQ(Json(ParseYaml("1: a\ntrue: b\n1.5: c\n~: d\nlist:\n  - 2: e\n")),
            R"({"1":"a","1.5":"c","list":[{"2":"e"}],"null":"d","true":"b"})");
}

TEST(YamlParserTest, RepeatedKeysFail) {
  for (const char* doc : {"a: 1\nb: 2\na: 3\n", "outer:\n  x: 1\n  x: 2\n", "{a: 1, a: 1}",
                          "0x1: a\n1: b\n", "list:\n  - {k: 1, k: 2}\n"}) {
    auto result = ParseYaml(doc);
    ASSERT_FALSE(result) << doc;
    EXPECT_NE(result.error().text().find("mapping key already defined"), std::string::npos)
        << result.error().text();
  }
  EXPECT_EQ(Json(ParseYaml("a: 1\nb: 2\na: 3\n")),
            "error: yaml: line 3, column 1: mapping key already defined");
  EXPECT_EQ(Json(ParseYaml("a: {x: 1}\nb: {x: 2}\n")), R"({"a":{"x":1},"b":{"x":2}})");
}

TEST(YamlParserTest, ErrorsNameThePosition) {
  EXPECT_EQ(Json(ParseYaml("a: [1, 2\nb: 3\n")).rfind("error: yaml: line ", 0), 0u);
  EXPECT_EQ(Json(ParseYaml("a: 1\n b: 2\n")).rfind("error: yaml: line ", 0), 0u);
}

// ---------------------------------------------------------------------------------------
// Hostile input: every parser answers with a value or an error.

using ParserFunction = util::Result<Block> (*)(std::string_view);

struct Format {
  const char* name;
  ParserFunction parse;
};
const Format kFormats[] = {{"json", &ParseJson}, {"toml", &ParseToml}, {"yaml", &ParseYaml}};

std::string Repeat(std::string_view part, int times) {
  std::string out;
  out.reserve(part.size() * times);
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

TEST(HostileInputTest, RandomBytesGiveABlockOrAnErrorThatSaysWhy) {
  std::mt19937 random(12345);
  std::map<std::string, int> errors;
  std::uniform_int_distribution<int> byte(0, 255);
  const std::string alphabet = "{}[]:,\"'=.#\n -&*!|>?0aZ\\";
  for (int round = 0; round < 300; ++round) {
    std::string doc(static_cast<std::size_t>(round * 7 % 500), '\0');
    for (char& c : doc) {
      c = round % 2 ? static_cast<char>(byte(random))
                    : alphabet[static_cast<std::size_t>(byte(random)) % alphabet.size()];
    }
    for (const Format& format : kFormats) {
      const util::Result<Block> result = format.parse(doc);
      if (result.ok()) continue;
      ++errors[format.name];
      EXPECT_FALSE(result.error().text().empty()) << format.name << " round " << round;
    }
  }
  // Most of these documents are broken: each parser must have said so.
  for (const Format& format : kFormats) EXPECT_GT(errors[format.name], 100) << format.name;
}

TEST(HostileInputTest, DeepNestingIsAnError) {
  constexpr int kDeep = 100000;
  struct Case {
    ParserFunction parse;
    std::string doc;
  };
  const Case cases[] = {
      {&ParseJson, "{\"a\":" + Repeat("[", kDeep)},
      {&ParseJson, "{\"a\":" + Repeat("[", kDeep) + Repeat("]", kDeep) + "}"},
      {&ParseJson, Repeat("{\"a\":", kDeep) + "1" + Repeat("}", kDeep)},
      {&ParseToml, "a = " + Repeat("[", kDeep)},
      {&ParseToml, "a = " + Repeat("{b=", kDeep)},
      {&ParseToml, "a" + Repeat(".a", kDeep) + " = 1\n"},
      {&ParseToml, "[a" + Repeat(".a", kDeep) + "]\n"},
      {&ParseToml, "[[a" + Repeat(".a", kDeep) + "]]\n"},
      {&ParseToml, "a = " + Repeat("{b" + Repeat(".b", 150) + " = ", 200)},
      {&ParseYaml, "a: " + Repeat("[", kDeep)},
      {&ParseYaml, "a: " + Repeat("[", kDeep) + Repeat("]", kDeep)},
      {&ParseYaml, "a: " + Repeat("{a: ", kDeep)},
      {&ParseYaml, Repeat("- ", kDeep) + "x\n"},
      {&ParseYaml, "a: &a [*a]\n"},
  };
  for (const Case& c : cases) {
    auto result = c.parse(c.doc);
    EXPECT_FALSE(result) << c.doc.substr(0, 40);
  }
}

TEST(HostileInputTest, NestingWithinTheLimitParses) {
  EXPECT_TRUE(ParseJson("{\"a\":" + Repeat("[", 200) + Repeat("]", 200) + "}"));
  EXPECT_TRUE(ParseToml("a" + Repeat(".a", 200) + " = 1\n"));
  EXPECT_TRUE(ParseToml("a = [" + Repeat("1.5, ", 5000) + "]\n"));  // dots in values are no keys
  EXPECT_TRUE(ParseYaml("a: " + Repeat("[", 200) + Repeat("]", 200)));
}

TEST(HostileInputTest, DocumentsCannotExpandBeyondTheBudget) {
  // The short form: ten aliases of ten aliases ..., 10^10 values.
  std::string nested = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    nested += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + Repeat(prev + ", ", 9) +
              prev + "]\n";
  }
  // The long form: few values, but each alias copies a long text; a few hundred kilobytes
  // that would expand to gigabytes.
  const std::string long_text = "t: &t \"" + std::string(4096, 'x') + "\"\nl: &l [" +
                                Repeat("*t, ", 99) + "*t]\nall: [" + Repeat("*l, ", 99999) +
                                "*l]\n";
  struct Case {
    Parser parse;
    std::string doc;
    std::string position;  // where the budget ran out
  };
  const Case cases[] = {
      {&ParseYaml, nested, "yaml: line 6, column "},
      {&ParseYaml, long_text, "yaml: line 3, column "},
      // Without aliases, only a document of megabytes holds that many values.
      {&ParseJson, "{\"a\":[" + Repeat("0,", static_cast<int>(kMaxValues)) + "0]}", "json: "},
      {&ParseToml, "a = [" + Repeat("0,", static_cast<int>(kMaxValues)) + "0]\n",
       "toml: line 1, column "},
  };
  for (const Case& c : cases) {
    auto result = c.parse(c.doc);
    ASSERT_FALSE(result) << c.doc.substr(0, 40);
    const std::string& text = result.error().text();
    EXPECT_EQ(text.rfind(c.position, 0), 0u) << text;
    EXPECT_NE(text.find(": the document expands to more than 1000000 values"), std::string::npos)
        << text;
  }
}

TEST(HostileInputTest, HugeDocumentsParse) {
  constexpr int kEntries = 50000;  // a megabyte or more each
  std::string toml, json = "{", yaml;
  for (int i = 0; i < kEntries; ++i) {
    std::string key = "key_" + std::to_string(i);
    toml += key + " = \"value value value\"\n";
    json += (i ? ",\"" : "\"") + key + "\":[1,\"value\"]";
    yaml += key + ": [1, value value value]\n";
  }
  json += "}";
  for (const auto& [parse, doc] :
       {std::pair{&ParseToml, &toml}, std::pair{&ParseJson, &json}, std::pair{&ParseYaml, &yaml}}) {
    auto result = parse(*doc);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->size(), static_cast<std::size_t>(kEntries));
  }
}

}  // namespace
}  // namespace mirt::config
