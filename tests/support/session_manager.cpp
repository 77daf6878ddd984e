#include "tests/support/session_manager.hpp"

#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace corvane::test {

struct SessionManager::State {
  int listener_count = 0;
  IceListenObj* listeners = nullptr;
  IceConn connection = nullptr;
  SmsConn client = nullptr;  // its XSMP side, until the client closes it
  bool registered = false;
  bool saved = false;
  std::optional<int> restart_style_hint;
};

namespace {

// Every client is let in: the socket is local, and the test's own.
Bool any_host(char*) {
  return True;
}

// ICE's own handler of a broken connection ends the process: the test goes on instead, and the
// manager sees the connection go in IceProcessMessages' status.
void ignore_io_error(IceConn) {}

Status register_client(SmsConn sms, SmPointer data, char* previous_id) {
  std::free(previous_id);
  auto* state = static_cast<SessionManager::State*>(data);
  char* id = SmsGenerateClientID(sms);
  const Status replied = SmsRegisterClientReply(sms, id);
  std::free(id);
  if (!replied) return 0;
  state->registered = true;
  SmsSaveYourself(sms, SmSaveLocal, False, SmInteractStyleNone, False);
  return 1;
}

void set_properties(SmsConn, SmPointer data, int count, SmProp** properties) {
  auto* state = static_cast<SessionManager::State*>(data);
  for (int i = 0; i < count; ++i) {
    const SmProp* property = properties[i];
    // A CARD8: its first byte, whatever length the client gave it (Qt gives an int's).
    if (std::strcmp(property->name, SmRestartStyleHint) == 0 &&
        std::strcmp(property->type, SmCARD8) == 0 && property->num_vals == 1 &&
        property->vals[0].length >= 1) {
      state->restart_style_hint = *static_cast<const unsigned char*>(property->vals[0].value);
    }
    SmFreeProperty(properties[i]);
  }
  std::free(properties);
}

void save_yourself_done(SmsConn, SmPointer data, Bool) {
  static_cast<SessionManager::State*>(data)->saved = true;
}

void close_connection(SmsConn sms, SmPointer data, int count, char** reasons) {
  SmFreeReasons(count, reasons);
  SmsCleanUp(sms);
  static_cast<SessionManager::State*>(data)->client = nullptr;
}

void delete_properties(SmsConn, SmPointer, int count, char** names) {
  for (int i = 0; i < count; ++i) std::free(names[i]);
  std::free(names);
}

void nothing_to_do(SmsConn, SmPointer) {}
void no_interaction(SmsConn, SmPointer, int) {}
void interaction_done(SmsConn, SmPointer, Bool) {}
void no_save_of_its_own(SmsConn, SmPointer, int, Bool, int, Bool, Bool) {}

SessionManager::State* g_serving = nullptr;

Status new_client(SmsConn sms, SmPointer, unsigned long* mask, SmsCallbacks* callbacks, char**) {
  SmPointer data = g_serving;
  g_serving->client = sms;
  *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
          SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask |
          SmsSaveYourselfDoneProcMask | SmsCloseConnectionProcMask | SmsSetPropertiesProcMask |
          SmsDeletePropertiesProcMask | SmsGetPropertiesProcMask;
  callbacks->register_client = {register_client, data};
  callbacks->interact_request = {no_interaction, data};
  callbacks->interact_done = {interaction_done, data};
  callbacks->save_yourself_request = {no_save_of_its_own, data};
  callbacks->save_yourself_phase2_request = {nothing_to_do, data};
  callbacks->save_yourself_done = {save_yourself_done, data};
  callbacks->close_connection = {close_connection, data};
  callbacks->set_properties = {set_properties, data};
  callbacks->delete_properties = {delete_properties, data};
  callbacks->get_properties = {nothing_to_do, data};
  return 1;
}

}  // namespace

SessionManager::SessionManager() : state_(std::make_unique<State>()) {
  IceSetIOErrorHandler(ignore_io_error);
  char why[256] = "";
  if (!SmsInitialize("corvane-test", "1", new_client, nullptr, any_host, sizeof why, why)) {
    error_ = std::string("the session manager could not start: ") + why;
    return;
  }
  // A name of the test's own: /tmp/.ICE-unix/<name>, shared by every process of the machine. ICE
  // tries its network transports with it too, where a name is no port: it listens on the local
  // socket alone (and says so about the others on standard error).
  static std::atomic<int> made{0};
  std::string port = "corvane-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
  if (!IceListenForWellKnownConnections(port.data(), &state_->listener_count, &state_->listeners,
                                        sizeof why, why) ||
      state_->listener_count == 0) {
    error_ = std::string("the session manager could not listen: ") + why;
    return;
  }
  for (int i = 0; i < state_->listener_count; ++i) {
    IceSetHostBasedAuthProc(state_->listeners[i], any_host);
  }
  char* ids = IceComposeNetworkIdList(state_->listener_count, state_->listeners);
  address_ = ids;
  std::free(ids);
  g_serving = state_.get();
}

SessionManager::~SessionManager() {
  // XSMP's side goes first: ICE frees a connection only once no protocol is left on it.
  if (state_->client) SmsCleanUp(state_->client);
  if (state_->connection) {
    IceSetShutdownNegotiation(state_->connection, False);
    IceCloseConnection(state_->connection);
  }
  if (state_->listeners) IceFreeListenObjs(state_->listener_count, state_->listeners);
  if (g_serving == state_.get()) g_serving = nullptr;
}

std::optional<int> SessionManager::restart_style_hint(std::chrono::milliseconds limit) {
  if (!ready()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!state_->saved) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::vector<pollfd> fds;
    if (state_->connection) {
      fds.push_back({IceConnectionNumber(state_->connection), POLLIN, 0});
    } else {
      for (int i = 0; i < state_->listener_count; ++i) {
        fds.push_back({IceGetListenConnectionNumber(state_->listeners[i]), POLLIN, 0});
      }
    }
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) continue;
    if (!state_->connection) {
      for (int i = 0; i < state_->listener_count && !state_->connection; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        IceAcceptStatus accepted;
        state_->connection = IceAcceptConnection(state_->listeners[i], &accepted);
      }
      continue;
    }
    // The connection's setup, XSMP's setup and the client's messages alike.
    if (IceProcessMessages(state_->connection, nullptr, nullptr) != IceProcessMessagesSuccess) {
      return std::nullopt;
    }
  }
  return state_->restart_style_hint;
}

}  // namespace corvane::test
