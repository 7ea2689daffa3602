// Reading the media server's answers: JsonReader takes a body piece by piece,
// checks the syntax of its first JSON value and stores the value into a record
// while it parses, in one pass, by the answer rules (exact key, else caseless
// key; null keeps text and numbers, clears lists and references; the first
// type mismatch is reported after everything else has been stored). How a
// record takes its fields is a constant table of JsonField (records_json.h).
// Private to api/.
//
// Thread safety: an instance belongs to one call on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/json_counts.h"
#include "platform/http_client/exchange.h"
#include "platform/util/memory_budget.h"
#include "platform/util/result.h"

namespace mirt::api {

// What a record field holds, and so which JSON values it takes.
enum class JsonSlot : std::uint8_t {
  kString,   // std::string
  kInt64,    // std::int64_t
  kUint64,   // std::uint64_t
  kStrings,  // std::optional<std::vector<std::string>>
  kInt64s,   // std::optional<std::vector<std::int64_t>>
  kRecord,   // std::optional<R>: a reference
  kRecords,  // std::optional<std::vector<std::optional<R>>>: a list of references
  // Tolerant: a value of another kind, null or a number no double holds leaves them absent.
  kNumber,  // std::optional<double>: any JSON number
  kCounts,  // JsonCounts: an object of numbers by name; other members are left out
};

// A kCounts member's name is taken exactly (no case folding), made valid UTF-8;
// a name longer than this is left out with its value.
inline constexpr std::size_t kMaxCountName = 256;

struct JsonRules;

// A key's length and three of its bytes (first, middle, last) with bit 5 set
// (which makes ASCII capitals small), as one number. Equal keys have equal
// signatures, and so have ASCII keys equal under case folding; one comparison
// tells most others apart.
constexpr std::uint64_t JsonKeySignature(std::string_view key) {
  if (key.empty()) return 0;
  const auto byte = [](char c) -> std::uint64_t { return static_cast<unsigned char>(c); };
  return (std::uint64_t{key.size()} << 24 | byte(key[0]) << 16 | byte(key[key.size() / 2]) << 8 |
          byte(key.back())) |
         0x202020;
}

// How one record field takes its value. Made by JsonMember below.
struct JsonField {
  std::string_view key;
  std::uint64_t signature;        // JsonKeySignature(key)
  void* (*member)(void* record);  // the field in a record of the table's type
  const JsonRules* rules;         // kRecord, kRecords: how their records are read
  JsonSlot slot;
  bool object_as_list;  // kRecords: a lone object is a list of that one entry
};

// How a record type R is read: its name (for error texts), its fields, and what
// the reader needs to make and clear references to R without knowing R.
struct JsonRules {
  std::string_view name;
  std::span<const JsonField> fields;
  std::size_t entry_size;             // sizeof(std::optional<R>): what a list entry costs
  void* (*emplace)(void* reference);  // std::optional<R>: a new R, returned
  void (*reset)(void* reference);
  void* (*emplace_list)(void* references);  // std::optional<std::vector<std::optional<R>>>:
  void (*reset_list)(void* references);     // a new empty list, returned
  void* (*append)(void* list);  // std::vector<std::optional<R>>: a new absent entry, returned
};

// JsonRules known to be those of R, so that a field cannot name the rules of
// another type.
template <typename R>
struct JsonRecord {
  JsonRules rules;
};

template <typename R>
constexpr JsonRecord<R> MakeJsonRecord(std::string_view name, std::span<const JsonField> fields) {
  return {{
      .name = name,
      .fields = fields,
      .entry_size = sizeof(std::optional<R>),
      .emplace = [](void* p) -> void* { return &static_cast<std::optional<R>*>(p)->emplace(); },
      .reset = [](void* p) { static_cast<std::optional<R>*>(p)->reset(); },
      .emplace_list = [](void* p) -> void* {
        return &static_cast<std::optional<std::vector<std::optional<R>>>*>(p)->emplace();
      },
      .reset_list =
          [](void* p) { static_cast<std::optional<std::vector<std::optional<R>>>*>(p)->reset(); },
      .append = [](void* p) -> void* {
        return &static_cast<std::vector<std::optional<R>>*>(p)->emplace_back();
      },
  }};
}

namespace json_detail {

template <typename T>
struct Member;
template <typename C, typename T>
struct Member<T C::*> {
  using Record = C;
  using Type = T;
};

template <auto M>
void* MemberOf(void* record) {
  return &(static_cast<typename Member<decltype(M)>::Record*>(record)->*M);
}

template <typename T>
constexpr bool kAlwaysFalse = false;

template <typename T>
constexpr JsonSlot SlotOf() {
  if constexpr (std::is_same_v<T, std::string>) {
    return JsonSlot::kString;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return JsonSlot::kInt64;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return JsonSlot::kUint64;
  } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) {
    return JsonSlot::kStrings;
  } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::int64_t>>>) {
    return JsonSlot::kInt64s;
  } else if constexpr (std::is_same_v<T, std::optional<double>>) {
    return JsonSlot::kNumber;
  } else if constexpr (std::is_same_v<T, JsonCounts>) {
    return JsonSlot::kCounts;
  } else {
    static_assert(kAlwaysFalse<T>, "no JSON slot for this field type");
  }
}

}  // namespace json_detail

// A text, integer or list-of-those field, by its member pointer.
template <auto M>
constexpr JsonField JsonMember(std::string_view key) {
  using T = typename json_detail::Member<decltype(M)>::Type;
  return {key,     JsonKeySignature(key),    &json_detail::MemberOf<M>,
          nullptr, json_detail::SlotOf<T>(), false};
}

// A reference (std::optional<R>) or a list of references
// (std::optional<std::vector<std::optional<R>>>) read by `record`.
template <auto M, typename R>
constexpr JsonField JsonMember(std::string_view key, const JsonRecord<R>& record,
                               bool object_as_list = false) {
  using T = typename json_detail::Member<decltype(M)>::Type;
  constexpr bool kReference = std::is_same_v<T, std::optional<R>>;
  static_assert(kReference || std::is_same_v<T, std::optional<std::vector<std::optional<R>>>>,
                "the field does not hold records of this type");
  return {key,
          JsonKeySignature(key),
          &json_detail::MemberOf<M>,
          &record.rules,
          kReference ? JsonSlot::kRecord : JsonSlot::kRecords,
          object_as_list};
}

// What one answer may make the reader store.
struct JsonLimits {
  // Entries of any one list (names, numbers or records, nested lists too) or kCounts object.
  std::size_t max_list_entries = 100000;
  // Where the bytes the read holds (the value's buffered bytes, the parts of a text, the
  // records stored) are drawn from as they arrive; none: only the bounds here apply. When
  // it runs out the read fails.
  util::MemoryBudget* memory = nullptr;
  // Bytes kept of one name in a list of names; a longer one is stored cut to one byte more,
  // so that it still shows as too long. 0: no limit.
  std::size_t max_name_length = 0;
};

// The first JSON value of a byte stream, stored into a record while it is
// parsed; texts stored are valid UTF-8 (invalid bytes and unpaired surrogate
// escapes made U+FFFD). Stops taking bytes once the value is complete or
// broken; what follows is never parsed.
//
// Memory is bounded by the bytes received, not by what they stand for: at
// most 64 MiB are taken, blanks and values nothing takes are not kept, and
// the read fails when a list grows beyond JsonLimits or when the records
// stored would cost more than a fixed multiple of the bytes received so far.
//
// The record is written as the value arrives, so a value that turns out broken
// leaves it partly filled: a caller that must not see that reads into a copy
// and keeps it when complete() (request.cpp does).
class JsonReader : public http_client::BodySink {
 public:
  // Checks the syntax only.
  JsonReader();
  explicit JsonReader(JsonLimits limits);
  // Reads into `record`, which must outlive the reader.
  template <typename R>
  JsonReader(R& record, const JsonRecord<R>& rules, JsonLimits limits = {})
      : JsonReader(&rules.rules, &record, limits) {}
  ~JsonReader() override;
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  bool Write(std::string_view piece) override;
  // Ends the stream. The end-of-input error when no value began, the
  // unexpected-end-of-input error inside one, else the syntax or limit error
  // met, else the first type mismatch, else success.
  util::Status Finish();
  // After Finish: the value was read whole (and any mismatch aside, stored).
  bool complete() const;

  struct State;

 private:
  JsonReader(const JsonRules* rules, void* record, JsonLimits limits);

  State* state_;
  bool owned_;
};

}  // namespace mirt::api
