// The one unit that includes toml++: its header is heavy to compile.
#include "platform/config/toml_parser.h"

#include <toml++/toml.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/config/parser.h"

namespace mirt::config {

namespace {

// toml++ limits nested arrays and inline tables, but not dotted keys: a key such as
// a.a.a... with some ten thousand parts nests that many tables and overflows the stack in
// toml++ itself. So before toml++ sees the document, this scan estimates from above how
// deep any key can nest (the parts of the current table header, plus those of every key
// that opened a still open bracket, plus the current key's) and refuses deep documents.
constexpr std::size_t kScanLimit = 4 * kMaxNesting;

// Index just past the string that starts at document[i] (a quote character).
std::size_t SkipString(std::string_view document, std::size_t i) {
  char quote = document[i];
  bool basic = quote == '"';
  bool multi_line = document.substr(i, 3) == std::string_view(basic ? "\"\"\"" : "'''");
  i += multi_line ? 3 : 1;
  while (i < document.size()) {
    char c = document[i];
    if (basic && c == '\\') {
      i += 2;
      continue;
    }
    if (c == quote &&
        (!multi_line || document.substr(i, 3) == std::string_view(basic ? "\"\"\"" : "'''"))) {
      return i + (multi_line ? 3 : 1);
    }
    if (c == '\n' && !multi_line) return i;
    ++i;
  }
  return document.size();
}

bool NestsTooDeep(std::string_view document) {
  std::size_t header_depth = 0;   // dotted parts of the current [table] header
  std::vector<std::size_t> open;  // depth reached inside each open value bracket
  std::size_t dots = 0;           // dots in the key (or value) being read
  std::size_t key_dots = 0;       // dots of the key before the last "="
  bool line_start = true, in_header = false;
  for (std::size_t i = 0; i < document.size();) {
    char c = document[i];
    std::size_t base = open.empty() ? header_depth : open.back();
    if (c == '"' || c == '\'') {
      i = SkipString(document, i);
      line_start = false;
      continue;
    }
    if (c == '#') {
      while (i < document.size() && document[i] != '\n') ++i;
      continue;
    }
    ++i;
    switch (c) {
      case '\n':
        line_start = true;
        if (open.empty()) dots = key_dots = 0;
        continue;
      case ' ':
      case '\t':
      case '\r':
        continue;
      case '[':
        if (line_start && open.empty()) {
          if (i < document.size() && document[i] == '[') ++i;  // [[array of tables]]
          in_header = true;
          header_depth = dots = 0;
          base = 0;
          break;
        }
        [[fallthrough]];
      case '{':
        open.push_back(base + key_dots + 1);
        dots = key_dots = 0;
        break;
      case ']':
        if (in_header) {
          if (i < document.size() && document[i] == ']') ++i;
          in_header = false;
          header_depth = dots + 1;
          dots = 0;
          break;
        }
        [[fallthrough]];
      case '}':
        if (!open.empty()) open.pop_back();
        dots = key_dots = 0;
        break;
      case ',':
        dots = key_dots = 0;
        break;
      case '=':
        key_dots = dots;
        dots = 0;
        break;
      case '.':
        ++dots;
        break;
    }
    line_start = false;
    if (base + dots + key_dots > kScanLimit || open.size() > kScanLimit) return true;
  }
  return false;
}

struct TooDeep {};
struct OverBudget {
  toml::source_position at;
};

template <typename T>
DateTime DateTimeText(const T& value) {
  std::ostringstream text;
  text << value;
  return DateTime{text.str()};
}

Value Convert(const toml::node& node, int depth, ValueBudget& budget);

void Spend(const toml::node& node, std::size_t cost, ValueBudget& budget) {
  if (!budget.Spend(cost)) throw OverBudget{node.source().begin};
}

// The table itself is paid for by its caller.
Block ConvertTable(const toml::table& table, int depth, ValueBudget& budget) {
  if (depth > kMaxNesting) throw TooDeep{};
  Block block;
  for (const auto& [key, node] : table) {
    Spend(node, ValueCost(key.str().size()) - 1, budget);
    block.insert_or_assign(std::string(key.str()), Convert(node, depth + 1, budget));
  }
  return block;
}

Value Convert(const toml::node& node, int depth, ValueBudget& budget) {
  Spend(node, ValueCost(node.is_string() ? node.as_string()->get().size() : 0), budget);
  switch (node.type()) {
    case toml::node_type::table:
      return ConvertTable(*node.as_table(), depth, budget);
    case toml::node_type::array: {
      if (depth > kMaxNesting) throw TooDeep{};
      List list;
      for (const toml::node& element : *node.as_array())
        list.push_back(Convert(element, depth + 1, budget));
      return list;
    }
    case toml::node_type::string:
      return std::string(node.as_string()->get());
    case toml::node_type::integer:
      return node.as_integer()->get();
    case toml::node_type::floating_point:
      return node.as_floating_point()->get();
    case toml::node_type::boolean:
      return node.as_boolean()->get();
    case toml::node_type::date:
      return DateTimeText(node.as_date()->get());
    case toml::node_type::time:
      return DateTimeText(node.as_time()->get());
    case toml::node_type::date_time:
      return DateTimeText(node.as_date_time()->get());
    case toml::node_type::none:
      break;
  }
  return Null{};
}

const std::string kTooDeep = "toml: nesting deeper than " + std::to_string(kMaxNesting) + " levels";

}  // namespace

std::string_view SkipByteOrderMark(std::string_view document) {
  // UTF-32 LE before UTF-16 LE: the first begins with the second.
  for (std::string_view mark :
       {std::string_view("\xEF\xBB\xBF"), std::string_view("\0\0\xFE\xFF", 4),
        std::string_view("\xFF\xFE\0\0", 4), std::string_view("\xFE\xFF"),
        std::string_view("\xFF\xFE")}) {
    if (document.substr(0, mark.size()) == mark) return document.substr(mark.size());
  }
  return document;
}

util::Result<Block> ParseToml(std::string_view document) try {
  document = SkipByteOrderMark(document);
  if (NestsTooDeep(document)) return util::Error(kTooDeep);
  toml::table table = toml::parse(document);
  ValueBudget budget;
  return ConvertTable(table, 0, budget);
} catch (const toml::parse_error& e) {
  const toml::source_position& at = e.source().begin;
  return util::Error("toml: line " + std::to_string(at.line) + ", column " +
                     std::to_string(at.column) + ": " + std::string(e.description()));
} catch (const TooDeep&) {
  return util::Error(kTooDeep);
} catch (const OverBudget& over) {
  return util::Error("toml: line " + std::to_string(over.at.line) + ", column " +
                     std::to_string(over.at.column) + ": " + ExpandsTooFar());
} catch (const std::exception& e) {
  return util::Error(std::string("toml: ") + e.what());
}

}  // namespace mirt::config
