#include "platform/config/json_parser.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "platform/config/parser.h"

namespace mirt::config {

namespace {

namespace json = boost::json;

util::Error ErrorAt(std::string_view document, std::size_t offset, std::string_view reason) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < document.size(); ++i) {
    if (document[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return util::Error("json: line " + std::to_string(line) + ", column " + std::to_string(column) +
                     ": " + std::string(reason));
}

struct OverBudget {};

// The parser's depth limit bounds this recursion. A JSON document holds no more values than
// bytes, but one of some megabytes still outgrows the budget.
Value Convert(const json::value& value, ValueBudget& budget) {
  const std::size_t text = value.is_string() ? value.get_string().size() : 0;
  if (!budget.Spend(ValueCost(text))) throw OverBudget{};
  switch (value.kind()) {
    case json::kind::null:
      return Null{};
    case json::kind::bool_:
      return value.get_bool();
    case json::kind::int64:
      return static_cast<double>(value.get_int64());
    case json::kind::uint64:
      return static_cast<double>(value.get_uint64());
    case json::kind::double_:
      return value.get_double();
    case json::kind::string:
      return std::string_view(value.get_string());
    case json::kind::array: {
      List list;
      list.reserve(value.get_array().size());
      for (const json::value& element : value.get_array()) list.push_back(Convert(element, budget));
      return list;
    }
    case json::kind::object: {
      Block block;
      for (const auto& member : value.get_object()) {
        if (!budget.Spend(ValueCost(member.key().size()) - 1)) throw OverBudget{};
        block.insert_or_assign(std::string(member.key()), Convert(member.value(), budget));
      }
      return block;
    }
  }
  return Null{};
}

}  // namespace

util::Result<Block> ParseJson(std::string_view document) try {
  json::monotonic_resource resource;
  json::parse_options options;
  options.max_depth = kMaxNesting;
  json::stream_parser parser(&resource, options);
  boost::system::error_code ec;
  std::size_t consumed = parser.write(document.data(), document.size(), ec);
  if (!ec) parser.finish(ec);
  if (ec) return ErrorAt(document, consumed, ec.message());
  json::value root = parser.release();
  if (!root.is_object()) {
    return util::Error("json: the document must be an object, not " +
                       std::string(json::to_string(root.kind())));
  }
  ValueBudget budget;
  return std::move(Convert(root, budget).Get<Block>());
} catch (const OverBudget&) {
  return util::Error("json: " + ExpandsTooFar());
} catch (const std::exception& e) {
  // Only allocation can throw here.
  return util::Error(std::string("json: ") + e.what());
}

}  // namespace mirt::config
