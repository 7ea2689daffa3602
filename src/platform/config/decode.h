// Decoding a configuration block into a record described by a constant field table:
//
//   struct Client { std::string Token, URL; };
//   const config::Record<Client> kClientRecord{
//       {"token", &Client::Token},
//       {"url", &Client::URL},
//   };
//   struct Top { Client API; std::optional<Log> Log; std::string Listen; };
//   const config::Record<Top> kTopRecord{
//       {"api", &Top::API, kClientRecord},    // a nested record
//       {"log", &Top::Log, kLogRecord},       // an optional record
//       {"listen", &Top::Listen},
//   };
//   util::Status status = config::Decode(tree, kTopRecord, top);
//
// A field is found under its key spelled exactly, else under a key equal to it with case
// ignored (the first such key in byte order). Members a table does not list are never
// filled; keys no field claims are ignored (or refused, for a table made with
// UnknownKeys::kRefuse: "unknown key 'tls_server_config.certfile'"), and DecodeReporting
// names them; a null value leaves the field as it is.
// Plain members may be std::string, std::int64_t, bool, double, Block (a free-form block),
// Value (anything), or a std::vector of those; values convert between the plain kinds as
// configuration written as text (the environment) needs. StrictText and Custom fields
// accept text only.
//
// Every problem is gathered; the failure reads "2 error(s) decoding:\n\n* p1\n* p2" with
// the problems in byte order, each naming its field by the keys from the top joined by "."
// and list elements as "[i]" ('log.OutputPaths[0]').
//
// KeyPaths(record) lists every key path a table reads ("api.tls.ca_file"), for the
// documentation and the checks that compare it with the table.
//
// A field keeps a reference to its nested record's table, so tables are meant to be
// constants with static storage.
//
// Thread safety: tables are immutable once built and may be shared; Decode writes only
// the record it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/config/value.h"
#include "platform/util/result.h"

namespace mirt::config {

template <typename R>
class Record;

namespace decode_internal {

// Which keys of the blocks decoded as records some field took: kept when asked for.
struct KeyUse {
  std::vector<std::pair<std::string, const Block*>> records;  // key path and block
  std::set<const Value*> taken;
};

// The problems gathered so far; `keys`, when set, notes which keys the fields took.
struct Problems : std::vector<std::string> {
  KeyUse* keys = nullptr;
};

std::string Join(const std::string& path, std::string_view key);
const Value* Find(const Block& block, std::string_view key);
// False, with the problem "'path' expected a map, got 'kind'", when value is no block.
bool ExpectBlock(const Value& value, const std::string& path, Problems& problems);
// The problems "unknown key 'path.key'" for each key of `block` none of `known` claims.
void RefuseUnknown(const Block& block, const std::vector<std::string_view>& known,
                   const std::string& path, Problems& problems);
void ExpectedType(const Value& value, std::string_view type, const std::string& path,
                  Problems& problems);
void Failed(const util::Error& error, const std::string& path, Problems& problems);
util::Status Gathered(Problems& problems);
// The key paths of the blocks in `use.records` that no field took, sorted, each once.
std::vector<std::string> UntakenKeys(const KeyUse& use);

void Convert(const Value& value, std::string& out, const std::string& path, Problems& problems);
void Convert(const Value& value, std::int64_t& out, const std::string& path, Problems& problems);
void Convert(const Value& value, bool& out, const std::string& path, Problems& problems);
void Convert(const Value& value, double& out, const std::string& path, Problems& problems);
void Convert(const Value& value, Block& out, const std::string& path, Problems& problems);
void Convert(const Value& value, Value& out, const std::string& path, Problems& problems);

template <typename E>
void Convert(const Value& value, std::vector<E>& out, const std::string& path, Problems& problems) {
  if (value.Is<Null>()) return;
  const List* list = value.GetIf<List>();
  const Block* block = value.GetIf<Block>();
  std::vector<E> result;
  if (list != nullptr) {
    result.resize(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
      Convert((*list)[i], result[i], path + "[" + std::to_string(i) + "]", problems);
    }
  } else if (block == nullptr || !block->empty()) {
    // A single value stands for a list of one; text is not split.
    result.resize(1);
    Convert(value, result[0], path + "[0]", problems);
  }
  out = std::move(result);
}

template <typename R>
void DecodeRecord(const Block& block, const Record<R>& record, R& out, const std::string& path,
                  Problems& problems);

}  // namespace decode_internal

template <typename R>
std::vector<std::string> KeyPaths(const Record<R>& record, const std::string& path = "");

// One member of record R and the key it is configured under.
template <typename R>
class Field {
 public:
  using Decoder = std::function<void(const Value& value, R& record, const std::string& path,
                                     decode_internal::Problems& problems)>;
  // Appends the key paths a field at `path` reads below it.
  using KeyLister = std::function<void(const std::string& path, std::vector<std::string>& out)>;

  // A plain member.
  template <typename M>
  Field(std::string key, M R::*member)  // NOLINT: implicit, for brace-initialised tables
      : key_(std::move(key)),
        decode_([member](const Value& value, R& record, const std::string& path,
                         decode_internal::Problems& problems) {
          decode_internal::Convert(value, record.*member, path, problems);
        }) {
    if constexpr (std::is_same_v<M, Block>) {
      keys_ = [](const std::string& path, std::vector<std::string>& out) {
        out.push_back(path + ".*");
      };
    }
  }

  // A nested record, decoded field by field from a block.
  template <typename M>
  Field(std::string key, M R::*member, const Record<M>& nested)
      : key_(std::move(key)),
        decode_([member, &nested](const Value& value, R& record, const std::string& path,
                                  decode_internal::Problems& problems) {
          if (!decode_internal::ExpectBlock(value, path, problems)) return;
          decode_internal::DecodeRecord(value.Get<Block>(), nested, record.*member, path, problems);
        }),
        keys_(NestedKeys(nested)) {}

  // An optional record: present whenever its key holds a block, even an empty one.
  template <typename M>
  Field(std::string key, std::optional<M> R::*member, const Record<M>& nested)
      : key_(std::move(key)),
        decode_([member, &nested](const Value& value, R& record, const std::string& path,
                                  decode_internal::Problems& problems) {
          if (!decode_internal::ExpectBlock(value, path, problems)) return;
          std::optional<M>& target = record.*member;
          if (!target) target.emplace();
          decode_internal::DecodeRecord(value.Get<Block>(), nested, *target, path, problems);
        }),
        keys_(NestedKeys(nested)) {}

  // Any other conversion; `keys` lists what it reads below its key when that is a block.
  Field(std::string key, Decoder decode, KeyLister keys = nullptr)
      : key_(std::move(key)), decode_(std::move(decode)), keys_(std::move(keys)) {}

  const std::string& key() const { return key_; }
  void Decode(const Value& value, R& record, const std::string& path,
              decode_internal::Problems& problems) const {
    decode_(value, record, path, problems);
  }
  // `path` itself for a value, the nested table's paths for a record, "path.*" for a
  // free-form block.
  void AppendKeyPaths(const std::string& path, std::vector<std::string>& out) const {
    if (keys_) return keys_(path, out);
    out.push_back(path);
  }

 private:
  template <typename M>
  static KeyLister NestedKeys(const Record<M>& nested) {
    return [&nested](const std::string& path, std::vector<std::string>& out) {
      for (std::string& key : KeyPaths(nested, path)) out.push_back(std::move(key));
    };
  }

  std::string key_;
  Decoder decode_;
  KeyLister keys_;
};

// A text member that takes text only: any other kind is a problem, where a plain text
// member would accept numbers and booleans.
template <typename R>
Field<R> StrictText(std::string key, std::string R::*member) {
  return Field<R>(std::move(key), [member](const Value& value, R& record, const std::string& path,
                                           decode_internal::Problems& problems) {
    if (const std::string* text = value.GetIf<std::string>()) {
      record.*member = *text;
    } else {
      decode_internal::ExpectedType(value, "string", path, problems);
    }
  });
}

// A member read from text by `convert`, a callable util::Status(std::string_view, M&).
// Other kinds are a problem as for StrictText; a failed conversion is the problem
// "error decoding 'path': " followed by its error's text.
template <typename R, typename M, typename Convert>
Field<R> Custom(std::string key, M R::*member, Convert convert) {
  return Field<R>(std::move(key),
                  [member, convert](const Value& value, R& record, const std::string& path,
                                    decode_internal::Problems& problems) {
                    const std::string* text = value.GetIf<std::string>();
                    if (text == nullptr)
                      return decode_internal::ExpectedType(value, "string", path, problems);
                    util::Status status = convert(std::string_view(*text), record.*member);
                    if (!status) decode_internal::Failed(status.error(), path, problems);
                  });
}

// An integer member that must lie within [min, max]; a value outside is the
// problem "error decoding 'path': N is out of range MIN..MAX".
template <typename R>
Field<R> Bounded(std::string key, std::int64_t R::*member, std::int64_t min, std::int64_t max) {
  return Field<R>(std::move(key), [member, min, max](const Value& value, R& record,
                                                     const std::string& path,
                                                     decode_internal::Problems& problems) {
    std::int64_t number = record.*member;
    const std::size_t before = problems.size();
    decode_internal::Convert(value, number, path, problems);
    if (problems.size() != before) return;
    if (number < min || number > max) {
      return decode_internal::Failed(util::Error(std::to_string(number) + " is out of range " +
                                                 std::to_string(min) + ".." + std::to_string(max)),
                                     path, problems);
    }
    record.*member = number;
  });
}

// What a table does with keys of its block that no field claims.
enum class UnknownKeys { kIgnore, kRefuse };

// The field table of record R.
template <typename R>
class Record {
 public:
  Record(std::initializer_list<Field<R>> fields, UnknownKeys unknown = UnknownKeys::kIgnore)
      : fields_(fields), unknown_(unknown) {}
  const std::vector<Field<R>>& fields() const { return fields_; }
  UnknownKeys unknown_keys() const { return unknown_; }

 private:
  std::vector<Field<R>> fields_;
  UnknownKeys unknown_;
};

// Fills `out` from `block` by `record`. Fields whose values convert are filled even when
// others fail.
template <typename R>
util::Status Decode(const Block& block, const Record<R>& record, R& out) {
  decode_internal::Problems problems;
  decode_internal::DecodeRecord(block, record, out, "", problems);
  return decode_internal::Gathered(problems);
}

// Every key path `record` reads below `path`, in table order: "listen", "api.tls.ca_file"; a
// free-form block ends in "*" ("log.InitialFields.*"), and a block of named entries has "*"
// in the place of their names ("probe.modules.*.api.url").
template <typename R>
std::vector<std::string> KeyPaths(const Record<R>& record, const std::string& path) {
  std::vector<std::string> out;
  for (const Field<R>& field : record.fields()) {
    field.AppendKeyPaths(decode_internal::Join(path, field.key()), out);
  }
  return out;
}

// As Decode, and names in `unknown_keys` every key that no field took: its key path
// ("api.urll"), sorted. Keys inside free-form blocks and plain values are never unknown; a
// key that lost to one spelled exactly as its field is ("API" beside "api") is.
template <typename R>
util::Status DecodeReporting(const Block& block, const Record<R>& record, R& out,
                             std::vector<std::string>& unknown_keys) {
  decode_internal::KeyUse use;
  decode_internal::Problems problems;
  problems.keys = &use;
  decode_internal::DecodeRecord(block, record, out, "", problems);
  unknown_keys = decode_internal::UntakenKeys(use);
  return decode_internal::Gathered(problems);
}

template <typename R>
void decode_internal::DecodeRecord(const Block& block, const Record<R>& record, R& out,
                                   const std::string& path, Problems& problems) {
  if (problems.keys != nullptr) problems.keys->records.emplace_back(path, &block);
  for (const Field<R>& field : record.fields()) {
    const Value* value = Find(block, field.key());
    if (value != nullptr && problems.keys != nullptr) problems.keys->taken.insert(value);
    if (value == nullptr || value->Is<Null>()) continue;
    field.Decode(*value, out, Join(path, field.key()), problems);
  }
  if (record.unknown_keys() == UnknownKeys::kRefuse) {
    std::vector<std::string_view> known;
    known.reserve(record.fields().size());
    for (const Field<R>& field : record.fields()) known.push_back(field.key());
    RefuseUnknown(block, known, path, problems);
  }
}

}  // namespace mirt::config
