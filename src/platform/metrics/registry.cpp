#include "platform/metrics/registry.h"

#include <google/protobuf/arena.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "io/prometheus/client/metrics.pb.h"
#include "platform/metrics/bounded_queue.h"
#include "platform/metrics/process_collector.h"
#include "platform/metrics/text_util.h"

namespace mirt::metrics {
namespace {

using internal::Quoted;

constexpr std::size_t kMetricQueueCapacity = 1000;
constexpr std::size_t kDescQueueCapacity = 10;

const char* TypeWord(pb::MetricType type) {
  switch (type) {
    case pb::COUNTER:
      return "a Counter";
    case pb::GAUGE:
      return "a Gauge";
    case pb::SUMMARY:
      return "a Summary";
    case pb::UNTYPED:
      return "Untyped";
    case pb::HISTOGRAM:
      return "a Histogram";
    default:
      return "of a known type";
  }
}

pb::MetricType TypeOf(Metric::Kind kind) {
  switch (kind) {
    case Metric::Kind::kCounter:
      return pb::COUNTER;
    case Metric::Kind::kGauge:
      return pb::GAUGE;
    case Metric::Kind::kSummary:
      return pb::SUMMARY;
    case Metric::Kind::kHistogram:
      return pb::HISTOGRAM;
    default:
      return pb::UNTYPED;
  }
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// One gathering's state: the families by name and the checks. Runs on the
// gathering's own thread only. Metrics wait in their family until the end;
// then they are sorted and only then written out as protocol-buffer messages,
// in their final order, so that encoding reads memory front to back.
class Gatherer {
 public:
  explicit Gatherer(google::protobuf::Arena* arena) : arena_(arena) {}

  void Process(Metric metric, std::uint64_t seq);
  // Sorts, removes duplicates and hands over the families and errors.
  void Finish(std::vector<const pb::MetricFamily*>& families, std::vector<util::Error>& errors);

 private:
  struct Entry {
    // The key's first 16 bytes as two big-endian words, zero-padded.
    std::uint64_t key_prefix[2];
    std::uint32_t key_offset;
    std::uint32_t key_size;
    std::uint32_t label_count;
    std::uint32_t index;  // into Family::metrics and Family::seqs
  };
  struct Family {
    pb::MetricFamily* proto;
    std::vector<Entry> entries;
    std::vector<Metric> metrics;
    std::vector<std::uint64_t> seqs;
    // The label values of all metrics, each value followed by '\0'. Compared
    // as bytes, two keys order like their values compared label by label, as
    // long as no value holds a '\0' itself (keys_usable is false then).
    std::string keys;
    bool keys_usable = true;
  };
  struct PairKey {
    std::string_view name;
    std::string_view value;
    bool operator==(const PairKey& o) const { return name == o.name && value == o.value; }
  };
  struct PairHash {
    std::size_t operator()(const PairKey& k) const {
      const std::hash<std::string_view> h;
      return h(k.value) * 31 + h(k.name);
    }
  };

  void AddError(std::uint64_t seq, std::string text) {
    errors_.push_back({seq, util::Error(std::move(text))});
  }
  std::optional<std::string> CheckSuffixCollisions(const std::string& name,
                                                   pb::MetricType type) const;
  void SortAndWrite(Family& family);
  // Adds the label pairs to `m`, one LabelPair per distinct name and value in
  // the whole gathering (label pairs repeat across series and families); the
  // previous metric's pairs are tried first, since sorted neighbours share
  // their leading labels.
  void AddLabels(const Desc& desc, std::vector<std::string> values, const pb::Metric* previous,
                 pb::Metric* m);

  google::protobuf::Arena* arena_;
  std::deque<Family> families_;
  std::unordered_map<std::string_view, Family*> by_name_;
  // Descriptors already matched against their family's help text.
  std::unordered_map<const Desc*, Family*> by_desc_;
  std::vector<std::pair<std::uint64_t, util::Error>> errors_;
  std::unordered_map<PairKey, pb::LabelPair*, PairHash> pairs_;
};

// The metric as error texts show it.
std::string MetricText(const Metric& metric) {
  pb::Metric m;
  (void)metric.Write(&m);
  return internal::MetricText(m);
}

std::optional<std::string> Gatherer::CheckSuffixCollisions(const std::string& name,
                                                           pb::MetricType type) const {
  std::string_view base;
  if (EndsWith(name, "_count")) {
    base = std::string_view(name).substr(0, name.size() - 6);
  } else if (EndsWith(name, "_sum")) {
    base = std::string_view(name).substr(0, name.size() - 4);
  } else if (EndsWith(name, "_bucket")) {
    base = std::string_view(name).substr(0, name.size() - 7);
  }
  if (!base.empty()) {
    if (auto it = by_name_.find(base); it != by_name_.end()) {
      const pb::MetricType existing = it->second->proto->type();
      if (existing == pb::SUMMARY && !EndsWith(name, "_bucket")) {
        return "collected metric named " + Quoted(name) +
               " collides with previously collected summary named " + Quoted(base);
      }
      if (existing == pb::HISTOGRAM) {
        return "collected metric named " + Quoted(name) +
               " collides with previously collected histogram named " + Quoted(base);
      }
    }
  }
  if (type == pb::SUMMARY || type == pb::HISTOGRAM) {
    for (const char* suffix : {"_count", "_sum"}) {
      const std::string other = name + suffix;
      if (by_name_.count(other) > 0) {
        return "collected histogram or summary named " + Quoted(name) +
               " collides with previously collected metric named " + Quoted(other);
      }
    }
  }
  if (type == pb::HISTOGRAM) {
    const std::string other = name + "_bucket";
    if (by_name_.count(other) > 0) {
      return "collected histogram named " + Quoted(name) +
             " collides with previously collected metric named " + Quoted(other);
    }
  }
  return std::nullopt;
}

void Gatherer::Process(Metric metric, std::uint64_t seq) {
  const Desc& desc = metric.desc();
  if (desc.error()) {
    errors_.push_back({seq, *desc.error()});
    return;
  }
  if (const util::Error* error = metric.error()) {
    AddError(seq, "error collecting metric " + desc.String() + ": " + error->text());
    return;
  }
  const pb::MetricType type = TypeOf(metric.kind());

  Family* family = nullptr;
  if (auto it = by_desc_.find(&desc); it != by_desc_.end()) {
    family = it->second;
  } else if (auto nit = by_name_.find(desc.name()); nit != by_name_.end()) {
    family = nit->second;
    if (family->proto->help() != desc.help()) {
      AddError(seq, "collected metric " + desc.name() + " " + MetricText(metric) + " has help " +
                        Quoted(desc.help()) + " but should have " + Quoted(family->proto->help()));
      return;
    }
    by_desc_.emplace(&desc, family);
  } else {
    if (auto collision = CheckSuffixCollisions(desc.name(), type)) {
      AddError(seq, std::move(*collision));
      return;
    }
    auto* proto = google::protobuf::Arena::CreateMessage<pb::MetricFamily>(arena_);
    proto->set_name(desc.name());
    proto->set_help(desc.help());
    proto->set_type(type);
    family = &families_.emplace_back();
    family->proto = proto;
    by_name_.emplace(proto->name(), family);
    by_desc_.emplace(&desc, family);
  }
  const std::string& name = family->proto->name();
  if (family->proto->type() != type) {
    AddError(seq, "collected metric " + name + " " + MetricText(metric) + " should be " +
                      TypeWord(family->proto->type()));
    return;
  }

  // Label names come from a valid descriptor, so they are valid, distinct and
  // sorted; what a metric itself can get wrong is checked here.
  const std::vector<std::string>& names = desc.sorted_label_names();
  const std::vector<std::string>& values = metric.label_values();
  const bool is_summary = type == pb::SUMMARY;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (is_summary && names[i] == "quantile") {
      AddError(seq, "collected metric " + Quoted(name) + " { " + MetricText(metric) +
                        "} must not have an explicit \"quantile\" label");
      return;
    }
    if (!internal::IsValidUtf8(values[i])) {
      AddError(seq, "collected metric " + Quoted(name) + " { " + MetricText(metric) +
                        "} has a label named " + Quoted(names[i]) +
                        " whose value is not utf8: " + Quoted(values[i]));
      return;
    }
  }

  // Duplicates are found after sorting, where they are neighbours.
  const auto offset = static_cast<std::uint32_t>(family->keys.size());
  for (const std::string& v : values) {
    if (family->keys_usable && std::memchr(v.data(), '\0', v.size()) != nullptr) {
      family->keys_usable = false;
    }
    family->keys.append(v).push_back('\0');
  }
  const auto size = static_cast<std::uint32_t>(family->keys.size() - offset);
  unsigned char head[16] = {};
  std::memcpy(head, family->keys.data() + offset, std::min<std::size_t>(size, 16));
  std::uint64_t prefix[2] = {0, 0};
  for (int i = 0; i < 16; ++i) prefix[i / 8] = (prefix[i / 8] << 8) | head[i];
  family->entries.push_back(Entry{{prefix[0], prefix[1]},
                                  offset,
                                  size,
                                  static_cast<std::uint32_t>(values.size()),
                                  static_cast<std::uint32_t>(family->metrics.size())});
  family->metrics.push_back(std::move(metric));
  family->seqs.push_back(seq);
}

void Gatherer::AddLabels(const Desc& desc, std::vector<std::string> values,
                         const pb::Metric* previous, pb::Metric* m) {
  const std::vector<std::string>& names = desc.sorted_label_names();
  auto* labels = m->mutable_label();
  labels->Reserve(static_cast<int>(values.size()));
  const bool comparable =
      previous != nullptr && static_cast<std::size_t>(previous->label_size()) == values.size();
  for (std::size_t i = 0; i < values.size(); ++i) {
    pb::LabelPair* pair = nullptr;
    if (comparable) {
      const pb::LabelPair& p = previous->label(static_cast<int>(i));
      if (p.value() == values[i] && p.name() == names[i]) pair = const_cast<pb::LabelPair*>(&p);
    }
    if (pair == nullptr) {
      if (auto it = pairs_.find(PairKey{names[i], values[i]}); it != pairs_.end()) {
        pair = it->second;
      } else {
        pair = google::protobuf::Arena::CreateMessage<pb::LabelPair>(arena_);
        pair->set_name(names[i]);
        pair->set_value(std::move(values[i]));
        // Keyed on the pair's own strings, which live as long as the arena.
        pairs_.emplace(PairKey{pair->name(), pair->value()}, pair);
      }
    }
    // Shared: arena messages are never deleted one by one, and the gathered
    // families are read only.
    labels->UnsafeArenaAddAllocated(pair);
  }
}

void Gatherer::SortAndWrite(Family& family) {
  std::vector<Entry>& entries = family.entries;
  const char* keys = family.keys.data();
  const bool by_key = family.keys_usable;
  const std::vector<Metric>& metrics = family.metrics;
  const std::vector<std::uint64_t>& seqs = family.seqs;
  // Negative, zero or positive as a's label values order before, with or
  // after b's.
  auto compare_values = [&](const Entry& a, const Entry& b) -> int {
    if (a.label_count != b.label_count) return a.label_count < b.label_count ? -1 : 1;
    if (by_key) {
      if (a.key_prefix[0] != b.key_prefix[0]) return a.key_prefix[0] < b.key_prefix[0] ? -1 : 1;
      if (a.key_prefix[1] != b.key_prefix[1]) return a.key_prefix[1] < b.key_prefix[1] ? -1 : 1;
      const int c =
          std::memcmp(keys + a.key_offset, keys + b.key_offset, std::min(a.key_size, b.key_size));
      if (c != 0) return c;
      return a.key_size == b.key_size ? 0 : (a.key_size < b.key_size ? -1 : 1);
    }
    const auto& va = metrics[a.index].label_values();
    const auto& vb = metrics[b.index].label_values();
    for (std::uint32_t i = 0; i < a.label_count; ++i) {
      if (const int c = va[i].compare(vb[i]); c != 0) return c;
    }
    return 0;
  };
  // Arrival order breaks ties, so the first of equal series is kept.
  auto less = [&](const Entry& a, const Entry& b) {
    const int c = compare_values(a, b);
    return c != 0 ? c < 0 : seqs[a.index] < seqs[b.index];
  };
  if (!std::is_sorted(entries.begin(), entries.end(), less)) {
    std::sort(entries.begin(), entries.end(), less);
  }

  auto* out = family.proto->mutable_metric();
  out->Reserve(static_cast<int>(entries.size()));
  // The kept entries with the same label values as the current one; they can
  // still differ in label names when descriptors of one name differ.
  std::vector<const Entry*> run;
  auto same_names = [&](const Entry& a, const Entry& b) {
    const Desc& da = metrics[a.index].desc();
    const Desc& db = metrics[b.index].desc();
    return &da == &db || da.sorted_label_names() == db.sorted_label_names();
  };
  std::vector<bool> duplicates(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (!run.empty() && compare_values(*run.front(), e) != 0) run.clear();
    duplicates[i] =
        std::any_of(run.begin(), run.end(), [&](const Entry* k) { return same_names(*k, e); });
    if (duplicates[i]) {
      AddError(seqs[e.index], "collected metric " + Quoted(family.proto->name()) + " { " +
                                  MetricText(metrics[e.index]) +
                                  "} was collected before with the same name and label values");
    } else {
      run.push_back(&e);
    }
  }
  const pb::Metric* previous = nullptr;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (duplicates[i]) continue;
    Metric& metric = family.metrics[entries[i].index];
    pb::Metric* m = out->Add();
    (void)metric.WriteValue(m);
    AddLabels(metric.desc(), metric.ReleaseLabelValues(), previous, m);
    previous = m;
  }
  // The metrics are written out; free their remains now.
  std::vector<Metric>().swap(family.metrics);
}

void Gatherer::Finish(std::vector<const pb::MetricFamily*>& families,
                      std::vector<util::Error>& errors) {
  for (Family& family : families_) {
    if (family.entries.empty()) continue;
    SortAndWrite(family);
    families.push_back(family.proto);
  }
  std::sort(
      families.begin(), families.end(),
      [](const pb::MetricFamily* a, const pb::MetricFamily* b) { return a->name() < b->name(); });
  std::stable_sort(errors_.begin(), errors_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  errors.reserve(errors_.size());
  for (auto& [seq, error] : errors_) errors.push_back(std::move(error));
}

class QueueMetricSink : public MetricSink {
 public:
  explicit QueueMetricSink(internal::BoundedQueue<Metric>& queue) : queue_(queue) {}
  void Send(Metric metric) override { queue_.Push(std::move(metric)); }

 private:
  internal::BoundedQueue<Metric>& queue_;
};

class QueueDescSink : public DescSink {
 public:
  explicit QueueDescSink(internal::BoundedQueue<Desc>& queue) : queue_(queue) {}
  void Send(const Desc& desc) override { queue_.Push(desc); }

 private:
  internal::BoundedQueue<Desc>& queue_;
};

google::protobuf::ArenaOptions GatherArenaOptions() {
  google::protobuf::ArenaOptions options;
  options.start_block_size = 16 * 1024;
  options.max_block_size = 1024 * 1024;
  return options;
}

}  // namespace

GatherResult::GatherResult()
    : arena_(std::make_unique<google::protobuf::Arena>(GatherArenaOptions())) {}
GatherResult::GatherResult(GatherResult&&) noexcept = default;
GatherResult& GatherResult::operator=(GatherResult&&) noexcept = default;
GatherResult::~GatherResult() = default;

std::optional<util::Error> GatherResult::error() const {
  if (errors_.empty()) return std::nullopt;
  if (errors_.size() == 1) return errors_.front();
  std::string text = std::to_string(errors_.size()) + " error(s) occurred:";
  for (const util::Error& e : errors_) {
    text += "\n* ";
    text += e.text();
  }
  return util::Error(std::move(text));
}

Registry::Registry() = default;
Registry::~Registry() = default;

std::optional<Registry::Refusal> Registry::RegisterImpl(Collector* collector,
                                                        std::unique_ptr<Collector> owned) {
  internal::BoundedQueue<Desc> queue(kDescQueueCapacity);
  std::thread describer([collector, &queue] {
    QueueDescSink sink(queue);
    collector->Describe(sink);
    queue.Close();
  });

  std::unique_lock lock(mutex_);
  std::optional<Refusal> refusal;
  std::optional<util::Error> duplicate_desc;
  std::set<std::string> new_ids;
  std::unordered_map<std::string, std::string> new_dimensions;
  std::vector<Desc> batch;
  // Every descriptor is taken, even after a refusal, so Describe can finish.
  while (queue.TakeAll(batch, /*wait=*/true) != internal::BoundedQueue<Desc>::Take::kClosed) {
    for (const Desc& desc : batch) {
      if (refusal) break;
      if (desc.error()) {
        refusal = Refusal{
            util::Error("descriptor " + desc.String() + " is invalid: " + desc.error()->text())};
        break;
      }
      if (desc_ids_.count(desc.id()) > 0) {
        duplicate_desc = util::Error("descriptor " + desc.String() +
                                     " already exists with the same fully-qualified name and "
                                     "const label values");
      }
      new_ids.insert(desc.id());
      if (auto it = dimensions_by_name_.find(desc.name()); it != dimensions_by_name_.end()) {
        if (it->second != desc.dimensions()) {
          refusal = Refusal{util::Error(
              "a previously registered descriptor with the same fully-qualified name as " +
              desc.String() + " has different label names or a different help string")};
        }
      } else if (auto [nit, added] = new_dimensions.emplace(desc.name(), desc.dimensions());
                 !added && nit->second != desc.dimensions()) {
        refusal = Refusal{util::Error(
            "descriptors reported by collector have inconsistent label names or help strings "
            "for the same fully-qualified name, offending descriptor: " +
            desc.String())};
      }
    }
    batch.clear();
  }
  describer.join();
  if (refusal) return refusal;

  if (new_ids.empty()) {
    collectors_.push_back(collector);
    if (owned) owned_.push_back(std::move(owned));
    return std::nullopt;
  }
  std::string collector_id;
  for (const std::string& id : new_ids) {
    collector_id += id;
    collector_id += '\xfe';  // like '\xff' in ids, never part of UTF-8
  }
  if (auto it = collectors_by_id_.find(collector_id); it != collectors_by_id_.end()) {
    return Refusal{util::Error("duplicate metrics collector registration attempted"), it->second};
  }
  if (duplicate_desc) return Refusal{std::move(*duplicate_desc)};

  collectors_by_id_.emplace(std::move(collector_id), collector);
  collectors_.push_back(collector);
  desc_ids_.insert(new_ids.begin(), new_ids.end());
  for (auto& [name, dims] : new_dimensions) dimensions_by_name_.emplace(name, std::move(dims));
  if (owned) owned_.push_back(std::move(owned));
  return std::nullopt;
}

util::Status Registry::Register(Collector& collector) {
  if (auto refusal = RegisterImpl(&collector, nullptr)) return std::move(refusal->error);
  return util::Ok();
}

util::Result<Collector*> Registry::RegisterOrExisting(std::unique_ptr<Collector> collector) {
  Collector* raw = collector.get();
  auto refusal = RegisterImpl(raw, std::move(collector));
  if (!refusal) return raw;
  if (refusal->existing != nullptr) return refusal->existing;
  return std::move(refusal->error);
}

void Registry::MustRegister(Collector& collector) {
  if (util::Status s = Register(collector); !s) throw RegistrationError(s.error().text());
}

void Registry::MustRegister(std::unique_ptr<Collector> collector) {
  Collector* raw = collector.get();
  if (auto refusal = RegisterImpl(raw, std::move(collector))) {
    throw RegistrationError(refusal->error.text());
  }
}

GatherResult Registry::Gather() const {
  std::vector<Collector*> collectors;
  {
    std::shared_lock lock(mutex_);
    collectors = collectors_;
  }
  GatherResult result;
  Gatherer gatherer(result.arena_.get());

  const std::size_t n = collectors.size();
  internal::BoundedQueue<Metric> queue(kMetricQueueCapacity);
  QueueMetricSink sink(queue);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  // A worker calls collectors until none is left; the last collector to
  // finish closes the queue.
  auto work = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= n) return;
      collectors[i]->Collect(sink);
      if (done.fetch_add(1) + 1 == n) queue.Close();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(n);
  if (n == 0) {
    queue.Close();
  } else {
    threads.emplace_back(work);
  }

  std::vector<Metric> batch;
  batch.reserve(kMetricQueueCapacity);
  std::uint64_t seq = 0;
  for (;;) {
    const bool may_start = threads.size() < n && next.load() < n;
    const auto take = queue.TakeAll(batch, /*wait=*/!may_start);
    if (take == internal::BoundedQueue<Metric>::Take::kClosed) break;
    if (take == internal::BoundedQueue<Metric>::Take::kEmpty) {
      threads.emplace_back(work);
      continue;
    }
    for (Metric& metric : batch) gatherer.Process(std::move(metric), seq++);
    batch.clear();
  }
  for (std::thread& t : threads) t.join();
  gatherer.Finish(result.families_, result.errors_);
  return result;
}

Registry& DefaultRegistry() {
  // Never destroyed: gatherings may still run while the process ends.
  static Registry* const registry = [] {
    auto* r = new Registry;
    r->MustRegister(std::make_unique<ProcessCollector>());
    return r;
  }();
  return *registry;
}

}  // namespace mirt::metrics
