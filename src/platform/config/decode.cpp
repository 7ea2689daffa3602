/*
 * Turns parsed configuration values into typed C++ members, noting mismatches as lines of text
 * instead of stopping at the first. The record templates look a field's value up with Find and
 * pass it to a decoder, for plain members the Convert overload of the member's type. Each overload
 * here leaves its target untouched on null and on failure, and appends failures to the shared
 * Problems list. Gathered comes last, since it sorts that list and folds it into one status. When
 * key use is tracked, entries are known by address, so the tree must stay alive and unchanged
 * until UntakenKeys has run.
 */
#include "platform/config/decode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "platform/util/ascii.h"
#include "platform/util/case_fold.h"

namespace mirt::config::decode_internal {

namespace {

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The value as "expected type" problems show it.
std::string Shown(const Value& value) {
  // Text is shown raw because ToJson would add quotes of its own inside those ExpectedType puts
  // around the value.
  if (const DateTime* date_time = value.GetIf<DateTime>()) return date_time->text;
  if (const std::string* text = value.GetIf<std::string>()) return *text;
  return ToJson(value);
}

// Whether "_" only ever stands between digits (a base prefix counts as a digit).
bool UnderscoresOk(std::string_view text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  char saw = '^';  // '0' after a digit, '_' after an underscore, '!' after anything else
  std::size_t i = 0;
  bool hex = false;
  if (text.size() >= 2 && text[0] == '0' &&
      (util::AsciiLower(text[1]) == 'b' || util::AsciiLower(text[1]) == 'o' ||
       util::AsciiLower(text[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_ff" passes, while "_1", "1__0" and "1_" fail.
    saw = '0';
    hex = util::AsciiLower(text[1]) == 'x';
  }
  for (; i < text.size(); ++i) {
    char c = util::AsciiLower(text[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// An integer literal: optional sign, then decimal digits, or 0x, 0o, 0b or a leading 0
// (octal) with digits of that base, "_" allowed between digits. Returns the reason on
// failure.
std::optional<std::string> ParseInteger(std::string_view text, std::int64_t& out) {
  const std::string syntax = "parsing " + Quoted(text) + ": invalid syntax";
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return syntax;
  unsigned base = 10;
  if (rest[0] == '0') {
    // A bare "0x" is too short to have a marker, so it is read as octal and fails on the "x".
    // "0x1f" drops two characters and gives 31, "017" drops one and gives 15, and "0" leaves no
    // digits and gives 0.
    char marker = rest.size() >= 3 ? util::AsciiLower(rest[1]) : '\0';
    base = marker == 'b' ? 2 : marker == 'o' ? 8 : marker == 'x' ? 16 : 8;
    rest.remove_prefix(marker == 'b' || marker == 'o' || marker == 'x' ? 2 : 1);
  }
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  bool underscores = false;
  for (char c : rest) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    char l = util::AsciiLower(c);
    // Letters map to 10..35 and other characters to 99, so the one comparison with base refuses
    // the "8" in "08" as well as punctuation.
    unsigned digit = l >= '0' && l <= '9'   ? static_cast<unsigned>(l - '0')
                     : l >= 'a' && l <= 'z' ? static_cast<unsigned>(l - 'a' + 10)
                                            : 99;
    if (digit >= base) return syntax;
    // Tests magnitude * base + digit against the maximum without computing it, as unsigned
    // overflow would wrap unnoticed. In base 10, 1844674407370955161 may still take a 5 (limit
    // 1844674407370955161) but not a 6 (limit 1844674407370955160).
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / base) {
      return "parsing " + Quoted(text) + ": value out of range";
    }
    magnitude = magnitude * base + digit;
  }
  // The loop skipped the underscores, so their places are checked on the whole text; in "0_7" the
  // leading 0 is already gone from rest, yet it is the digit that makes the underscore valid.
  if (underscores && !UnderscoresOk(text)) return syntax;
  // The negative range reaches one further: "-9223372036854775808" is accepted, the same digits
  // without the sign are not.
  if (magnitude > kLimit || (!negative && magnitude == kLimit)) {
    return "parsing " + Quoted(text) + ": value out of range";
  }
  // Negating while still unsigned keeps 2^63 well defined: 0 - 2^63 wraps to 2^63, which converts
  // to the lowest int64. Negating after the cast would overflow for that value.
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return std::nullopt;
}

}  // namespace

std::string Join(const std::string& path, std::string_view key) {
  // The top level has an empty path, so its keys get no leading dot: "api", then "api.url".
  if (path.empty()) return std::string(key);
  std::string joined = path;
  joined += '.';
  joined += key;
  return joined;
}

const Value* Find(const Block& block, std::string_view key) {
  // The exact spelling has to be tried first: "API" sorts before "api", so the caseless scan alone
  // would return "API" for the key "api" when both are present.
  if (auto exact = block.find(key); exact != block.end()) return &exact->second;
  // The block is sorted, so the first caseless match is the first in byte order.
  for (const auto& [candidate, value] : block) {
    if (util::EqualFold(candidate, key)) return &value;
  }
  return nullptr;
}

bool ExpectBlock(const Value& value, const std::string& path, Problems& problems) {
  if (value.Is<Block>()) return true;
  problems.push_back("'" + path + "' expected a map, got '" + std::string(KindName(value.kind())) +
                     "'");
  return false;
}

void RefuseUnknown(const Block& block, const std::vector<std::string_view>& known,
                   const std::string& path, Problems& problems) {
  for (const auto& [key, value] : block) {
    bool claimed = false;
    // Case is ignored, so a key Find passed over for an exact match still counts as claimed here,
    // though UntakenKeys lists it.
    for (const std::string_view field : known) claimed = claimed || util::EqualFold(key, field);
    if (!claimed) problems.push_back("unknown key '" + Join(path, key) + "'");
  }
}

std::vector<std::string> UntakenKeys(const KeyUse& use) {
  std::set<std::string> untaken;
  for (const auto& [path, block] : use.records) {
    for (const auto& [key, value] : *block) {
      // Compares the entry's address, not its name. If two records read the same block, a key
      // taken by either counts as taken for both, and the set merges the paths they share.
      if (!use.taken.contains(&value)) untaken.insert(Join(path, key));
    }
  }
  return {untaken.begin(), untaken.end()};
}

void ExpectedType(const Value& value, std::string_view type, const std::string& path,
                  Problems& problems) {
  problems.push_back("'" + path + "' expected type '" + std::string(type) +
                     "', got unconvertible type '" + std::string(KindName(value.kind())) +
                     "', value: '" + Shown(value) + "'");
}

void Failed(const util::Error& error, const std::string& path, Problems& problems) {
  problems.push_back("error decoding '" + path + "': " + error.text());
}

util::Status Gathered(Problems& problems) {
  if (problems.empty()) return util::Ok();
  // Equal problems must be adjacent for std::unique to drop them. The order is by bytes, so for
  // the same message element "[10]" comes before "[2]".
  std::sort(problems.begin(), problems.end());
  // Two records may read one block (their fields side by side); its problem counts once.
  problems.erase(std::unique(problems.begin(), problems.end()), problems.end());
  std::string text = std::to_string(problems.size()) + " error(s) decoding:\n";
  for (const std::string& problem : problems) text += "\n* " + problem;
  return util::Error(std::move(text));
}

void Convert(const Value& value, std::string& out, const std::string& path, Problems& problems) {
  switch (value.kind()) {
    case Kind::kNull:
      // DecodeRecord skips null fields itself, but null list elements do arrive here: they keep
      // the empty string that the vector overload's resize gave them.
      return;
    case Kind::kText:
      out = value.Get<std::string>();
      return;
    case Kind::kBool:
      out = value.Get<bool>() ? "1" : "0";
      return;
    case Kind::kInt:
      out = std::to_string(value.Get<std::int64_t>());
      return;
    case Kind::kFloat:
      out = PlainFloatText(value.Get<double>());
      return;
    // Lists and blocks have no single text form, so they become a problem and out keeps its value.
    default:
      ExpectedType(value, "string", path, problems);
  }
}

void Convert(const Value& value, std::int64_t& out, const std::string& path, Problems& problems) {
  switch (value.kind()) {
    case Kind::kNull:
      return;
    case Kind::kInt:
      out = value.Get<std::int64_t>();
      return;
    case Kind::kBool:
      out = value.Get<bool>() ? 1 : 0;
      return;
    case Kind::kFloat: {
      // Fractions are cut toward zero: 2.9 gives 2 and -2.9 gives -2.
      double number = std::trunc(value.Get<double>());
      // Outside this range (or NaN) the cast is undefined.
      if (!(number >= -0x1p63 && number < 0x1p63)) {
        problems.push_back("cannot parse '" + path +
                           "' as int: " + PlainFloatText(value.Get<double>()) + " is out of range");
        return;
      }
      out = static_cast<std::int64_t>(number);
      return;
    }
    case Kind::kText: {
      const std::string& text = value.Get<std::string>();
      // Empty text sets zero, unlike null, which keeps the value already there.
      if (text.empty()) {
        out = 0;
        return;
      }
      std::int64_t number = 0;
      if (auto reason = ParseInteger(text, number)) {
        problems.push_back("cannot parse '" + path + "' as int: " + *reason);
        return;
      }
      out = number;
      return;
    }
    default:
      ExpectedType(value, "int64", path, problems);
  }
}

void Convert(const Value& value, bool& out, const std::string& path, Problems& problems) {
  switch (value.kind()) {
    case Kind::kNull:
      return;
    case Kind::kBool:
      out = value.Get<bool>();
      return;
    case Kind::kInt:
      out = value.Get<std::int64_t>() != 0;
      return;
    case Kind::kFloat:
      // NaN compares unequal to zero and so gives true.
      out = value.Get<double>() != 0;
      return;
    case Kind::kText: {
      const std::string& text = value.Get<std::string>();
      // Only these spellings count: "tRUE", "yes" and "2" are problems, although the integer 2
      // converts to true.
      if (text.empty() || text == "0" || text == "f" || text == "F" || text == "false" ||
          text == "FALSE" || text == "False") {
        out = false;
      } else if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
                 text == "True") {
        out = true;
      } else {
        problems.push_back("cannot parse '" + path + "' as bool: parsing " + Quoted(text) +
                           ": invalid syntax");
      }
      return;
    }
    default:
      ExpectedType(value, "bool", path, problems);
  }
}

void Convert(const Value& value, double& out, const std::string& path, Problems& problems) {
  switch (value.kind()) {
    case Kind::kNull:
      return;
    case Kind::kFloat:
      out = value.Get<double>();
      return;
    case Kind::kInt:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      out = static_cast<double>(value.Get<std::int64_t>());
      return;
    case Kind::kBool:
      out = value.Get<bool>() ? 1 : 0;
      return;
    case Kind::kText: {
      std::string_view text = value.Get<std::string>();
      if (text.empty()) {
        out = 0;
        return;
      }
      // std::from_chars accepts a leading minus but no plus, so the plus is removed first.
      std::string_view digits = text[0] == '+' ? text.substr(1) : text;
      double number = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      // from_chars stops quietly at the first character it can't use, so the end is checked too:
      // "1.5s" and "0x10" are refused as syntax, "1e999" as out of range.
      if (ec != std::errc() || end != digits.data() + digits.size()) {
        problems.push_back(
            "cannot parse '" + path + "' as float: parsing " + Quoted(text) +
            (ec == std::errc::result_out_of_range ? ": value out of range" : ": invalid syntax"));
        return;
      }
      out = number;
      return;
    }
    default:
      ExpectedType(value, "float64", path, problems);
  }
}

void Convert(const Value& value, Block& out, const std::string& path, Problems& problems) {
  // Null is tested first because ExpectBlock would report it as a problem. Otherwise the block
  // replaces out whole; nothing is merged.
  if (value.Is<Null>() || !ExpectBlock(value, path, problems)) return;
  out = value.Get<Block>();
}

void Convert(const Value& value, Value& out, const std::string&, Problems&) {
  // Any kind fits, so this overload can't fail; it takes the path and problems only to be callable
  // like the others.
  if (!value.Is<Null>()) out = value;
}

}  // namespace mirt::config::decode_internal
