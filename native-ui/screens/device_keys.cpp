// Translation keys of the fitness devices' phases and messages.
#include "native-ui/screens/native_ui.hpp"
#include "platform/common/enum_table.hpp"

namespace corvane::native_ui {
namespace {

using model::DevicePhase;
using model::HeartRateMessage;
using model::WalkingPadMessage;

// One row per phase, with the key for each kind of device side by side, so a new phase cannot be
// given a key for one device and forgotten for the other without leaving a visible gap.
struct PhaseKeys {
  DevicePhase phase;
  std::string_view heart_rate, walking_pad;
};
// The rows follow the order of DevicePhase, so a new phase needs its row at the same position. The
// two Scanning keys are also the scan button's text during a scan, so rewording them changes the
// button as well as the status line.
constexpr PhaseKeys kPhaseKeys[] = {
    {DevicePhase::Idle, "desktop.heartRateIdle", "desktop.walkingPadIdle"},
    {DevicePhase::Scanning, "desktop.heartRateScanning", "desktop.walkingPadScanning"},
    {DevicePhase::Connecting, "desktop.heartRateConnecting", "desktop.walkingPadConnecting"},
    {DevicePhase::Waiting, "desktop.heartRateWaiting", "desktop.walkingPadWaiting"},
    {DevicePhase::Live, "desktop.heartRateLive", "desktop.walkingPadLive"},
    {DevicePhase::Stale, "desktop.heartRateStale", "desktop.walkingPadStale"},
    {DevicePhase::Reconnecting, "desktop.heartRateReconnecting", "desktop.walkingPadReconnecting"},
    {DevicePhase::Disconnected, "desktop.heartRateDisconnected", "desktop.walkingPadDisconnected"},
    {DevicePhase::Failed, "desktop.heartRateError", "desktop.walkingPadError"},
};
// Checks the table against the enum at compile time, so a missing or misplaced row stops the
// build. The account page also relies on this order: it treats the range from Connecting to
// Reconnecting as a session, which takes in Waiting, Live and Stale.
static_assert(common::in_enum_order(kPhaseKeys, &PhaseKeys::phase, model::kDevicePhaseCount));

// Heart-rate messages have a table of their own, since their enum is not the walking pad's.
struct HeartRateKey {
  HeartRateMessage message;
  std::string_view key;
};
// Contact, NoSensors and NotStandard have no row of the same name in the walking-pad table.
constexpr HeartRateKey kHeartRateKeys[] = {
    {HeartRateMessage::Invalid, "desktop.heartRateMessageInvalid"},
    {HeartRateMessage::Contact, "desktop.heartRateMessageContact"},
    {HeartRateMessage::ChooseAvailable, "desktop.heartRateMessageChooseAvailable"},
    {HeartRateMessage::Reconnecting, "desktop.heartRateMessageReconnecting"},
    {HeartRateMessage::NoSensors, "desktop.heartRateMessageNoSensors"},
    {HeartRateMessage::BluetoothOff, "desktop.heartRateMessageBluetoothOff"},
    {HeartRateMessage::PackagedBuild, "desktop.heartRateMessagePackagedBuild"},
    {HeartRateMessage::Unavailable, "desktop.heartRateMessageUnavailable"},
    {HeartRateMessage::NoAdapter, "desktop.heartRateMessageNoAdapter"},
    {HeartRateMessage::ScanFailed, "desktop.heartRateMessageScanFailed"},
    {HeartRateMessage::ConnectFailed, "desktop.heartRateMessageConnectFailed"},
    {HeartRateMessage::NotStandard, "desktop.heartRateMessageNotStandard"},
    {HeartRateMessage::SubscribeFailed, "desktop.heartRateMessageSubscribeFailed"},
    {HeartRateMessage::Disconnected, "desktop.heartRateMessageDisconnected"},
    {HeartRateMessage::StateUnavailable, "desktop.heartRateMessageStateUnavailable"},
    {HeartRateMessage::Unsupported, "desktop.heartRateMessageUnsupported"},
};
// A message added to the enum without a row here fails to compile, rather than reaching the screen
// without a text.
static_assert(common::in_enum_order(kHeartRateKeys, &HeartRateKey::message,
                                    model::kHeartRateMessageCount));

// Same shape as HeartRateKey, but typed by the walking pad's enum, so a row cannot name a message
// of the other device.
struct WalkingPadKey {
  WalkingPadMessage message;
  std::string_view key;
};
// Positions differ from the heart-rate table even for shared names: counting from 0, BluetoothOff
// is row 4 here and row 5 there. A message must therefore be looked up in the table of its own
// type.
constexpr WalkingPadKey kWalkingPadKeys[] = {
    {WalkingPadMessage::Invalid, "desktop.walkingPadMessageInvalid"},
    {WalkingPadMessage::ChooseAvailable, "desktop.walkingPadMessageChooseAvailable"},
    {WalkingPadMessage::Reconnecting, "desktop.walkingPadMessageReconnecting"},
    {WalkingPadMessage::NoDevices, "desktop.walkingPadMessageNoDevices"},
    {WalkingPadMessage::BluetoothOff, "desktop.walkingPadMessageBluetoothOff"},
    {WalkingPadMessage::PackagedBuild, "desktop.walkingPadMessagePackagedBuild"},
    {WalkingPadMessage::Unavailable, "desktop.walkingPadMessageUnavailable"},
    {WalkingPadMessage::NoAdapter, "desktop.walkingPadMessageNoAdapter"},
    {WalkingPadMessage::ScanFailed, "desktop.walkingPadMessageScanFailed"},
    {WalkingPadMessage::ConnectFailed, "desktop.walkingPadMessageConnectFailed"},
    {WalkingPadMessage::Incompatible, "desktop.walkingPadMessageIncompatible"},
    {WalkingPadMessage::SubscribeFailed, "desktop.walkingPadMessageSubscribeFailed"},
    {WalkingPadMessage::RequestFailed, "desktop.walkingPadMessageRequestFailed"},
    {WalkingPadMessage::Disconnected, "desktop.walkingPadMessageDisconnected"},
    {WalkingPadMessage::StateUnavailable, "desktop.walkingPadMessageStateUnavailable"},
    {WalkingPadMessage::Unsupported, "desktop.walkingPadMessageUnsupported"},
};
// The same compile-time check of order and count, against the walking pad's enum.
static_assert(common::in_enum_order(kWalkingPadKeys, &WalkingPadKey::message,
                                    model::kWalkingPadMessageCount));

}  // namespace

// Returns the key, not the text; the caller translates it. Stale for a walking pad gives
// "desktop.walkingPadStale". The view points at a string literal, so it stays valid after the
// call.
std::string_view device_status_key(Device device, DevicePhase phase) {
  const PhaseKeys& keys = common::entry(kPhaseKeys, phase);
  return device == Device::HeartRate ? keys.heart_rate : keys.walking_pad;
}

// The argument's enum type selects the table, which lets device_group call one name for both
// models.
std::string_view device_message_key(HeartRateMessage message) {
  return common::entry(kHeartRateKeys, message).key;
}

std::string_view device_message_key(WalkingPadMessage message) {
  return common::entry(kWalkingPadKeys, message).key;
}

}  // namespace corvane::native_ui
