#pragma once
// The account actor's job queue. The front sends jobs, the actor receives them one at a time;
// a sender can take a place first and fill it later, so an interruption is refused while the
// queue is full before anything else is touched.
//
//   auto [tx, rx] = job_queue(kQueueCapacity);
//   auto place = tx.reserve();                    // nullopt: full or closed
//   std::move(*place).send(std::move(job));
//   std::optional<Job> next = co_await rx.recv();  // frees the place

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "native-core/auth/jobs.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/sync.hpp"
#include "platform/runtime/task.hpp"

namespace corvane::auth {

inline constexpr std::size_t kQueueCapacity = 16;

// The actor's queue: an unbounded channel whose places are counted by a semaphore of 16, so that
// a place can be taken first and filled later (interruptions take theirs before admission).
struct QueueSlots {
  explicit QueueSlots(std::size_t capacity) : places(capacity) {}
  runtime::Semaphore places;
};

class JobReservation;

class JobSender {
 public:
  JobSender(std::shared_ptr<QueueSlots> slots, runtime::UnboundedSender<Job> tx)
      : slots_(std::move(slots)), tx_(std::move(tx)) {}
  // Waits for a place; false when the queue is closed.
  runtime::Task<bool> send(Job job) const;
  // Never waits.
  runtime::SendResult try_send(Job job) const;
  // One place, taken now; nullopt when the queue is full or closed.
  std::optional<JobReservation> reserve() const;

 private:
  std::shared_ptr<QueueSlots> slots_;
  runtime::UnboundedSender<Job> tx_;
};

// A taken place; dropping it unused gives the place back.
class JobReservation {
 public:
  JobReservation(std::shared_ptr<QueueSlots> slots, runtime::SemaphorePermit permit,
                 runtime::UnboundedSender<Job> tx)
      : slots_(std::move(slots)), permit_(std::move(permit)), tx_(std::move(tx)) {}
  JobReservation(JobReservation&&) noexcept = default;
  bool send(Job job) &&;

 private:
  std::shared_ptr<QueueSlots> slots_;  // outlives the permit
  runtime::SemaphorePermit permit_;
  runtime::UnboundedSender<Job> tx_;
};

class JobReceiver {
 public:
  JobReceiver(std::shared_ptr<QueueSlots> slots, runtime::Receiver<Job> rx)
      : slots_(std::move(slots)), rx_(std::move(rx)) {}
  JobReceiver(JobReceiver&&) noexcept = default;
  // Closes the queue and wakes every sender still waiting for a place.
  ~JobReceiver();
  runtime::Task<std::optional<Job>> recv();
  std::optional<Job> try_recv();

 private:
  std::shared_ptr<QueueSlots> slots_;
  runtime::Receiver<Job> rx_;
};

std::pair<JobSender, JobReceiver> job_queue(std::size_t capacity);

}  // namespace corvane::auth
