/*
 * Wraps the receiving end of a runtime channel as the stream interfaces that drivers read; one
 * template serves both kinds, and next passes on whatever recv yields.
 */
#include "platform/ble/streams.hpp"

#include <utility>

namespace corvane::ble {
namespace {

template <class Base, class T>
class ChannelStream final : public Base {
 public:
  explicit ChannelStream(runtime::Receiver<T> rx) : rx_(std::move(rx)) {}
  runtime::Task<std::optional<T>> next() override { return rx_.recv(); }

 private:
  // Moved in and owned here, so it lives as long as the stream.
  runtime::Receiver<T> rx_;
};

}  // namespace

std::shared_ptr<EventStream> event_stream(runtime::Receiver<CentralEvent> rx) {
  return std::make_shared<ChannelStream<EventStream, CentralEvent>>(std::move(rx));
}

std::shared_ptr<NotificationStream> notification_stream(runtime::Receiver<Notification> rx) {
  return std::make_shared<ChannelStream<NotificationStream, Notification>>(std::move(rx));
}

}  // namespace corvane::ble
