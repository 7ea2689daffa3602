#include "api/json_reader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <limits>

#include "platform/util/utf8.h"

namespace mirt::api {
namespace {

namespace json = boost::json;

// A first value larger than this is refused: memory stays bounded whatever
// the server sends. The largest real answers (long stream lists) are far below.
constexpr std::size_t kMaxValueBytes = 64u << 20;
// Buffers that grew beyond this for one answer are given back afterwards.
constexpr std::size_t kKeepBytes = 1u << 20;

json::parse_options Options() {
  json::parse_options options;
  options.max_depth = 10000;
  options.allow_invalid_utf8 = true;  // made U+FFFD when texts are stored
  return options;
}

// Only checks syntax: used to find where a broken value went wrong.
struct NullHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t, json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

int Hex4(const char* p) {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

std::string CharacterName(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f) {
    if (c == '\'' || c == '\\') return std::string("'\\") + c + "'";
    return std::string("'") + c + "'";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[byte >> 4] + kHex[byte & 15] + "'";
}

}  // namespace

// The state of one read, kept per thread so that steady scraping allocates
// nothing here.
struct JsonValue::Buffers {
  struct Handler {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    explicit Handler(Buffers* b) : b(b) {}
    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) { return b->Add(JsonKind::kObjectBegin); }
    bool on_object_end(std::size_t, json::error_code&) { return b->Add(JsonKind::kObjectEnd); }
    bool on_array_begin(json::error_code&) { return b->Add(JsonKind::kArrayBegin); }
    bool on_array_end(std::size_t, json::error_code&) { return b->Add(JsonKind::kArrayEnd); }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) { return b->Part(s); }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
      return b->Last(s, JsonKind::kKey, true);
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) { return b->Part(s); }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
      return b->Last(s, JsonKind::kString, true);
    }
    bool on_number_part(json::string_view s, json::error_code&) { return b->Part(s); }
    bool on_int64(std::int64_t, json::string_view s, json::error_code&) {
      return b->Last(s, JsonKind::kNumber, false);
    }
    bool on_uint64(std::uint64_t, json::string_view s, json::error_code&) {
      return b->Last(s, JsonKind::kNumber, false);
    }
    bool on_double(double, json::string_view s, json::error_code&) {
      return b->Last(s, JsonKind::kNumber, false);
    }
    bool on_bool(bool v, json::error_code&) {
      return b->Add(v ? JsonKind::kTrue : JsonKind::kFalse);
    }
    bool on_null(json::error_code&) { return b->Add(JsonKind::kNull); }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

    Buffers* b;
  };

  Buffers() : parser(Options(), this) {}

  void Reset() {
    parser.reset();
    raw.clear();
    text.clear();
    tokens.clear();
    scanned = fed = 0;
    in_string = in_text = started = finished = false;
    error.reset();
    if (raw.capacity() > kKeepBytes) raw.shrink_to_fit();
    if (text.capacity() > kKeepBytes) text.shrink_to_fit();
    if (tokens.capacity() > kKeepBytes / sizeof(JsonToken)) tokens.shrink_to_fit();
  }

  bool Add(JsonKind kind) {
    tokens.push_back({kind});
    return true;
  }
  bool Part(json::string_view s) {
    if (!in_text) {
      in_text = true;
      text_begin = text.size();
    }
    text.append(s.data(), s.size());
    return true;
  }
  bool Last(json::string_view s, JsonKind kind, bool sanitize) {
    Part(s);
    in_text = false;
    if (sanitize) util::SanitizeUtf8(text, text_begin);
    tokens.push_back({kind, static_cast<std::uint32_t>(text_begin),
                      static_cast<std::uint32_t>(text.size() - text_begin)});
    return true;
  }

  // Boost.JSON refuses \u escapes of surrogates that are not a pair; the
  // answer rules make them U+FFFD. So such escapes are rewritten to \ufffd (of
  // the same length) before the parser sees them. Returns the end of the
  // bytes that are final: an escape cut off by the end of a piece waits for
  // the next one.
  std::size_t MendSurrogates(bool last) {
    char* s = raw.data();
    const std::size_t n = raw.size();
    std::size_t i = scanned;
    while (i < n) {
      const char c = s[i];
      if (!in_string) {
        in_string = c == '"';
        ++i;
        continue;
      }
      if (c == '"') {
        in_string = false;
        ++i;
        continue;
      }
      if (c != '\\') {
        ++i;
        continue;
      }
      if (i + 6 > n && !last) break;
      if (i + 6 > n || s[i + 1] != 'u') {
        i += 2;
        continue;
      }
      const int unit = Hex4(s + i + 2);
      if (unit < 0xd800 || unit > 0xdfff) {
        i += unit < 0 ? 2 : 6;
        continue;
      }
      if (unit <= 0xdbff) {
        if (i + 12 > n && !last) break;
        if (i + 12 <= n && s[i + 6] == '\\' && s[i + 7] == 'u') {
          const int low = Hex4(s + i + 8);
          if (low >= 0xdc00 && low <= 0xdfff) {
            i += 12;
            continue;
          }
        }
      }
      std::copy_n("\\ufffd", 6, s + i);
      i += 6;
    }
    scanned = std::min(i, n);
    return scanned;
  }

  // Feeds what is final to the parser; false once the value is complete or broken.
  bool Feed(bool last) {
    const std::size_t end = MendSurrogates(last);
    json::error_code ec;
    parser.write_some(!last, raw.data() + fed, end - fed, ec);
    if (ec) {
      Fail(ec, end);
      return false;
    }
    fed = end;
    if (parser.done()) {
      finished = true;
      return false;
    }
    return true;
  }

  // Finds the offending byte by parsing again, the failing part byte by byte.
  void Fail(json::error_code ec, std::size_t end) {
    if (ec == json::error::incomplete) {
      error = util::Error(started ? "json: unexpected end of input"
                                  : "json: no value before the end of input");
      return;
    }
    if (ec == json::error::too_deep) {
      error = util::Error("json: exceeded the maximum nesting depth");
      return;
    }
    json::basic_parser<NullHandler> check(Options());
    json::error_code again;
    check.write_some(true, raw.data(), fed, again);
    for (std::size_t i = fed; !again && i < end; ++i) {
      check.write_some(true, raw.data() + i, 1, again);
      if (again) {
        error = util::Error("json: invalid character " + CharacterName(raw[i]) + " at offset " +
                            std::to_string(i));
        return;
      }
    }
    error = util::Error("json: " + ec.message());
  }

  json::basic_parser<Handler> parser;
  std::string raw;   // the bytes of the value so far (surrogate escapes mended)
  std::string text;  // texts of the tokens
  std::vector<JsonToken> tokens;
  std::size_t scanned = 0;  // raw[0, scanned) has been mended
  std::size_t fed = 0;      // raw[0, fed) has been parsed
  std::size_t text_begin = 0;
  bool in_string = false;  // the mending scan is inside a string
  bool in_text = false;    // a key, string or number arrives in parts
  bool started = false;    // a non-blank byte has arrived
  bool finished = false;
  bool in_use = false;
  std::optional<util::Error> error;
};

JsonValue::JsonValue() {
  thread_local Buffers cached;
  owned_ = cached.in_use;
  buffers_ = owned_ ? new Buffers : &cached;
  buffers_->in_use = true;
  buffers_->Reset();
}

JsonValue::~JsonValue() {
  buffers_->in_use = false;
  if (owned_) delete buffers_;
}

bool JsonValue::Write(std::string_view piece) {
  Buffers& b = *buffers_;
  if (b.finished || b.error) return false;
  if (!b.started) b.started = piece.find_first_not_of(" \t\r\n") != std::string_view::npos;
  if (b.raw.size() + piece.size() > kMaxValueBytes) {
    b.error =
        util::Error("json: value larger than " + std::to_string(kMaxValueBytes >> 20) + " MiB");
    return false;
  }
  b.raw.append(piece);
  return b.Feed(false);
}

util::Status JsonValue::Finish() {
  Buffers& b = *buffers_;
  if (!b.finished && !b.error) b.Feed(true);
  if (b.error) return *b.error;
  return util::Ok();
}

std::span<const JsonToken> JsonValue::tokens() const { return buffers_->tokens; }

std::string_view JsonValue::Text(const JsonToken& token) const {
  return std::string_view(buffers_->text).substr(token.begin, token.size);
}

// ---------------------------------------------------------------------------

bool JsonBinder::EqualFold(std::string_view key, std::string_view field) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; };
  std::size_t k = 0;
  for (const char f : field) {
    if (k >= key.size()) return false;
    const char l = lower(f);
    if (lower(key[k]) == l) {
      ++k;
    } else if (l == 'k' && key.substr(k, 3) == "\xe2\x84\xaa") {  // KELVIN SIGN
      k += 3;
    } else if (l == 's' && key.substr(k, 2) == "\xc5\xbf") {  // LATIN SMALL LETTER LONG S
      k += 2;
    } else {
      return false;
    }
  }
  return k == key.size();
}

void JsonBinder::Skip() {
  int depth = 0;
  do {
    const JsonKind kind = tokens_[next_++].kind;
    if (kind == JsonKind::kObjectBegin || kind == JsonKind::kArrayBegin) ++depth;
    if (kind == JsonKind::kObjectEnd || kind == JsonKind::kArrayEnd) --depth;
  } while (depth > 0);
}

void JsonBinder::Mismatch(std::string_view expected) {
  if (!mismatch_) {
    const JsonToken& token = Peek();
    std::string found;
    switch (token.kind) {
      case JsonKind::kObjectBegin:
        found = "object";
        break;
      case JsonKind::kArrayBegin:
        found = "array";
        break;
      case JsonKind::kString:
        found = "string";
        break;
      case JsonKind::kNumber:
        found = "number " + std::string(value_.Text(token));
        break;
      case JsonKind::kNull:
        found = "null";
        break;
      default:
        found = "bool";
    }
    std::string text = "json: cannot decode " + found + " into ";
    if (path_.empty()) {
      text += "value";
    } else {
      text += "field ";
      for (std::size_t i = 0; i < path_.size(); ++i) {
        if (i > 0) text += '.';
        text += path_[i];
      }
    }
    text += " of type ";
    text += expected;
    mismatch_ = util::Error(std::move(text));
  }
  Skip();
}

void JsonBinder::Read(std::string& field) {
  const JsonToken& token = Peek();
  if (token.kind == JsonKind::kString) {
    field.assign(value_.Text(token));
    ++next_;
  } else if (token.kind == JsonKind::kNull) {
    ++next_;
  } else {
    Mismatch("string");
  }
}

namespace {

// The integer an integer literal stands for, if it fits T. A fraction, an
// exponent or a minus sign for an unsigned field do not.
template <typename T>
bool ParseInteger(std::string_view literal, T& out) {
  T value;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec != std::errc() || end != literal.data() + literal.size()) return false;
  out = value;
  return true;
}

}  // namespace

void JsonBinder::Read(std::int64_t& field) {
  const JsonToken& token = Peek();
  if (token.kind == JsonKind::kNull ||
      (token.kind == JsonKind::kNumber && ParseInteger(value_.Text(token), field))) {
    ++next_;
  } else {
    Mismatch("int64");
  }
}

void JsonBinder::Read(std::uint64_t& field) {
  const JsonToken& token = Peek();
  if (token.kind == JsonKind::kNull ||
      (token.kind == JsonKind::kNumber && ParseInteger(value_.Text(token), field))) {
    ++next_;
  } else {
    Mismatch("uint64");
  }
}

template <typename T>
void JsonBinder::ReadList(std::optional<std::vector<T>>& field, std::string_view type) {
  const JsonKind kind = Peek().kind;
  if (kind == JsonKind::kNull) {
    ++next_;
    field.reset();
  } else if (kind == JsonKind::kArrayBegin) {
    ++next_;
    auto& list = field.emplace();
    while (Peek().kind != JsonKind::kArrayEnd) Read(list.emplace_back());
    ++next_;
  } else {
    Mismatch(type);
  }
}

void JsonBinder::Read(std::optional<std::vector<std::string>>& field) {
  ReadList(field, "[]string");
}

void JsonBinder::Read(std::optional<std::vector<std::int64_t>>& field) {
  ReadList(field, "[]int64");
}

}  // namespace mirt::api
