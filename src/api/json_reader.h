// Reading the media server's answers: JsonValue collects the first JSON value
// of a body as it streams in and checks its syntax; JsonBinder then stores it
// into a record by the answer rules (exact key, else caseless key; null keeps
// text and numbers, clears lists and references; the first type mismatch is
// reported after everything else has been stored). Private to api/.
//
// Thread safety: an instance belongs to one call on one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client/exchange.h"
#include "platform/util/result.h"

namespace mirt::api {

enum class JsonKind : std::uint8_t {
  kObjectBegin,
  kObjectEnd,
  kArrayBegin,
  kArrayEnd,
  kKey,
  kString,
  kNumber,  // text: the literal as written
  kTrue,
  kFalse,
  kNull,
};

struct JsonToken {
  JsonKind kind;
  std::uint32_t begin = 0;  // text of keys, strings and numbers, in the value's text buffer
  std::uint32_t size = 0;
};

// The first JSON value of a byte stream, as a flat list of tokens with their
// texts decoded (escapes resolved, invalid UTF-8 and unpaired surrogates made
// U+FFFD). Stops taking bytes once the value is complete or broken; what
// follows is never parsed.
class JsonValue : public http_client::BodySink {
 public:
  JsonValue();
  ~JsonValue() override;
  JsonValue(const JsonValue&) = delete;
  JsonValue& operator=(const JsonValue&) = delete;

  bool Write(std::string_view piece) override;
  // Ends the stream. The end-of-input error when no value began, the
  // unexpected-end-of-input error inside one, else the syntax error met.
  util::Status Finish();

  std::span<const JsonToken> tokens() const;
  std::string_view Text(const JsonToken& token) const;

  struct Buffers;

 private:
  Buffers* buffers_;
  bool owned_;
};

class JsonBinder;

// How one record field takes its value.
template <typename R>
struct JsonField {
  std::string_view key;
  void (*read)(JsonBinder& binder, R& record);
};

class JsonBinder {
 public:
  explicit JsonBinder(const JsonValue& value) : value_(value), tokens_(value.tokens()) {}

  // Stores the whole value into `record` (null: unchanged; not an object: a
  // mismatch). Returns the first type mismatch met, or success.
  template <typename R>
  util::Status Bind(R& record, std::string_view type, std::span<const JsonField<R>> fields) {
    if (!tokens_.empty()) {
      if (Peek().kind == JsonKind::kObjectBegin) {
        ReadObject(record, fields);
      } else if (Peek().kind == JsonKind::kNull) {
        ++next_;
      } else {
        Mismatch(type);
      }
    }
    if (mismatch_) return *mismatch_;
    return util::Ok();
  }

  void Read(std::string& field);
  void Read(std::int64_t& field);
  void Read(std::uint64_t& field);
  void Read(std::optional<std::vector<std::string>>& field);
  void Read(std::optional<std::vector<std::int64_t>>& field);

  // A reference: null makes it absent, an object fills a new record.
  template <typename R>
  void ReadReference(std::optional<R>& field, std::string_view type,
                     std::span<const JsonField<R>> fields) {
    if (Peek().kind == JsonKind::kNull) {
      ++next_;
      field.reset();
    } else if (Peek().kind == JsonKind::kObjectBegin) {
      ReadObject(field.emplace(), fields);
    } else {
      Mismatch(type);
    }
  }

  // A list of references; null entries are absent. With `object_as_list`, a
  // lone object counts as a list of that one entry.
  template <typename R>
  void ReadReferences(std::optional<std::vector<std::optional<R>>>& field, std::string_view type,
                      std::string_view element_type, std::span<const JsonField<R>> fields,
                      bool object_as_list = false) {
    const JsonKind kind = Peek().kind;
    if (kind == JsonKind::kNull) {
      ++next_;
      field.reset();
    } else if (kind == JsonKind::kObjectBegin && object_as_list) {
      field.emplace(1);
      ReadObject(field->front().emplace(), fields);
    } else if (kind == JsonKind::kArrayBegin) {
      ++next_;
      auto& list = field.emplace();
      while (Peek().kind != JsonKind::kArrayEnd) {
        std::optional<R>& entry = list.emplace_back();
        if (Peek().kind == JsonKind::kObjectBegin) {
          ReadObject(entry.emplace(), fields);
        } else if (Peek().kind == JsonKind::kNull) {
          ++next_;
        } else {
          Mismatch(element_type);
        }
      }
      ++next_;
    } else {
      Mismatch(type);
    }
  }

 private:
  const JsonToken& Peek() const { return tokens_[next_]; }

  template <typename R>
  void ReadObject(R& record, std::span<const JsonField<R>> fields) {
    ++next_;
    while (Peek().kind == JsonKind::kKey) {
      const std::string_view key = value_.Text(tokens_[next_++]);
      const JsonField<R>* field = nullptr;
      for (const JsonField<R>& f : fields) {
        if (f.key == key) {
          field = &f;
          break;
        }
      }
      if (field == nullptr) {
        for (const JsonField<R>& f : fields) {
          if (EqualFold(key, f.key)) {
            field = &f;
            break;
          }
        }
      }
      if (field == nullptr) {
        Skip();
        continue;
      }
      path_.push_back(field->key);
      field->read(*this, record);
      path_.pop_back();
    }
    ++next_;
  }

  // Equal under simple case folding, `field` being ASCII.
  static bool EqualFold(std::string_view key, std::string_view field);
  // Skips one value (all of an object or array).
  void Skip();
  // Remembers the first mismatch and skips the value found.
  void Mismatch(std::string_view expected);
  template <typename T>
  void ReadList(std::optional<std::vector<T>>& field, std::string_view type);

  const JsonValue& value_;
  std::span<const JsonToken> tokens_;
  std::size_t next_ = 0;
  std::vector<std::string_view> path_;
  std::optional<util::Error> mismatch_;
};

}  // namespace mirt::api
