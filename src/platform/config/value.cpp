/*
 * Turns configuration values into text: compact JSON for a whole tree, a decimal without exponent
 * for a single float, and a fixed name for a kind. The JSON writer walks the tree depth first and
 * appends to one shared string, so a nested list or block builds no string of its own. Both float
 * paths spell non-finite numbers the same way, but only the JSON one may switch to an exponent.
 */
#include "platform/config/value.h"

#include <cmath>

#include "platform/util/float_text.h"
#include "platform/util/json_string.h"

namespace mirt::config {

namespace {

// Call it only for a number that is not finite: a finite one would come out as an infinity.
const char* NonFiniteText(double number) {
  if (std::isnan(number)) return "NaN";
  return number > 0 ? "+Inf" : "-Inf";
}

// JSON numbers switch to exponent notation outside [1e-6, 1e21), as JavaScript does, and
// drop the exponent's leading zero ("1e-7", not "1e-07").
std::string JsonFloatText(double number) {
  double magnitude = std::fabs(number);
  // Zero lies below 1e-6, so it needs its own test to stay out of the exponent form.
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    std::string text;
    util::AppendFixedFloat(text, number);
    return text;
  }
  std::string text;
  util::AppendScientificFloat(text, number);
  std::size_t e = text.find('e');
  // In "1e-07" e is 1 and the zero at index 3 goes, leaving "1e-7"; "1e+21" has no zero there and
  // stays.
  if (e != std::string::npos && e + 3 < text.size() && text[e + 2] == '0') {
    text.erase(e + 2, 1);
  }
  return text;
}

// Recurses once per nesting level, so stack use grows with the depth of the tree.
void AppendJson(const Value& value, std::string& out) {
  switch (value.kind()) {
    case Kind::kNull:
      out += "null";
      break;
    case Kind::kText:
      util::AppendJsonString(out, value.Get<std::string>());
      break;
    case Kind::kInt:
      out += std::to_string(value.Get<std::int64_t>());
      break;
    case Kind::kFloat: {
      double number = value.Get<double>();
      if (std::isfinite(number)) {
        out += JsonFloatText(number);
      } else {
        util::AppendJsonString(out, NonFiniteText(number));
      }
      break;
    }
    case Kind::kBool:
      out += value.Get<bool>() ? "true" : "false";
      break;
    case Kind::kDateTime:
      util::AppendJsonString(out, value.Get<DateTime>().text);
      break;
    case Kind::kList: {
      out += '[';
      bool first = true;
      for (const Value& element : value.Get<List>()) {
        if (!first) out += ',';
        first = false;
        AppendJson(element, out);
      }
      out += ']';
      break;
    }
    case Kind::kBlock: {
      out += '{';
      bool first = true;
      for (const auto& [key, element] : value.Get<Block>()) {
        if (!first) out += ',';
        first = false;
        util::AppendJsonString(out, key);
        out += ':';
        AppendJson(element, out);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kText:
      return "string";
    case Kind::kInt:
      return "int64";
    case Kind::kFloat:
      return "float64";
    case Kind::kBool:
      return "bool";
    case Kind::kDateTime:
      return "date-time";
    case Kind::kList:
      return "list";
    case Kind::kBlock:
      return "map";
  }
  return "unknown";
}

std::string ToJson(const Value& value) {
  std::string out;
  AppendJson(value, out);
  return out;
}

std::string PlainFloatText(double number) {
  if (!std::isfinite(number)) return NonFiniteText(number);
  std::string text;
  util::AppendFixedFloat(text, number);
  return text;
}

}  // namespace mirt::config
