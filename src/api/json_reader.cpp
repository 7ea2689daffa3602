#include "api/json_reader.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cstring>
#include <limits>

#include "platform/util/ascii.h"
#include "platform/util/case_fold.h"
#include "platform/util/utf8.h"

namespace mirt::api {
namespace {

namespace json = boost::json;

// A first value larger than this is refused: memory stays bounded whatever
// the server sends. The largest real answers (long stream lists) are far below.
// Every byte counts, blanks too.
constexpr std::size_t kMaxValueBytes = 64u << 20;
// Buffers that grew beyond this for one answer are given back afterwards.
constexpr std::size_t kKeepBytes = 1u << 20;
// A value is kept whole up to this size, so that a syntax error can be
// located by parsing it again. A longer one is taken in slices, and a second,
// syntax-only parser follows the first one slice behind, so that only the
// slice that failed has to be parsed again.
constexpr std::size_t kWholeBytes = 1u << 20;
constexpr std::size_t kSliceBytes = 64u << 10;
// The records stored from an answer may cost this many times the bytes
// received so far, plus the slack. Real answers stay far below: their texts
// and keys are longer than the records they make, and a list of empty names
// (3 bytes each as JSON, 32 as records) comes to 11 times.
constexpr std::size_t kExpansion = 16;
constexpr std::size_t kExpansionSlack = 64u << 10;
// Bytes drawn from a memory budget at a time, so that most pieces and entries need none.
constexpr std::size_t kMemoryChunk = 64u << 10;
// How much of a value an error text quotes.
constexpr std::size_t kQuotedBytes = 40;
// A number literal longer than this fits no integer field (at most 20
// characters do): only its start is kept, for the error text to quote.
constexpr std::size_t kNumberBytes = kQuotedBytes + 1;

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

// The value of four hex digits at `p`, or -1.
int Hex4(const char* p) {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = util::HexDigitValue(p[i]);
    if (digit < 0) return -1;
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
  return std::string("'\\x") + util::kLowerHexDigits[byte >> 4] + util::kLowerHexDigits[byte & 15] +
         "'";
}

// Appends a number literal to an error text: its first kQuotedBytes bytes at
// most, and "..." when there was more. A literal is ASCII, so any cut falls on
// a UTF-8 boundary.
void AppendLiteral(std::string& message, std::string_view literal) {
  message.append(literal.substr(0, kQuotedBytes));
  if (literal.size() > kQuotedBytes) message += "...";
}

// The field `key` goes to: the one of that exact name, else the first whose
// name it equals under case folding; null when there is none.
const JsonField* FindField(std::span<const JsonField> fields, std::string_view key) {
  if (key.empty()) return nullptr;  // no name is empty
  // An exact match has the folded signature too, and so has a caseless match
  // of an ASCII key (folding keeps its length): one pass over the signatures
  // finds both, the exact one first whatever the order.
  const std::uint64_t signature = JsonKeySignature(key);
  const JsonField* caseless = nullptr;
  for (const JsonField& f : fields) {
    if (f.signature != signature) continue;
    if (std::memcmp(f.key.data(), key.data(), key.size()) == 0) return &f;
    if (caseless == nullptr && util::EqualFold(key, f.key)) caseless = &f;
  }
  if (util::IsAscii(key)) return caseless;
  // Only a key that holds one of the two non-ASCII letters folding to ASCII
  // ones can match a name of another length.
  for (const JsonField& f : fields) {
    if (key.size() >= f.key.size() && util::EqualFold(key, f.key)) return &f;
  }
  return nullptr;
}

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

// The double nearest to a number literal; none when it has no finite one.
std::optional<double> ParseNumber(std::string_view literal) {
  double value;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec != std::errc() || end != literal.data() + literal.size()) return std::nullopt;
  return value;
}

// What a JSON value is, as error texts name it.
enum class Found : std::uint8_t { kObject, kArray, kString, kNumber, kBool, kNull };

bool IsContainer(Found found) { return found == Found::kObject || found == Found::kArray; }

}  // namespace

// The state of one read, kept per thread so that steady scraping allocates
// nothing here.
struct JsonReader::State {
  struct Handler {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    explicit Handler(State* s) : s(s) {}
    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) { return s->Value(Found::kObject, {}); }
    bool on_object_end(std::size_t, json::error_code&) { return s->End(); }
    bool on_array_begin(json::error_code&) { return s->Value(Found::kArray, {}); }
    bool on_array_end(std::size_t, json::error_code&) { return s->End(); }
    bool on_key_part(json::string_view t, std::size_t, json::error_code&) { return s->KeyPart(t); }
    bool on_key(json::string_view t, std::size_t, json::error_code&) { return s->Key(t); }
    bool on_string_part(json::string_view t, std::size_t, json::error_code&) {
      return s->StringPart(t);
    }
    bool on_string(json::string_view t, std::size_t, json::error_code&) {
      return s->Value(Found::kString, t);
    }
    bool on_number_part(json::string_view t, json::error_code&) { return s->NumberPart(t); }
    bool on_int64(std::int64_t, json::string_view t, json::error_code&) {
      return s->Value(Found::kNumber, t);
    }
    bool on_uint64(std::uint64_t, json::string_view t, json::error_code&) {
      return s->Value(Found::kNumber, t);
    }
    bool on_double(double, json::string_view t, json::error_code&) {
      return s->Value(Found::kNumber, t);
    }
    bool on_bool(bool, json::error_code&) { return s->Value(Found::kBool, {}); }
    bool on_null(json::error_code&) { return s->Value(Found::kNull, {}); }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

    State* s;
  };

  // An object or array being stored: a record (kRecord), a list (kStrings,
  // kInt64s, kRecords; `target` is then the vector itself) or the object of a
  // kCounts field (`target`: its JsonCounts).
  struct Frame {
    JsonSlot kind;
    void* target;
    const JsonRules* rules;  // kRecord, kRecords
    std::string_view key;    // the field it is stored in; empty for the root and list entries
    std::size_t room = 0;    // lists: how many more entries they may take
  };

  State() : parser(Options(), this), checker(Options()) {}

  void Reset(const JsonRules* rules, void* record, JsonLimits new_limits) {
    Release();
    parser.reset();
    raw.clear();
    part.clear();
    frames.clear();
    base = received = scanned = fed = 0;
    skip = 0;
    field = nullptr;
    discard = false;
    root_rules = rules;
    root = record;
    limits = new_limits;
    cost = 0;
    budget = kExpansionSlack;
    part_over = false;
    growth = raw_room = part_room = 0;
    in_part = part_cut = started = finished = checking = false;
    error.reset();
    mismatch.reset();
    if (raw.capacity() > kKeepBytes) raw.shrink_to_fit();
    if (part.capacity() > kKeepBytes) part.shrink_to_fit();
  }

  // --- Binding, event by event ----------------------------------------------

  // A key, string or number arriving in parts. Only what can matter is kept:
  // nothing of skipped values and of texts that are not stored, no more of a
  // key than the longest one that can match, of a number what an error text
  // quotes.
  bool KeyPart(std::string_view text) {
    if (skip > 0) return true;
    if (!in_part) {
      if (frames.back().kind == JsonSlot::kCounts) {
        StartPart(kMaxCountName);
      } else {
        // A field's ASCII letter may stand as a three-byte one (KELVIN SIGN).
        std::size_t longest = 0;
        for (const JsonField& f : frames.back().rules->fields) {
          longest = std::max(longest, f.key.size());
        }
        StartPart(3 * longest);
      }
    }
    AddPart(text);
    return true;
  }

  bool StringPart(std::string_view text) {
    if (skip > 0 || discard) return true;
    if (!in_part) StartPart(TextLimit());
    AddPart(text);
    return true;
  }

  bool NumberPart(std::string_view text) {
    if (skip > 0 || discard) return true;
    if (!in_part) StartPart(kNumberBytes);
    AddPart(text);
    return true;
  }

  void StartPart(std::size_t limit) {
    in_part = true;
    part_cut = false;
    part_limit = limit;
    part.clear();
  }

  void AddPart(std::string_view text) {
    if (text.size() > part_limit - part.size()) {
      part_cut = true;
      text = text.substr(0, part_limit - part.size());
    }
    if (!Grow(part, text.size(), part_room)) {
      part_over = true;
      return;
    }
    part.append(text);
  }

  // Before `more` bytes are appended to `buffer`: the room it must grow by drawn from the
  // memory budget; false when that has run out. (Room the buffer kept from earlier reads on
  // this thread, at most kKeepBytes, is not drawn again.) Every new room counts, the old ones
  // too: the allocator keeps what was freed for later, so the memory the process holds grows
  // by every room a buffer moved through.
  bool Grow(const std::string& buffer, std::size_t more, std::size_t& room) {
    const std::size_t after = buffer.size() + more;
    if (after <= buffer.capacity()) return true;
    room += std::max(after, 2 * buffer.capacity());
    return Hold();
  }

  // Draws what the read holds now from the memory budget, if it holds more than it drew;
  // false when the budget has run out.
  bool Hold() {
    if (limits.memory == nullptr) return true;
    const std::size_t need = raw_room + part_room + cost + growth;
    if (need <= taken) return true;
    return Draw(need - taken);
  }

  [[gnu::noinline]] bool Draw(std::size_t more) {
    if (const std::size_t got = limits.memory->TakeAhead(more, kMemoryChunk); got > 0) {
      taken += got;
      return true;
    }
    if (!error) {
      error = util::Error("json: the walk would hold more than api.max_walk_memory (" +
                          std::to_string(limits.memory->limit()) + " bytes) with the first " +
                          std::to_string(received) + " bytes of this answer");
    }
    return false;
  }

  void Release() {
    if (taken > 0 && limits.memory != nullptr) limits.memory->Give(taken);
    taken = 0;
  }

  // How much of a string here is kept: all of a text field, of a name in a list one byte
  // beyond the longest name taken (so that a longer one still shows as longer), nothing of
  // strings that are not stored.
  std::size_t TextLimit() const {
    if (!TakesText()) return 0;
    if (frames.back().kind == JsonSlot::kStrings && limits.max_name_length != 0) {
      return limits.max_name_length + 1;
    }
    return std::string::npos;
  }

  // Whether a string here is stored (else it is skipped or a mismatch, whose
  // error text does not quote it).
  bool TakesText() const {
    if (frames.empty()) return false;
    const JsonSlot kind = frames.back().kind;
    return kind == JsonSlot::kStrings ||
           (kind == JsonSlot::kRecord && field->slot == JsonSlot::kString);
  }

  // The whole key, string or number whose last part is `last`; part_cut tells
  // whether some of it was not kept.
  std::string_view Whole(std::string_view last) {
    if (!in_part) {
      part_cut = false;
      return last;
    }
    in_part = false;
    AddPart(last);
    return part;
  }

  bool Key(std::string_view text) {
    if (skip > 0) return true;
    // Keys only arrive in objects that are stored: all others are skipped.
    const std::string_view key = Whole(text);
    if (frames.back().kind == JsonSlot::kCounts) {
      // Judged by its length, not by the pieces it came in.
      discard = part_cut || key.size() > kMaxCountName;
      if (!discard) count_name.assign(key);
      return true;
    }
    field = part_cut ? nullptr : FindField(frames.back().rules->fields, key);
    discard = field == nullptr;
    return true;
  }

  // The start of an object or array, or a whole scalar (`text`: a string's
  // text or a number's literal). Most values of an answer are not read: they
  // are passed over here, the rest is bound out of line.
  bool Value(Found found, std::string_view text) {
    if (skip > 0) {
      if (IsContainer(found)) ++skip;
      return true;
    }
    if (discard) {
      discard = false;
      Skip(found);
      return true;
    }
    return Bind(found, text);
  }

  [[gnu::noinline]] bool Bind(Found found, std::string_view text) {
    if (found == Found::kString || found == Found::kNumber) text = Whole(text);
    if (frames.empty()) {
      if (root_rules == nullptr) {
        Skip(found);
      } else if (found == Found::kObject) {
        frames.push_back({JsonSlot::kRecord, root, root_rules, {}});
      } else if (found != Found::kNull) {  // null leaves the record as it is
        Mismatch(found, text, nullptr, root_rules->name);
      }
      return true;
    }
    // Not a reference to the frame: storing may push another.
    void* const target = frames.back().target;
    const JsonRules* const rules = frames.back().rules;
    switch (frames.back().kind) {
      case JsonSlot::kRecord:
        return Store(*field, field->member(target), found, text);
      case JsonSlot::kStrings: {
        auto& list = *static_cast<std::vector<std::string>*>(target);
        // A list of names that grows holds its old room beside its new one for a moment.
        if (list.size() == list.capacity()) growth += list.capacity() * sizeof(std::string);
        if (found == Found::kString) {
          if (limits.max_name_length != 0) text = text.substr(0, limits.max_name_length + 1);
          if (!AddEntry(sizeof(std::string) + text.size())) return false;
          // Made from the text at once: long lists of names are the largest answers.
          std::string& name = list.emplace_back(text);
          if (!util::IsAscii(text)) util::SanitizeUtf8(name);
        } else {
          if (!AddEntry(sizeof(std::string))) return false;
          StoreText(list.emplace_back(), found, text, nullptr);
        }
        break;
      }
      case JsonSlot::kInt64s:
        if (!AddEntry(sizeof(std::int64_t))) return false;
        StoreInteger(static_cast<std::vector<std::int64_t>*>(target)->emplace_back(), found, text,
                     nullptr, "int64");
        break;
      case JsonSlot::kCounts: {
        const std::optional<double> value = TolerantNumber(found, text);
        if (!value) {
          Skip(found);
          break;
        }
        if (!AddEntry(sizeof(JsonCount) + count_name.size())) return false;
        JsonCount& count = static_cast<JsonCounts*>(target)->emplace_back();
        count.name = count_name;
        if (!util::IsAscii(count.name)) util::SanitizeUtf8(count.name);
        count.value = *value;
        break;
      }
      case JsonSlot::kRecords: {
        if (!AddEntry(rules->entry_size)) return false;
        void* entry = rules->append(target);
        if (found == Found::kObject) {
          frames.push_back({JsonSlot::kRecord, rules->emplace(entry), rules, {}});
        } else if (found != Found::kNull) {
          Mismatch(found, text, nullptr, rules->name);
        }
        break;
      }
      default:
        break;
    }
    return true;
  }

  bool End() {
    if (skip > 0) {
      --skip;
    } else {
      if (frames.back().kind == JsonSlot::kCounts)
        Settle(*static_cast<JsonCounts*>(frames.back().target));
      frames.pop_back();
    }
    return true;
  }

  // Sorted by name, the last of equal names kept: an object's members are a map.
  static void Settle(JsonCounts& counts) {
    std::stable_sort(counts.begin(), counts.end(),
                     [](const JsonCount& a, const JsonCount& b) { return a.name < b.name; });
    const auto last =
        std::unique(counts.rbegin(), counts.rend(),
                    [](const JsonCount& a, const JsonCount& b) { return a.name == b.name; });
    counts.erase(counts.begin(), last.base());
  }

  // A value for `f`, the field `member` of the innermost record; false when
  // it exceeds the limits.
  bool Store(const JsonField& f, void* member, Found found, std::string_view text) {
    switch (f.slot) {
      case JsonSlot::kString:
        if (found == Found::kString && !Charge(text.size())) return false;
        StoreText(*static_cast<std::string*>(member), found, text, &f);
        break;
      case JsonSlot::kInt64:
        StoreInteger(*static_cast<std::int64_t*>(member), found, text, &f, "int64");
        break;
      case JsonSlot::kUint64:
        StoreInteger(*static_cast<std::uint64_t*>(member), found, text, &f, "uint64");
        break;
      case JsonSlot::kStrings:
        StoreList(*static_cast<std::optional<std::vector<std::string>>*>(member),
                  JsonSlot::kStrings, found, text, f, "[]string");
        break;
      case JsonSlot::kInt64s:
        StoreList(*static_cast<std::optional<std::vector<std::int64_t>>*>(member),
                  JsonSlot::kInt64s, found, text, f, "[]int64");
        break;
      case JsonSlot::kRecord:
        if (found == Found::kNull) {
          f.rules->reset(member);
        } else if (found == Found::kObject) {
          frames.push_back({JsonSlot::kRecord, f.rules->emplace(member), f.rules, f.key});
        } else {
          Mismatch(found, text, &f, f.rules->name);
        }
        break;
      case JsonSlot::kNumber: {
        auto& number = *static_cast<std::optional<double>*>(member);
        number = TolerantNumber(found, text);
        if (!number) Skip(found);
        break;
      }
      case JsonSlot::kCounts: {
        auto& counts = *static_cast<JsonCounts*>(member);
        counts.clear();
        if (found == Found::kObject) {
          frames.push_back({JsonSlot::kCounts, &counts, nullptr, f.key, limits.max_list_entries});
        } else {
          Skip(found);
        }
        break;
      }
      case JsonSlot::kRecords:
        if (found == Found::kNull) {
          f.rules->reset_list(member);
        } else if (found == Found::kArray) {
          frames.push_back({JsonSlot::kRecords, f.rules->emplace_list(member), f.rules, f.key,
                            limits.max_list_entries});
        } else if (found == Found::kObject && f.object_as_list) {
          if (!Charge(f.rules->entry_size)) return false;
          void* entry = f.rules->append(f.rules->emplace_list(member));
          frames.push_back({JsonSlot::kRecord, f.rules->emplace(entry), f.rules, f.key});
        } else {
          Mismatch(found, text, &f, f.rules->name, "[]");
        }
        break;
    }
    return true;
  }

  // A number for a tolerant field: none for other kinds and for literals longer than those
  // kept whole (whatever pieces they came in).
  std::optional<double> TolerantNumber(Found found, std::string_view text) const {
    if (found != Found::kNumber || part_cut || text.size() >= kNumberBytes) return std::nullopt;
    return ParseNumber(text);
  }

  // Counts an entry of the innermost list, which costs `size`; false when
  // that is one too many.
  bool AddEntry(std::size_t size) {
    if (frames.back().room-- == 0) return TooMany();
    return Charge(size);
  }

  // Adds what storing costs; false when the records outgrow the answer.
  bool Charge(std::size_t size) {
    cost += size;
    return (cost <= budget || Outgrown()) && Hold();
  }

  [[gnu::cold, gnu::noinline]] bool TooMany() {
    std::string message =
        "json: list of more than " + std::to_string(limits.max_list_entries) + " entries in ";
    AppendPath(message, nullptr);
    message += " (raise api.max_list_entries to allow more)";
    error = util::Error(std::move(message));
    return false;
  }

  [[gnu::cold, gnu::noinline]] bool Outgrown() {
    error = util::Error("json: records decoded from the first " + std::to_string(received) +
                        " bytes exceed " + std::to_string(kExpansion) + " times their size plus " +
                        std::to_string(kExpansionSlack >> 10) + " KiB");
    return false;
  }

  void StoreText(std::string& out, Found found, std::string_view text, const JsonField* f) {
    if (found == Found::kString) {
      out.assign(text);
      if (!util::IsAscii(text)) util::SanitizeUtf8(out);
    } else if (found != Found::kNull) {
      Mismatch(found, text, f, "string");
    }
  }

  template <typename T>
  void StoreInteger(T& out, Found found, std::string_view text, const JsonField* f,
                    std::string_view type) {
    if (found == Found::kNull || (found == Found::kNumber && ParseInteger(text, out))) return;
    Mismatch(found, text, f, type);
  }

  template <typename T>
  void StoreList(std::optional<std::vector<T>>& out, JsonSlot kind, Found found,
                 std::string_view text, const JsonField& f, std::string_view type) {
    if (found == Found::kNull) {
      out.reset();
    } else if (found == Found::kArray) {
      frames.push_back({kind, &out.emplace(), nullptr, f.key, limits.max_list_entries});
    } else {
      Mismatch(found, text, &f, type);
    }
  }

  // A value nothing takes.
  void Skip(Found found) {
    if (IsContainer(found)) skip = 1;
  }

  // Remembers the first mismatch and skips the value found. `f`: the field of
  // the innermost record the value was for; null for list entries and the root.
  void Mismatch(Found found, std::string_view text, const JsonField* f, std::string_view type,
                std::string_view type_prefix = {}) {
    Skip(found);
    if (mismatch) return;
    static constexpr std::string_view kFound[] = {"object", "array", "string",
                                                  "number", "bool",  "null"};
    std::string message = "json: cannot decode ";
    message += kFound[static_cast<int>(found)];
    if (found == Found::kNumber) {
      message += ' ';
      AppendLiteral(message, text);
    }
    message += " into ";
    AppendPath(message, f);
    message += " of type ";
    message += type_prefix;
    message += type;
    mismatch = util::Error(std::move(message));
  }

  // Names where the innermost value goes ("field response.stream.tracks"), or
  // "value" for the root. `f`: the field of the innermost record it is for.
  void AppendPath(std::string& message, const JsonField* f) const {
    std::size_t names = 0;
    const auto add = [&](std::string_view key) {
      if (key.empty()) return;
      message += names++ == 0 ? "field " : ".";
      message += key;
    };
    for (const Frame& frame : frames) add(frame.key);
    if (f != nullptr) add(f->key);
    if (names == 0) message += "value";
  }

  // --- Syntax ---------------------------------------------------------------

  // Boost.JSON refuses \u escapes of surrogates that are not a pair; the
  // answer rules make them U+FFFD. So such escapes are rewritten to \ufffd (of
  // the same length) before the parser sees them. Returns the end of the
  // bytes that are final: an escape cut off by the end of a piece waits for
  // the next one.
  //
  // Every backslash is taken as the start of an escape, inside strings or
  // not: outside a string it is a syntax error the parser stops at, so what
  // is made of the bytes after it does not matter, and that it waits too
  // only delays the error by a piece. Most answers hold no backslash at all,
  // and cost one memchr here.
  std::size_t MendSurrogates(bool last) {
    char* s = raw.data();
    const std::size_t n = raw.size();
    std::size_t i = scanned;
    while (i < n) {
      const void* found = std::memchr(s + i, '\\', n - i);
      if (found == nullptr) {
        i = n;
        break;
      }
      i = static_cast<std::size_t>(static_cast<const char*>(found) - s);
      if (i + 6 > n) {
        if (i + 1 < n && s[i + 1] != 'u') {
          i += 2;
          continue;
        }
        if (!last) break;
        i = n;
        break;
      }
      if (s[i + 1] != 'u') {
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

  // Takes a piece of the stream; false once the value is complete or broken.
  bool Take(std::string_view piece) {
    if (received + piece.size() > kMaxValueBytes) {
      error =
          util::Error("json: value larger than " + std::to_string(kMaxValueBytes >> 20) + " MiB");
      return false;
    }
    if (!checking && raw.size() + piece.size() <= kWholeBytes) return Feed(piece, false);
    if (!checking) {
      checking = true;
      checker.reset();
      json::error_code ec;
      checker.write_some(true, raw.data(), fed, ec);  // parsed already: no error
      Drop();
    }
    while (!piece.empty()) {
      const std::string_view slice = piece.substr(0, kSliceBytes);
      piece.remove_prefix(slice.size());
      if (!Feed(slice, false)) return false;
      Drop();
    }
    return true;
  }

  // Appends `piece` and feeds what is final to the parser (and to the
  // checker, which stays level with it); false once the value is complete or
  // broken.
  bool Feed(std::string_view piece, bool last) {
    if (!Grow(raw, piece.size(), raw_room)) return false;
    raw.append(piece);
    received += piece.size();
    budget = kExpansion * received + kExpansionSlack;
    const std::size_t end = MendSurrogates(last);
    json::error_code ec;
    parser.write_some(!last, raw.data() + fed, end - fed, ec);
    if (part_over) return false;
    if (ec) {
      if (!error) Fail(ec, end);  // else a limit stopped the parser
      return false;
    }
    if (parser.done()) {
      finished = true;
      return false;
    }
    if (checking) checker.write_some(true, raw.data() + fed, end - fed, ec);
    fed = end;
    return true;
  }

  // Forgets the bytes parsed, keeping those held back.
  void Drop() {
    raw.erase(0, fed);
    base += fed;
    scanned -= fed;
    fed = 0;
  }

  // Finds the offending byte by parsing again, the failing part byte by byte:
  // a value kept whole from its start, a longer one from where the checker is.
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
    json::error_code again;
    if (!checking) {
      checker.reset();
      checker.write_some(true, raw.data(), fed, again);
    }
    for (std::size_t i = fed; !again && i < end; ++i) {
      checker.write_some(true, raw.data() + i, 1, again);
      if (again) {
        error = util::Error("json: invalid character " + CharacterName(raw[i]) + " at offset " +
                            std::to_string(base + i));
        return;
      }
    }
    error = util::Error("json: " + ec.message());
  }

  json::basic_parser<Handler> parser;
  json::basic_parser<NullHandler> checker;
  bool checking = false;  // the value is taken in slices, the checker following
  // The bytes of the value from its offset `base` on (surrogate escapes
  // mended): all of them while it is kept whole, else the last slice and
  // what was held back before it.
  std::string raw;
  std::size_t base = 0;
  std::size_t received = 0;  // bytes of the value taken so far
  std::size_t scanned = 0;   // raw[0, scanned) has been mended
  std::size_t fed = 0;       // raw[0, fed) has been parsed
  bool started = false;      // a non-blank byte has arrived
  bool finished = false;
  bool in_use = false;
  std::optional<util::Error> error;

  const JsonRules* root_rules = nullptr;  // null: the value is only checked
  void* root = nullptr;
  std::vector<Frame> frames;
  std::size_t skip = 0;              // depth in a value nothing takes
  const JsonField* field = nullptr;  // where the value after the last key goes
  bool discard = false;              // the value after the last key goes nowhere
  std::string count_name;            // kCounts: the name of the member that follows
  std::string part;                  // the parts so far of a key, string or number
  std::size_t part_limit = 0;        // how much of them is kept
  bool in_part = false;
  bool part_cut = false;  // some of them were not kept
  JsonLimits limits;
  std::size_t cost = 0;      // what the records stored cost, roughly
  std::size_t budget = 0;    // what they may cost after the bytes received
  std::size_t taken = 0;     // drawn from limits.memory for this read
  std::size_t growth = 0;    // room of lists of names beyond their entries' cost, roughly
  std::size_t raw_room = 0;  // the most room raw and part have held during this read
  std::size_t part_room = 0;
  bool part_over = false;  // a text's parts ran out of limits.memory
  std::optional<util::Error> mismatch;
};

JsonReader::JsonReader() : JsonReader(nullptr, nullptr, {}) {}

JsonReader::JsonReader(JsonLimits limits) : JsonReader(nullptr, nullptr, limits) {}

JsonReader::JsonReader(const JsonRules* rules, void* record, JsonLimits limits) {
  thread_local State cached;
  owned_ = cached.in_use;
  state_ = owned_ ? new State : &cached;
  state_->in_use = true;
  state_->Reset(rules, record, limits);
}

JsonReader::~JsonReader() {
  state_->Release();
  state_->in_use = false;
  if (owned_) delete state_;
}

bool JsonReader::Write(std::string_view piece) {
  State& s = *state_;
  if (s.finished || s.error) return false;
  if (!s.started) s.started = piece.find_first_not_of(" \t\r\n") != std::string_view::npos;
  return s.Take(piece);
}

util::Status JsonReader::Finish() {
  State& s = *state_;
  if (!s.finished && !s.error) s.Feed({}, true);
  if (s.error) return *s.error;
  if (s.mismatch) return *s.mismatch;
  return util::Ok();
}

bool JsonReader::complete() const { return state_->finished && !state_->error; }

}  // namespace mirt::api
