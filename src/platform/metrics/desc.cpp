/*
 * Builds a metric descriptor and derives from it the keys and label order that other code compares
 * and reads. The constructor takes over its arguments, sorts the constant labels and then runs the
 * checks, which either record the first broken rule as the error or go on to fill the derived
 * fields. After an error the id, the dimensions and the sorted label lists stay empty, so the
 * error must be looked at before they are used.
 */
#include "platform/metrics/desc.h"

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "platform/metrics/text_util.h"
#include "platform/util/quote.h"
#include "platform/util/utf8.h"

namespace mirt::metrics {
namespace {

// Never part of valid UTF-8, so it cannot occur in names or label values.
constexpr char kSeparator = '\xff';

}  // namespace

Desc::Desc(std::string name, std::string help, std::vector<std::string> variable_labels,
           std::vector<LabelPair> const_labels)
    : name_(std::move(name)),
      help_(std::move(help)),
      variable_labels_(std::move(variable_labels)),
      const_labels_(std::move(const_labels)) {
  // Sorting first makes the id independent of the order in which the caller listed the constant
  // labels.
  std::stable_sort(const_labels_.begin(), const_labels_.end(),
                   [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  Check();
}

void Desc::Check() {
  using util::Quote;
  if (!internal::IsValidMetricName(name_)) {
    error_ = util::Error(Quote(name_) + " is not a valid metric name");
    return;
  }
  std::unordered_set<std::string> seen;
  for (const LabelPair& label : const_labels_) {
    if (!internal::IsValidLabelName(label.name)) {
      error_ =
          util::Error(Quote(label.name) + " is not a valid label name for metric " + Quote(name_));
      return;
    }
    seen.insert(label.name);
  }
  for (const LabelPair& label : const_labels_) {
    if (!util::IsValidUtf8(label.value)) {
      error_ = util::Error("label value " + Quote(label.value) + " is not valid UTF-8");
      return;
    }
  }
  for (const std::string& label : variable_labels_) {
    if (!internal::IsValidLabelName(label)) {
      error_ = util::Error(Quote(label) + " is not a valid label name for metric " + Quote(name_));
      return;
    }
    seen.insert(label);
  }
  // The set drops repeats, so a smaller size betrays them: constant {a} with variable {a, b} gives
  // 2 names against 3 labels.
  if (seen.size() != const_labels_.size() + variable_labels_.size()) {
    error_ = util::Error("duplicate label names in constant and variable labels for metric " +
                         Quote(name_));
    return;
  }

  id_ = name_;
  for (const LabelPair& label : const_labels_) {
    // Without the separator the values "ab", "c" and "a", "bc" would run together into the same
    // id.
    id_ += kSeparator;
    id_ += label.value;
  }
  // Variable names are marked so that moving a label between the constant and
  // the variable side changes the dimensions.
  std::vector<std::string> dims;
  for (const LabelPair& label : const_labels_) dims.push_back(label.name);
  for (const std::string& label : variable_labels_) dims.push_back("$" + label);
  std::sort(dims.begin(), dims.end());
  dimensions_ = help_;
  for (const std::string& d : dims) {
    dimensions_ += kSeparator;
    dimensions_ += d;
  }

  // Holds pointers into the two member vectors, which must not change until the loop below has
  // copied the names.
  std::vector<std::pair<const std::string*, std::uint32_t>> all;
  for (std::uint32_t i = 0; i < variable_labels_.size(); ++i) {
    all.emplace_back(&variable_labels_[i], i);
  }
  for (std::uint32_t i = 0; i < const_labels_.size(); ++i) {
    // The offset tells the two sides apart: variable {z, b} and constant {m} sort to b, m, z with
    // sources 1, kConstLabel + 0, 0.
    all.emplace_back(&const_labels_[i].name, kConstLabel + i);
  }
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return *a.first < *b.first; });
  for (const auto& [label, source] : all) {
    sorted_label_names_.push_back(*label);
    label_sources_.push_back(source);
  }
  labels_in_order_ =
      const_labels_.empty() && std::is_sorted(variable_labels_.begin(), variable_labels_.end());
}

// Also works on a descriptor with an error, since it reads only the constructor's inputs; constant
// labels appear sorted, variable ones as declared.
std::string Desc::String() const {
  std::string out = "Desc{fqName: ";
  util::AppendQuoted(out, name_);
  out += ", help: ";
  util::AppendQuoted(out, help_);
  out += ", constLabels: {";
  for (std::size_t i = 0; i < const_labels_.size(); ++i) {
    if (i > 0) out += ',';
    out += const_labels_[i].name;
    out += '=';
    util::AppendQuoted(out, const_labels_[i].value);
  }
  out += "}, variableLabels: {";
  for (std::size_t i = 0; i < variable_labels_.size(); ++i) {
    if (i > 0) out += ',';
    out += variable_labels_[i];
  }
  out += "}}";
  return out;
}

}  // namespace mirt::metrics
