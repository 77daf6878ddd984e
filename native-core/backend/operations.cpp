/*
 * Keeps one process-wide reporter, started at most once together with its export loop, and feeds
 * it timings from observations. An observation takes its reporter when built and records once, on
 * finish or destruction; one built without a reporter stays silent.
 */
#include "native-core/backend/operations.hpp"

#include <atomic>
#include <mutex>

#include "native-core/backend/hosts.hpp"
#include "native-core/backend/operations_export.hpp"

namespace corvane::operations {
namespace {

// The process-wide reporter: written once under the flag, never changed afterwards, and never
// destroyed: a job that a quit left running may still record into it while the process exits.
std::once_flag g_start_once;
std::atomic<bool> g_installed{false};
std::shared_ptr<Reporter>& reporter_slot() {
  static auto& slot = *new std::shared_ptr<Reporter>;
  return slot;
}

}  // namespace

std::shared_ptr<Reporter> installed() {
  if (!g_installed.load(std::memory_order_acquire)) return nullptr;
  return reporter_slot();
}

Observation::Observation(Operation operation) : Observation(operation, installed()) {}

Observation::Observation(Operation operation, std::shared_ptr<Reporter> reporter)
    : reporter_(std::move(reporter)), armed_(true), operation_(operation) {
  if (reporter_) {
    started_ = reporter_->clock().monotonic();
    wall_started_ = reporter_->clock().wall();
  }
}

Observation::Observation(Observation&& other) noexcept
    : reporter_(std::move(other.reporter_)),
      started_(other.started_),
      wall_started_(other.wall_started_),
      armed_(other.armed_),
      outcome_(other.outcome_),
      operation_(other.operation_) {
  // The new object now owns the single recording, so this one must stay silent when destroyed.
  other.armed_ = false;
}

Observation::~Observation() {
  record();
}

void Observation::finish(Outcome outcome) {
  outcome_ = outcome;
  record();
}

void Observation::record() {
  if (!armed_) return;
  // Disarming first makes finish followed by destruction count once.
  armed_ = false;
  if (reporter_) reporter_->record(operation_, outcome_, started_, wall_started_);
}

void start(runtime::Runtime& runtime, bool enabled) {
  if (!enabled) return;
  // A disabled call returns before this, so a later enabled one can still start the reporter.
  std::call_once(g_start_once, [&] {
    reporter_slot() = std::make_shared<Reporter>(common::shared_system_clock());
    // Published only after the slot is filled: a thread whose acquire load sees true also sees the
    // pointer, and one that sees false does not read the slot.
    g_installed.store(true, std::memory_order_release);
    runtime.spawn(export_loop(reporter_slot(), exporter_settings(std::string(hosts::kApiOrigin))));
  });
}

void request_quit_flush() {
  if (auto reporter = installed()) reporter->wake.notify_one();
}

}  // namespace corvane::operations
