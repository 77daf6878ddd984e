// The account actor's job queue: places counted by a semaphore, taken now or waited for.
#include "native-core/auth/job_queue.hpp"

namespace corvane::auth {

namespace rt = corvane::runtime;

rt::Task<bool> JobSender::send(Job job) const {
  auto slots = slots_;
  auto tx = tx_;
  rt::SemaphorePermit permit = co_await slots->places.acquire();
  if (tx.is_closed()) co_return false;
  permit.forget();
  if (!tx.send(std::move(job))) {
    slots->places.add_permits(1);
    co_return false;
  }
  co_return true;
}

rt::SendResult JobSender::try_send(Job job) const {
  auto place = reserve();
  if (!place) return tx_.is_closed() ? rt::SendResult::closed : rt::SendResult::full;
  return std::move(*place).send(std::move(job)) ? rt::SendResult::sent : rt::SendResult::closed;
}

std::optional<JobReservation> JobSender::reserve() const {
  if (tx_.is_closed()) return std::nullopt;
  auto permit = slots_->places.try_acquire();
  if (!permit) return std::nullopt;
  return JobReservation(slots_, std::move(*permit), tx_);
}

bool JobReservation::send(Job job) && {
  if (!tx_.send(std::move(job))) return false;  // the permit goes back as it is dropped
  permit_.forget();
  return true;
}

JobReceiver::~JobReceiver() {
  if (!slots_) return;
  rx_.close();
  // One place wakes the first sender waiting for room; it finds the queue closed and gives
  // its place back, which wakes the next one.
  slots_->places.add_permits(1);
}

rt::Task<std::optional<Job>> JobReceiver::recv() {
  std::optional<Job> job = co_await rx_.recv();
  if (job) slots_->places.add_permits(1);
  co_return job;
}

std::optional<Job> JobReceiver::try_recv() {
  std::optional<Job> job = rx_.try_recv();
  if (job) slots_->places.add_permits(1);
  return job;
}

std::pair<JobSender, JobReceiver> job_queue(std::size_t capacity) {
  auto slots = std::make_shared<QueueSlots>(capacity);
  auto [tx, rx] = rt::unbounded_channel<Job>();
  return {JobSender(slots, std::move(tx)), JobReceiver(slots, std::move(rx))};
}

}  // namespace corvane::auth
