#include "platform/config/yaml_parser.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/config/parser.h"

namespace mirt::config {

namespace {

// Takes no sign, so the caller strips it first; empty text is not a number.
bool IsDigits(std::string_view text, int base) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return false;
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsCoreFloat(std::string_view text) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  std::size_t whole = digits();
  std::size_t fraction = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    fraction = digits();
    // A lone "." has no digit on either side and is no float, while "5." and ".5" are.
    if (whole == 0 && fraction == 0) return false;
  } else if (whole == 0) {
    return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    // An exponent needs digits of its own: "1e" and "1e+" stay text.
    if (digits() == 0) return false;
  }
  return i == text.size();
}

// Expects text already known to be a decimal number, so out of range is the one error to handle.
// The plus sign goes because from_chars does not accept it.
double ToDouble(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  double number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec == std::errc::result_out_of_range) {
    // Overflow to infinity, underflow to zero, as the C library rounds them.
    return std::strtod(std::string(text).c_str(), nullptr);
  }
  return number;
}

// The key a non-text mapping key stands for.
std::string KeyText(const Value& key) {
  // A list or block used as a key becomes its compact JSON, so the key [1, 2] reads "[1,2]".
  switch (key.kind()) {
    case Kind::kText:
      return key.Get<std::string>();
    case Kind::kNull:
      return "null";
    case Kind::kInt:
      return std::to_string(key.Get<std::int64_t>());
    case Kind::kFloat:
      return PlainFloatText(key.Get<double>());
    case Kind::kBool:
      return key.Get<bool>() ? "true" : "false";
    default:
      return ToJson(key);
  }
}

// Thrown from inside the event handlers, which return nothing, to stop the parser at once.
struct Failure {
  YAML::Mark mark;
  std::string reason;
};

// Builds the tree straight from the parser's events, with an explicit stack so that deep
// documents cost no recursion here. Aliases are expanded into copies; a budget on the
// values (ValueBudget) stops documents whose aliases multiply into an enormous tree.
class TreeBuilder : public YAML::EventHandler {
 public:
  std::optional<Value>& root() { return root_; }

  void OnDocumentStart(const YAML::Mark& mark) override {
    // A second document would be read by nobody: the settings in it would silently not be
    // in force.
    if (documents_++ > 0) throw Failure{mark, "the file holds more than one YAML document"};
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Add(mark, Value(), anchor, ValueCost(0));
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto found = anchors_.find(anchor);
    if (found == anchors_.end()) throw Failure{mark, "alias to a node that contains it"};
    // Spent before the copy is made: the copy is what the budget keeps small.
    Spend(mark, found->second.size);
    Place(mark, Value(found->second.value), 0, found->second.size);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& text) override {
    bool plain = tag == "?" || (tag != "!" && tag != "tag:yaml.org,2002:str");
    Add(mark, plain ? ResolvePlainScalar(text) : Value(text), anchor, ValueCost(text.size()));
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, List{}, anchor);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, Block{}, anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Frame {
    Value value;
    YAML::Mark start;
    YAML::anchor_t anchor = 0;
    std::size_t size = 1;            // what the node costs of the budget, once complete
    std::optional<std::string> key;  // in a block: the key waiting for its value
    // Kept so that a repeated key is reported where the key stands, not its value.
    YAML::Mark key_mark;
  };
  struct Anchored {
    Value value;
    std::size_t size;
  };

  void Spend(const YAML::Mark& mark, std::size_t size) {
    if (!budget_.Spend(size)) throw Failure{mark, ExpandsTooFar()};
  }

  void Open(const YAML::Mark& mark, Value container, YAML::anchor_t anchor) {
    // Checked before the push: 256 containers may be open at once, and opening one more fails.
    if (stack_.size() >= static_cast<std::size_t>(kMaxNesting)) {
      throw Failure{mark, "nesting deeper than " + std::to_string(kMaxNesting) + " levels"};
    }
    // Pays for the container alone. Its contents pay as they arrive, which is why Close calls
    // Place and not Add: charging the total again would count them twice.
    Spend(mark, 1);
    stack_.push_back(Frame{std::move(container), mark, anchor, 1, std::nullopt, mark});
  }

  void Close() {
    // The frame must leave the stack before Place runs, since Place takes the top frame as the
    // parent.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    Place(frame.start, std::move(frame.value), frame.anchor, frame.size);
  }

  void Add(const YAML::Mark& mark, Value&& value, YAML::anchor_t anchor, std::size_t size) {
    Spend(mark, size);
    Place(mark, std::move(value), anchor, size);
  }

  // Puts a finished node into its parent: a list element, a block's key or its value.
  void Place(const YAML::Mark& mark, Value&& value, YAML::anchor_t anchor, std::size_t size) {
    // The copy has to be taken here, before the value is moved into its parent. Anchor 0 means the
    // node has none.
    if (anchor != 0) anchors_.insert_or_assign(anchor, Anchored{value, size});
    if (stack_.empty()) {
      if (!root_) root_ = std::move(value);
      return;
    }
    Frame& parent = stack_.back();
    parent.size += size;
    if (List* list = parent.value.GetIf<List>()) {
      list->push_back(std::move(value));
    } else if (!parent.key) {
      // Nodes of a mapping arrive as key, value, key, value; whether a key is waiting tells which
      // one this is.
      parent.key = KeyText(value);
      parent.key_mark = mark;
    } else {
      Block& block = parent.value.Get<Block>();
      // Keys are compared in their text form, so 1 and "1" in one mapping clash.
      if (!block.emplace(std::move(*parent.key), std::move(value)).second) {
        throw Failure{parent.key_mark, "mapping key already defined"};
      }
      parent.key.reset();
    }
  }

  ValueBudget budget_;
  int documents_ = 0;
  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, Anchored> anchors_;
  std::optional<Value> root_;
};

std::string Position(const YAML::Mark& mark) {
  // A null mark carries no position; the others count from zero, hence the + 1 below.
  if (mark.is_null()) return "yaml: ";
  return "yaml: line " + std::to_string(mark.line + 1) + ", column " +
         std::to_string(mark.column + 1) + ": ";
}

}  // namespace

Value ResolvePlainScalar(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return Null{};
  }
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  int base = 10;
  std::string_view digits = text;
  // "0x1F" gives 31 and "0o17" gives 15, but "017" is decimal 17. A bare "0x" or a signed "-0x1F"
  // matches no number form and ends up as text.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o')) {
    base = text[1] == 'x' ? 16 : 8;
    digits.remove_prefix(2);
  } else if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    digits.remove_prefix(1);
  }
  if (IsDigits(digits, base)) {
    // The sign was removed only for the digit test. from_chars needs the minus back but rejects a
    // plus.
    if (base == 10) digits = text[0] == '+' ? text.substr(1) : text;
    std::int64_t number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number, base);
    if (ec == std::errc()) return number;
    // Beyond 64 bits: a decimal integer still reads as a float, other bases stay text.
    if (base == 10) return ToDouble(text);
    return std::string(text);
  }
  if (IsCoreFloat(text)) return ToDouble(text);
  std::string_view unsigned_text = text;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    unsigned_text.remove_prefix(1);
  }
  if (unsigned_text == ".inf" || unsigned_text == ".Inf" || unsigned_text == ".INF") {
    double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  // Compared with the sign still on, so "-.nan" is text while "-.inf" is a number.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return std::string(text);
}

util::Result<Block> ParseYaml(std::string_view document) try {
  std::istringstream stream{std::string(document)};
  YAML::Parser parser(stream);
  TreeBuilder builder;
  if (!parser.HandleNextDocument(builder)) return Block{};
  // Only the start of a further document is read: the handler refuses it there.
  parser.HandleNextDocument(builder);
  if (!builder.root()) return Block{};
  Value& root = *builder.root();
  if (root.Is<Null>()) return Block{};
  if (!root.Is<Block>()) {
    return util::Error("yaml: the document must be a mapping, not " +
                       std::string(KindName(root.kind())));
  }
  return std::move(root.Get<Block>());
} catch (const Failure& failure) {
  return util::Error(Position(failure.mark) + failure.reason);
} catch (const YAML::Exception& e) {
  return util::Error(Position(e.mark) + e.msg);
} catch (const std::exception& e) {
  return util::Error(std::string("yaml: ") + e.what());
}

}  // namespace mirt::config
