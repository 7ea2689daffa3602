#include "platform/config/value.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace mirt::config {

namespace {

const char* NonFiniteText(double number) {
  if (std::isnan(number)) return "NaN";
  return number > 0 ? "+Inf" : "-Inf";
}

std::string ToChars(double number, std::chars_format format) {
  // 1e308 in fixed notation needs 309 digits plus sign and fraction.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number, format);
  if (ec != std::errc()) return "0";  // cannot happen with this buffer size
  return std::string(buffer, end);
}

// JSON numbers switch to exponent notation outside [1e-6, 1e21), as JavaScript does, and
// drop the exponent's leading zero ("1e-7", not "1e-07").
std::string JsonFloatText(double number) {
  double magnitude = std::fabs(number);
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    return ToChars(number, std::chars_format::fixed);
  }
  std::string text = ToChars(number, std::chars_format::scientific);
  std::size_t e = text.find('e');
  if (e != std::string::npos && e + 3 < text.size() && text[e + 2] == '0') {
    text.erase(e + 2, 1);
  }
  return text;
}

// Length of the valid UTF-8 sequence at text[i], or 0 when the bytes there are not one.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  std::size_t length;
  std::uint32_t min;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  std::uint32_t code = c & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

void AppendJsonString(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t length = Utf8SequenceLength(text, i);
      if (length == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void AppendJson(const Value& value, std::string& out) {
  switch (value.kind()) {
    case Kind::kNull:
      out += "null";
      break;
    case Kind::kText:
      AppendJsonString(value.Get<std::string>(), out);
      break;
    case Kind::kInt:
      out += std::to_string(value.Get<std::int64_t>());
      break;
    case Kind::kFloat: {
      double number = value.Get<double>();
      if (std::isfinite(number)) {
        out += JsonFloatText(number);
      } else {
        AppendJsonString(NonFiniteText(number), out);
      }
      break;
    }
    case Kind::kBool:
      out += value.Get<bool>() ? "true" : "false";
      break;
    case Kind::kDateTime:
      AppendJsonString(value.Get<DateTime>().text, out);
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
        AppendJsonString(key, out);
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
  return ToChars(number, std::chars_format::fixed);
}

}  // namespace mirt::config
