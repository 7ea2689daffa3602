#include "platform/metrics/registry.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/metrics/gathered.h"
#include "platform/metrics/process_collector.h"
#include "platform/metrics/text_util.h"
#include "platform/util/quote.h"
#include "platform/util/worker_pool.h"

namespace mirt::metrics {
namespace {

using internal::MetricText;
using util::Quote;

const char* TypeWord(Metric::Kind kind) {
  switch (kind) {
    case Metric::Kind::kCounter:
      return "a Counter";
    case Metric::Kind::kGauge:
      return "a Gauge";
    case Metric::Kind::kSummary:
      return "a Summary";
    case Metric::Kind::kUntyped:
      return "Untyped";
    case Metric::Kind::kHistogram:
      return "a Histogram";
    default:
      return "of a known type";
  }
}

// Words loaded from memory compare like the bytes once in big-endian order.
std::uint64_t ToBigEndian(std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(v);
  return v;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// One gathering's state: the families by name and the checks. Not thread-safe:
// GatheringSink serialises its use. A checked metric is taken apart at once:
// its label values go into its family's key buffer and its value into a
// compact record, and the Metric is freed while it is still in cache. At the
// end each family's records are sorted, which leaves the form the encoders
// read.
class Gatherer {
 public:
  void Process(Metric metric, std::uint64_t seq);
  // Sorts, removes duplicates and hands over the families, the errors kept
  // and the number of errors dropped.
  void Finish(std::vector<internal::GatheredFamily>& families, std::vector<util::Error>& errors,
              std::size_t& errors_dropped);
  void AddError(std::uint64_t seq, std::string text) {
    AddError(seq, util::Error(std::move(text)));
  }
  // Beyond the first kErrorsKept errors in arrival order, errors are only
  // counted: neither the error page nor the memory behind it grows with them.
  void AddError(std::uint64_t seq, util::Error error) {
    errors_.push_back({seq, std::move(error)});
    if (errors_.size() >= 2 * kErrorsKept) TrimErrors();
  }
  void TrimErrors() {
    std::stable_sort(errors_.begin(), errors_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    if (errors_.size() <= kErrorsKept) return;
    errors_dropped_ += errors_.size() - kErrorsKept;
    errors_.erase(errors_.begin() + kErrorsKept, errors_.end());
  }

 private:
  struct Family {
    internal::GatheredFamily gathered;
    Metric::Kind type;
    // The bytes of gathered.keys in use: the string grows ahead of them, so
    // that a key is written without a resize of its own.
    std::size_t keys_used = 0;
  };

  Family* FindFamily(const Metric& metric, Metric::Kind type, std::uint64_t seq);
  std::optional<std::string> CheckSuffixCollisions(const std::string& name,
                                                   Metric::Kind type) const;
  // Sorts the family's series and drops the duplicates, recording them.
  void SortAndCheck(internal::GatheredFamily& family);
  void DropDuplicates(internal::GatheredFamily& family);

  std::deque<Family> families_;
  std::unordered_map<std::string_view, Family*> by_name_;
  // Descriptors already matched against their family's help text.
  std::unordered_map<const Desc*, Family*> by_desc_;
  // The last descriptors seen, direct-mapped by address: collectors cycle
  // through a few descriptors, and this spares most map look-ups.
  static constexpr std::size_t kRecentSize = 16;
  std::pair<const Desc*, Family*> recent_[kRecentSize] = {};
  std::vector<std::pair<std::uint64_t, util::Error>> errors_;
  std::size_t errors_dropped_ = 0;
};

std::optional<std::string> Gatherer::CheckSuffixCollisions(const std::string& name,
                                                           Metric::Kind type) const {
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
      const Metric::Kind existing = it->second->type;
      if (existing == Metric::Kind::kSummary && !EndsWith(name, "_bucket")) {
        return "collected metric named " + Quote(name) +
               " collides with previously collected summary named " + Quote(base);
      }
      if (existing == Metric::Kind::kHistogram) {
        return "collected metric named " + Quote(name) +
               " collides with previously collected histogram named " + Quote(base);
      }
    }
  }
  if (type == Metric::Kind::kSummary || type == Metric::Kind::kHistogram) {
    for (const char* suffix : {"_count", "_sum"}) {
      const std::string other = name + suffix;
      if (by_name_.count(other) > 0) {
        return "collected histogram or summary named " + Quote(name) +
               " collides with previously collected metric named " + Quote(other);
      }
    }
  }
  if (type == Metric::Kind::kHistogram) {
    const std::string other = name + "_bucket";
    if (by_name_.count(other) > 0) {
      return "collected histogram named " + Quote(name) +
             " collides with previously collected metric named " + Quote(other);
    }
  }
  return std::nullopt;
}

Gatherer::Family* Gatherer::FindFamily(const Metric& metric, Metric::Kind type, std::uint64_t seq) {
  const Desc& desc = metric.desc();
  auto& recent = recent_[(reinterpret_cast<std::uintptr_t>(&desc) >> 4) % kRecentSize];
  if (recent.first == &desc) return recent.second;
  Family* family = nullptr;
  if (auto it = by_desc_.find(&desc); it != by_desc_.end()) {
    family = it->second;
  } else if (auto nit = by_name_.find(desc.name()); nit != by_name_.end()) {
    family = nit->second;
    const std::string& help = family->gathered.desc->help();
    if (help != desc.help()) {
      AddError(seq, "collected metric " + desc.name() + " " + MetricText(metric) + " has help " +
                        Quote(desc.help()) + " but should have " + Quote(help));
      return nullptr;
    }
    by_desc_.emplace(&desc, family);
  } else {
    if (auto collision = CheckSuffixCollisions(desc.name(), type)) {
      AddError(seq, std::move(*collision));
      return nullptr;
    }
    family = &families_.emplace_back();
    family->gathered.desc = &desc;
    family->gathered.kind = metric.kind();
    family->type = type;
    // Keyed on the descriptor's own name, which outlives the gathering.
    by_name_.emplace(desc.name(), family);
    by_desc_.emplace(&desc, family);
  }
  recent = {&desc, family};
  return family;
}

void Gatherer::Process(Metric metric, std::uint64_t seq) {
  const Desc& desc = metric.desc();
  if (desc.error()) {
    AddError(seq, *desc.error());
    return;
  }
  if (const util::Error* error = metric.error()) {
    AddError(seq, "error collecting metric " + desc.String() + ": " + error->text());
    return;
  }
  const Metric::Kind type = metric.kind();
  Family* family = FindFamily(metric, type, seq);
  if (family == nullptr) return;
  const std::string& name = family->gathered.desc->name();
  if (family->type != type) {
    AddError(seq, "collected metric " + name + " " + MetricText(metric) + " should be " +
                      TypeWord(family->type));
    return;
  }

  // Label names come from a valid descriptor, so they are valid, distinct and
  // sorted. Label values are valid UTF-8 by construction: the descriptor
  // checks its constant ones, and every maker of metrics refuses others, so
  // they are not read again here.
  const std::vector<std::string>& names = desc.sorted_label_names();
  const std::vector<std::string>& values = metric.label_values();
  if (type == Metric::Kind::kSummary) {
    for (const std::string& label : names) {
      if (label == "quantile") {
        AddError(seq, "collected metric " + Quote(name) + " { " + MetricText(metric) +
                          "} must not have an explicit \"quantile\" label");
        return;
      }
    }
  }

  // Duplicates are found after sorting, where they are neighbours.
  internal::GatheredFamily& gathered = family->gathered;
  std::string& keys = gathered.keys;
  const auto offset = static_cast<std::uint32_t>(family->keys_used);
  family->keys_used = internal::WriteKey(keys, family->keys_used, values);
  const auto size = static_cast<std::uint32_t>(family->keys_used - offset);
  unsigned char head[16] = {};
  std::memcpy(head, keys.data() + offset, std::min<std::size_t>(size, 16));
  std::uint64_t prefix[2] = {0, 0};
  for (int i = 0; i < 16; ++i) prefix[i / 8] = (prefix[i / 8] << 8) | head[i];
  const auto label_count = static_cast<std::uint32_t>(values.size());
  std::uint32_t detail = internal::kNoDetail;
  if (type == Metric::Kind::kSummary || type == Metric::Kind::kHistogram) {
    detail = static_cast<std::uint32_t>(gathered.details.size());
    gathered.details.push_back(std::move(metric));
  }
  gathered.series.push_back(internal::GatheredSeries{
      {prefix[0], prefix[1]},
      offset,
      size,
      label_count,  // `values` may be moved from by now
      detail,
      detail == internal::kNoDetail ? internal::MetricAccess::value(metric)
                                    : internal::MetricAccess::value(gathered.details.back()),
      &desc,
      seq});
}

// Negative, zero or positive as a's label values order before, with or after
// b's, both series (or sort entries) of the family whose keys are `keys`.
template <typename A, typename B>
int CompareLabelValues(const char* keys, const A& a, const B& b) {
  if (a.label_count != b.label_count) return a.label_count < b.label_count ? -1 : 1;
  if (a.key_prefix[0] != b.key_prefix[0]) return a.key_prefix[0] < b.key_prefix[0] ? -1 : 1;
  if (a.key_prefix[1] != b.key_prefix[1]) return a.key_prefix[1] < b.key_prefix[1] ? -1 : 1;
  // The prefixes are equal, so both keys are longer than 16 bytes or equal
  // in full. Label values share long beginnings ("stream-12..."): compare
  // word by word inline rather than through memcmp's call.
  const std::uint32_t n = std::min(a.key_size, b.key_size);
  const char* pa = keys + a.key_offset;
  const char* pb = keys + b.key_offset;
  std::uint32_t i = std::min<std::uint32_t>(n, 16);
  for (; i + 8 <= n; i += 8) {
    std::uint64_t wa, wb;
    std::memcpy(&wa, pa + i, 8);
    std::memcpy(&wb, pb + i, 8);
    if (wa != wb) {
      wa = ToBigEndian(wa);
      wb = ToBigEndian(wb);
      return wa < wb ? -1 : 1;
    }
  }
  if (const int c = std::memcmp(pa + i, pb + i, n - i); c != 0) return c;
  return a.key_size == b.key_size ? 0 : (a.key_size < b.key_size ? -1 : 1);
}

// Sorts `series` by label values, arrival order breaking ties, so the first
// of equal series comes first.
void SortByLabelValues(std::vector<internal::GatheredSeries>& series, const char* keys) {
  using internal::GatheredSeries;
  const auto less = [keys](const GatheredSeries& a, const GatheredSeries& b) {
    const int c = CompareLabelValues(keys, a, b);
    return c != 0 ? c < 0 : a.seq < b.seq;
  };
  if (std::is_sorted(series.begin(), series.end(), less)) return;
  // What the order needs of each series, in half its size, is what moves
  // while sorting; the series follow in one pass after. Series arrive in
  // the order of `seq`, so their index breaks ties as `seq` does.
  struct Entry {
    std::uint64_t key_prefix[2];
    std::uint32_t key_offset;
    std::uint32_t key_size;
    std::uint32_t label_count;
    std::uint32_t index;
  };
  std::vector<Entry> entries(series.size());
  for (std::size_t i = 0; i < series.size(); ++i) {
    const GatheredSeries& s = series[i];
    entries[i] = {{s.key_prefix[0], s.key_prefix[1]},
                  s.key_offset,
                  s.key_size,
                  s.label_count,
                  static_cast<std::uint32_t>(i)};
  }
  std::sort(entries.begin(), entries.end(), [keys](const Entry& a, const Entry& b) {
    const int c = CompareLabelValues(keys, a, b);
    return c != 0 ? c < 0 : a.index < b.index;
  });
  std::vector<GatheredSeries> sorted;
  sorted.reserve(series.size());
  for (const Entry& e : entries) sorted.push_back(series[e.index]);
  series = std::move(sorted);
}

void Gatherer::SortAndCheck(internal::GatheredFamily& family) {
  SortByLabelValues(family.series, family.keys.data());
  DropDuplicates(family);
}

// Duplicates are neighbours once sorted: of the series with the same label
// values, the first is kept and each later one with the same label names is
// an error.
void Gatherer::DropDuplicates(internal::GatheredFamily& family) {
  using internal::GatheredSeries;
  std::vector<GatheredSeries>& series = family.series;
  const char* keys = family.keys.data();
  // The kept series with the same label values as the current one; they can
  // still differ in label names when descriptors of one name differ.
  std::size_t run_begin = 0;
  std::size_t kept = 0;
  auto same_names = [](const GatheredSeries& a, const GatheredSeries& b) {
    return a.desc == b.desc || a.desc->sorted_label_names() == b.desc->sorted_label_names();
  };
  for (std::size_t i = 0; i < series.size(); ++i) {
    const GatheredSeries s = series[i];
    if (kept > run_begin && CompareLabelValues(keys, series[run_begin], s) != 0) run_begin = kept;
    bool duplicate = false;
    for (std::size_t k = run_begin; k < kept && !duplicate; ++k) {
      duplicate = same_names(series[k], s);
    }
    if (duplicate) {
      AddError(s.seq, "collected metric " + Quote(family.desc->name()) + " { " +
                          internal::MetricText(family, s) +
                          "} was collected before with the same name and label values");
      continue;
    }
    series[kept++] = s;
  }
  series.resize(kept);
}

void Gatherer::Finish(std::vector<internal::GatheredFamily>& families,
                      std::vector<util::Error>& errors, std::size_t& errors_dropped) {
  std::vector<Family*> order;
  for (Family& family : families_) {
    if (!family.gathered.series.empty()) order.push_back(&family);
  }
  std::sort(order.begin(), order.end(), [](const Family* a, const Family* b) {
    return a->gathered.desc->name() < b->gathered.desc->name();
  });
  families.reserve(order.size());
  for (Family* family : order) {
    family->gathered.keys.resize(family->keys_used);
    SortAndCheck(family->gathered);
    families.push_back(std::move(family->gathered));
  }
  TrimErrors();
  errors.reserve(errors_.size());
  for (auto& [seq, error] : errors_) errors.push_back(std::move(error));
  errors_dropped = errors_dropped_;
}

// Checks each metric on the collector's thread as it is sent. Collectors that
// run at once take turns through mutex_, which guards the gatherer and the
// arrival count. A metric is taken apart and freed by the thread that made it,
// so the allocator serves both from that thread's cache without an arena lock.
class GatheringSink : public MetricSink {
 public:
  explicit GatheringSink(const util::Context& context) : context_(context) {}

  void Send(Metric metric) override {
    std::lock_guard lock(mutex_);
    gatherer_.Process(std::move(metric), seq_++);
  }
  const util::Context& context() const override { return context_; }

  // Runs one collector; what it throws becomes an error of the gathering.
  void Collect(const Collector& collector) {
    try {
      collector.Collect(*this);
    } catch (const std::exception& failure) {
      Fail(failure.what());
    } catch (...) {
      Fail("unknown exception");
    }
  }

  // Once every collector has returned.
  void Finish(std::vector<internal::GatheredFamily>& families, std::vector<util::Error>& errors,
              std::size_t& errors_dropped) {
    std::lock_guard lock(mutex_);
    if (out_of_memory_) gatherer_.AddError(seq_++, "a collector failed: out of memory");
    gatherer_.Finish(families, errors, errors_dropped);
  }

 private:
  void Fail(const char* what) {
    std::lock_guard lock(mutex_);
    try {
      gatherer_.AddError(seq_++, std::string("a collector failed: ") + what);
    } catch (const std::bad_alloc&) {
      out_of_memory_ = true;
    }
  }

  const util::Context& context_;
  std::mutex mutex_;
  Gatherer gatherer_;
  std::uint64_t seq_ = 0;
  bool out_of_memory_ = false;
};

class VectorDescSink : public DescSink {
 public:
  void Send(const Desc& desc) override { descs.push_back(desc); }
  std::vector<Desc> descs;
};

}  // namespace

GatherResult::GatherResult() = default;
GatherResult::GatherResult(GatherResult&&) noexcept = default;
GatherResult& GatherResult::operator=(GatherResult&&) noexcept = default;
GatherResult::~GatherResult() = default;

std::optional<util::Error> GatherResult::error() const {
  if (errors_.empty()) return std::nullopt;
  if (errors_.size() == 1) return errors_.front();
  std::string text = std::to_string(errors_.size() + errors_dropped_) + " error(s) occurred:";
  for (const util::Error& e : errors_) {
    text += "\n* ";
    text += e.text();
  }
  if (errors_dropped_ > 0) text += "\nand " + std::to_string(errors_dropped_) + " more";
  return util::Error(std::move(text));
}

Registry::Registry() = default;
Registry::~Registry() = default;

std::optional<Registry::Refusal> Registry::RegisterImpl(Collector* collector,
                                                        std::unique_ptr<Collector> owned) {
  VectorDescSink described;
  collector->Describe(described);

  std::unique_lock lock(mutex_);
  std::optional<Refusal> refusal;
  std::optional<util::Error> duplicate_desc;
  std::set<std::string> new_ids;
  std::unordered_map<std::string, std::string> new_dimensions;
  for (const Desc& desc : described.descs) {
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
        break;
      }
    } else if (auto [nit, added] = new_dimensions.emplace(desc.name(), desc.dimensions());
               !added && nit->second != desc.dimensions()) {
      refusal = Refusal{util::Error(
          "descriptors reported by collector have inconsistent label names or help strings "
          "for the same fully-qualified name, offending descriptor: " +
          desc.String())};
      break;
    }
  }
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

GatherResult Registry::Gather(const util::Context& context) const {
  std::vector<const Collector*> collectors;
  {
    std::shared_lock lock(mutex_);
    collectors = collectors_;
  }
  return GatherCollectors(collectors, context);
}

GatherResult Registry::GatherUnregistered(const Collector& collector,
                                          const util::Context& context) {
  const Collector* const collectors[] = {&collector};
  return GatherCollectors(collectors, context);
}

GatherResult Registry::GatherCollectors(std::span<const Collector* const> collectors,
                                        const util::Context& context) {
  GatherResult result;
  GatheringSink sink(context);
  // Those that return at once run here first, one after the other: a thread of their own
  // would cost more than they do. Of the others, all but the last run on threads of the
  // pool, so that none waits for another to return, and the last one here. When the pool
  // has no thread to give, a collector runs here too, in its turn.
  std::vector<const Collector*> waiting;
  for (const Collector* collector : collectors) {
    if (collector->ReturnsAtOnce()) {
      sink.Collect(*collector);
    } else {
      waiting.push_back(collector);
    }
  }
  if (!waiting.empty()) {
    util::WorkerPool::Group group(util::WorkerPool::Shared());
    for (std::size_t i = 0; i + 1 < waiting.size(); ++i) {
      const Collector* collector = waiting[i];
      group.Start([&sink, collector] { sink.Collect(*collector); });
    }
    sink.Collect(*waiting.back());
    group.Wait();
  }
  sink.Finish(result.gathered_, result.errors_, result.errors_dropped_);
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
