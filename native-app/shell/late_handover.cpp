// The late hand-over: a launch the companion did not take, offered to it until it does, or the
// instance taken once its companion has gone.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "native-app/shell/instance.hpp"
#include "native-app/shell/instance_parts.hpp"

namespace corvane::shell::instance {

using namespace detail;

struct LateHandOver::State {
  rt::Runtime* runtime = nullptr;
  rt::TaskHandle offering;
  bool offered = false;  // `offering` runs
  // The data directory as the start opened it, and the instance's lock file opened through it:
  // taken once its companion has gone, the instance made through the same.
  std::optional<DataDirectory> data;
  UniqueFd lock;
  std::optional<EventSink> events;
  std::mutex mutex;
  bool ending = false;  // no launch is sent from now on
  bool sent = false;    // a launch is on its way, its answer awaited
  bool taken = false;
  // The instance, this start's once its companion had gone, or why it was refused.
  std::optional<Guard> owned;
  std::optional<Refusal> failed;
};

namespace {

// How often a refusal window asks again whether the companion takes launches.
constexpr milliseconds kServedAgain{500};

// One offer of `message` to the owner of the instance: whether the owner took it. The owner's
// reply is waited for as long as it takes; its answer as long as the owner may take to decide.
// Sends nothing once `state` is ending.
rt::Task<bool> offer_late(std::vector<unsigned char> message, std::uint8_t kind, bool flag,
                          std::shared_ptr<LateHandOver::State> state) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) co_return false;
  if (connect_in(fd.get(), *state->data, "s") != 0) co_return false;
  if (!peer_is_us(fd.get())) co_return false;
  const unsigned char hello[4] = {0x48, 0x01, kind, static_cast<unsigned char>(flag)};
  const auto said = co_await write_all(fd.get(), hello, 4, rt::now() + kStepLimit);
  if (!said) co_return false;
  // A stopped owner replies as it goes on. The request goes only after the reply: a connection
  // left behind as the start ends then carries nothing the owner could take.
  unsigned char reply[5];
  const Io got_reply = co_await read_exact(fd.get(), reply, 5, rt::Instant::max());
  const unsigned char accepted[5] = {0x41, 0x01, kind, static_cast<unsigned char>(flag), 1};
  if (got_reply != Io::Done || !std::equal(reply, reply + 5, accepted)) co_return false;
  const rt::Instant answer_by = rt::now() + kAnswerWait;
  {
    std::lock_guard lock(state->mutex);
    if (state->ending) co_return false;
    state->sent = true;
  }
  const auto sent = co_await write_all(fd.get(), message.data(), message.size(), answer_by);
  unsigned char answer[2] = {};
  Io got_answer = Io::Failed;
  if (sent) got_answer = co_await read_exact(fd.get(), answer, 2, answer_by);
  const bool taken = got_answer == Io::Done && answer[0] == 0x46 && answer[1] == 0x01;
  std::lock_guard lock(state->mutex);
  state->sent = false;
  state->taken = taken;
  co_return taken;
}

// The instance taken once its companion has gone (killed, say, where a stopped one kept it):
// whether it is this start's now, or refused to it. Owned as acquire() owns it, with its checks,
// or why it could not be; a failure that may pass leaves it free, to be tried again.
bool own_if_free(LateHandOver::State& state, std::uint8_t kind, bool flag) {
  if (!state.lock || ::flock(state.lock.get(), LOCK_EX | LOCK_NB) != 0) return false;
  std::lock_guard lock(state.mutex);
  if (state.ending) {
    ::flock(state.lock.get(), LOCK_UN);
    return false;
  }
  if (!proc_mounted()) {
    state.lock.reset();
    state.failed = Refusal{Refusal::Kind::place, std::string(kNoProc)};
    return true;
  }
  auto owned = become_owner(*state.runtime, *state.data, state.lock, kind, flag, *state.events);
  if (owned) {
    state.owned.emplace(std::move(*owned));
  } else if (owned.error().passes) {
    ::flock(state.lock.get(), LOCK_UN);
    return false;
  } else {
    state.lock.reset();
    state.failed = Refusal{Refusal::Kind::place, std::move(owned.error().sentence)};
  }
  return true;
}

rt::Task<void> offer_until_taken(std::vector<unsigned char> message, std::uint8_t kind, bool flag,
                                 std::shared_ptr<LateHandOver::State> state,
                                 std::function<void()> settled) {
  for (;;) {
    if (own_if_free(*state, kind, flag)) {
      settled();
      co_return;
    }
    auto offered = offer_late(message, kind, flag, state);
    const bool took = co_await std::move(offered);
    if (took) {
      settled();
      co_return;
    }
    {
      std::lock_guard lock(state->mutex);
      if (state->ending) co_return;
    }
    co_await rt::sleep(kServedAgain);
  }
}

}  // namespace

LateHandOver::LateHandOver(rt::Runtime& runtime, DataDirectory data, Request request,
                           const LaunchId& id, std::uint8_t kind, bool callback_capable,
                           EventSink events, std::function<void()> settled)
    : state_(std::make_shared<State>()) {
  state_->runtime = &runtime;
  state_->events.emplace(std::move(events));
  auto message = request_bytes(request, id);
  if (!message) return;
  // Whatever has come to stand at the data directory's path since the start opened it (a link
  // put there, another folder), the companion is looked for and the instance taken in the one
  // the start checked.
  if (data.fd() >= 0) {
    auto lock = open_lock(data.fd(), data.path());
    if (lock) state_->lock = std::move(*lock);
  }
  state_->data.emplace(std::move(data));
  state_->offering = runtime.spawn(
      offer_until_taken(std::move(*message), kind, callback_capable, state_, std::move(settled)));
  state_->offered = true;
}

LateHandOver::~LateHandOver() {
  (void)end();
}

std::expected<std::optional<Instance>, Refusal> LateHandOver::end() {
  bool in_flight = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->ending = true;
    in_flight = state_->sent;
  }
  // An offer whose launch is on its way ends by itself once answered; any other waits for a
  // reply that may never come.
  if (!in_flight) state_->offering.abort();
  if (state_->offered) (void)state_->runtime->block_on(state_->offering.join());
  std::lock_guard lock(state_->mutex);
  if (state_->failed) return std::unexpected(*state_->failed);
  if (state_->owned) {
    std::optional<Instance> owned(std::in_place, std::move(*state_->owned));
    state_->owned.reset();
    return owned;
  }
  if (state_->taken) return std::optional<Instance>(Forwarded{});
  return std::optional<Instance>();
}

}  // namespace corvane::shell::instance
