// What a registry gathers: a collector announces its descriptors once, at
// registration, and hands over fresh metrics on every gathering.
#pragma once

#include "platform/metrics/desc.h"
#include "platform/metrics/metric.h"
#include "platform/util/context.h"

namespace mirt::metrics {

// Receives descriptors one at a time. The descriptor is copied before Send
// returns.
class DescSink {
 public:
  virtual ~DescSink() = default;
  virtual void Send(const Desc& desc) = 0;
};

// Receives metrics one at a time, as they are made. Send may wait while the
// metric of another collector of the same gathering is being checked.
class MetricSink {
 public:
  virtual ~MetricSink() = default;
  virtual void Send(Metric metric) = 0;
  // The gathering's deadline and whether anyone still waits for it; a
  // collector that takes long checks it between its steps.
  virtual const util::Context& context() const { return util::Context::Background(); }
};

// Describe runs once at registration, Collect once per gathering, on the
// registering or gathering thread or on a thread of the worker pool; Collect may
// run for several gatherings at once, so implementations must allow that. A
// collector that describes nothing is registered without checks. An exception
// that leaves Collect ends that collector's part of the gathering, which then
// fails with the exception's text.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Describe(DescSink& sink) const = 0;
  virtual void Collect(MetricSink& sink) const = 0;
  // True when Collect only reads what the process holds (memory, /proc) and so returns at
  // once: a gathering then runs it on its own thread, in its turn, instead of giving it one.
  virtual bool ReturnsAtOnce() const { return false; }
};

}  // namespace mirt::metrics
