// The registry: holds collectors, checks their descriptors at registration,
// and gathers their metrics into sorted, checked families.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/metrics/collector.h"
#include "platform/util/context.h"
#include "platform/util/result.h"

namespace mirt::metrics {

namespace internal {
struct GatheredFamily;
}

// How many errors of one gathering are kept with their texts.
inline constexpr std::size_t kErrorsKept = 10;

// What one gathering produced: the families that passed the checks, sorted by
// name with their metrics sorted by label values, and the errors recorded, in
// the order they were detected. The families refer to the descriptors of
// their metrics, which must outlive the result. FamilyEncoder writes the
// families in the exposition formats.
//
// Immutable once made, so safe for concurrent const use.
class GatherResult {
 public:
  GatherResult(GatherResult&&) noexcept;
  GatherResult& operator=(GatherResult&&) noexcept;
  ~GatherResult();

  // The first kErrorsKept errors; errors_dropped() counts the others.
  const std::vector<util::Error>& errors() const { return errors_; }
  std::size_t errors_dropped() const { return errors_dropped_; }
  // None without errors; a single error as it is; several joined as
  // "N error(s) occurred:" followed by "\n* " and each text kept, then
  // "\nand M more" for those dropped.
  std::optional<util::Error> error() const;

 private:
  friend class Registry;
  friend class FamilyEncoder;
  GatherResult();

  std::vector<internal::GatheredFamily> gathered_;
  std::vector<util::Error> errors_;
  std::size_t errors_dropped_ = 0;
};

// Thrown by MustRegister: a refused registration is a programming error of
// the caller, whose top level reports it and ends the process.
class RegistrationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thread-safe. One reader-writer lock (mutex_) guards the table of collectors:
// registration holds it exclusively, a gathering holds it shared only while it
// copies the list of collectors, so gatherings never wait for one another.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Runs collector.Describe and checks the descriptors it sends. Refused: an
  // invalid descriptor; a descriptor whose name and constant label values
  // another collector registered; a name that comes with other label names or
  // another help text than before; a collector whose descriptors are all
  // registered already ("duplicate metrics collector registration attempted",
  // which includes registering one collector twice). The collector is not
  // owned and must outlive the registry's use of it.
  util::Status Register(Collector& collector);
  // Takes ownership; when the same descriptors are already registered, the
  // collector is dropped and the registered one returned instead. Other
  // refusals are errors.
  util::Result<Collector*> RegisterOrExisting(std::unique_ptr<Collector> collector);
  // Register, throwing RegistrationError with the refusal's text.
  void MustRegister(Collector& collector);
  void MustRegister(std::unique_ptr<Collector> collector);

  // Runs every collector once: those that return at once first, one after the
  // other, on the calling thread; then the others all at once, the last one on
  // the calling thread and each other one on a thread of the process's worker
  // pool (util::WorkerPool::Shared). Every metric is checked as
  // it is sent, on the collector's thread; a metric that fails a check is
  // dropped and its error recorded, and so is an exception that leaves a
  // collector. Collectors see `context` through their sink.
  GatherResult Gather(const util::Context& context = util::Context::Background()) const;

  // Gathers `collector` as a registry that holds it alone would, without one: for the many
  // collectors of one kind (a walk per probed target, say) whose descriptors are checked
  // once, by registering one of them, instead of each holding a registry's tables of its own.
  static GatherResult GatherUnregistered(
      const Collector& collector, const util::Context& context = util::Context::Background());

 private:
  struct Refusal {
    util::Error error;
    Collector* existing = nullptr;  // set for "duplicate ... registration"
  };
  std::optional<Refusal> RegisterImpl(Collector* collector, std::unique_ptr<Collector> owned);
  static GatherResult GatherCollectors(std::span<const Collector* const> collectors,
                                       const util::Context& context);

  mutable std::shared_mutex mutex_;
  std::vector<const Collector*> collectors_;  // in order of registration
  std::unordered_map<std::string, Collector*> collectors_by_id_;
  std::unordered_set<std::string> desc_ids_;
  std::unordered_map<std::string, std::string> dimensions_by_name_;
  std::vector<std::unique_ptr<Collector>> owned_;
};

// The process-wide registry, made on first use and never destroyed. It
// already holds the process collector for this process.
Registry& DefaultRegistry();

}  // namespace mirt::metrics
