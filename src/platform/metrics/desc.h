// Metric descriptors: the name, help text and label names that every metric of
// a family shares. A descriptor that breaks the naming rules is still made, but
// carries its error; registering it fails, and so does gathering its metrics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/util/result.h"

namespace mirt::metrics {

struct LabelPair {
  std::string name;
  std::string value;
};

// Immutable after construction, so safe to share between threads. Metrics
// refer to their descriptor, which must outlive them and every gathering that
// sees them (descriptors are meant to live as long as their collector).
class Desc {
 public:
  // `variable_labels` are the names whose values each metric gives, in the
  // order NewConstMetric takes the values; `const_labels` are fixed pairs.
  Desc(std::string name, std::string help, std::vector<std::string> variable_labels,
       std::vector<LabelPair> const_labels = {});

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& variable_labels() const { return variable_labels_; }
  // Sorted by name.
  const std::vector<LabelPair>& const_labels() const { return const_labels_; }
  // The construction error, if the descriptor breaks a rule.
  const std::optional<util::Error>& error() const { return error_; }

  // Name and constant label values: two descriptors with the same id describe
  // the same series space.
  const std::string& id() const { return id_; }
  // Help text and all label names: descriptors of one name must agree on it.
  const std::string& dimensions() const { return dimensions_; }

  // Every label name (constant and variable) sorted by name; metrics hold
  // their label values in this order.
  const std::vector<std::string>& sorted_label_names() const { return sorted_label_names_; }
  // For each entry of sorted_label_names(): the index of the variable label,
  // or kConstLabel + the index into const_labels().
  static constexpr std::uint32_t kConstLabel = 0x80000000u;
  const std::vector<std::uint32_t>& label_sources() const { return label_sources_; }
  // True when the variable labels are already sorted and there are no
  // constant labels, so label values need no reordering.
  bool labels_in_order() const { return labels_in_order_; }

  // "Desc{fqName: "n", help: "h", constLabels: {k="v"}, variableLabels: {a,b}}",
  // the form error texts use.
  std::string String() const;

 private:
  void Check();

  std::string name_;
  std::string help_;
  std::vector<std::string> variable_labels_;
  std::vector<LabelPair> const_labels_;
  std::optional<util::Error> error_;
  std::string id_;
  std::string dimensions_;
  std::vector<std::string> sorted_label_names_;
  std::vector<std::uint32_t> label_sources_;
  bool labels_in_order_ = false;
};

}  // namespace mirt::metrics
