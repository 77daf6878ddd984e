// The account page: profile, the two device groups and the problem report.
#include "native-ui/kit/palette.hpp"
#include "native-ui/resources/resources.hpp"
#include "native-ui/screens/look.hpp"
#include "native-ui/screens/native_ui.hpp"
#include "platform/common/unicode.hpp"

namespace corvane::native_ui {

using model::AccountStatus;
using model::HostAction;
using ui::Style;

// Only the presence of a name is tested, so a sensor with an empty name shows an empty text and
// not the translated placeholder.
std::string NativeUi::heart_rate_device_name(const model::HeartRateDevice& device) const {
  return device.name ? *device.name : t("desktop.heartRateUnnamedSensor");
}

// Follows the same rule as heart_rate_device_name, with the walking pad's own placeholder.
std::string NativeUi::walking_pad_device_name(const model::WalkingPadDevice& device) const {
  return device.name ? *device.name : t("desktop.walkingPadUnnamedDevice");
}

namespace {

// What differs between the heart-rate and walking-pad groups.
struct DeviceGroup {
  // Picks the column of phase keys that device_status_key reads for the status line.
  Device device;
  // Starts the ids of the group's elements, such as "scan-heart-rate" or "connect-walking-pad-0".
  // Both groups stand on the same page, so the prefixes must differ to keep the ids distinct.
  std::string_view prefix;  // "heart-rate" or "walking-pad"
  // Translation keys, looked up on each render. connect_device_key alone is translated with a
  // parameter, the device's name.
  std::string_view title_key, stop_key, scanning_key, scan_key, privacy_key, disconnect_key,
      list_key, connect_key, connect_device_key;
  // Tab position of the scan or stop button. Disconnect takes base_tab + 1 and the connect buttons
  // count up from base_tab + 2, so with 60 the third connect button gets 64.
  int base_tab;
  // disconnect serves two buttons: the one on the connected device's card, and the stop button of
  // a scan made with no device connected.
  HostAction scan, disconnect;
  // Builds the action for one device id. It is called for each listed row while rendering, not
  // when the button is pressed.
  std::function<HostAction(std::string)> connect;
};

// Whether the card says Bluetooth is off: nothing can be connected until it is on again.
bool bluetooth_off(const model::HeartRateModel& m) {
  return m.message == model::HeartRateMessage::BluetoothOff;
}
// The overload lets device_group ask the same question of either model, though their message enums
// are separate types.
bool bluetooth_off(const model::WalkingPadModel& m) {
  return m.message == model::WalkingPadMessage::BluetoothOff;
}

// Builds one device group from the model's current state: heading with scan button, privacy text,
// connected device, other devices found, and message. It is a template because the two models have
// different device and message types; bluetooth_off and device_message_key are chosen by overload,
// and the name function is passed in. name, t and t_device are used only during the call, so
// callers may pass lambdas that capture their view.
template <class Model, class NameFn>
ui::Element device_group(
    NativeUi& view, const DeviceGroup& g, const Model& m, NameFn name,
    std::shared_ptr<model::Host> host, bool dark,
    const std::function<std::string(std::string_view)>& t,
    const std::function<std::string(std::string_view, std::string_view)>& t_device) {
  using model::DevicePhase;
  // The phase and the connected device are read separately, as a scan can run with or without a
  // device connected. The two cases get different buttons below.
  const bool scanning = m.phase == DevicePhase::Scanning;
  const bool busy = scanning || m.phase == DevicePhase::Connecting;
  // Connecting to reconnecting: a session with the connected device is under way.
  const bool in_session =
      m.phase >= DevicePhase::Connecting && m.phase <= DevicePhase::Reconnecting;
  // A device chosen while Bluetooth is off waits to be reconnected once it is on: a scan would
  // drop it, as it would a session's.
  const bool scan_blocked = busy || (m.connected && (in_session || bluetooth_off(m)));
  // Looser than scan_blocked: in phase Live with a device connected, a scan is blocked but the
  // connect buttons of the other devices stay enabled. With Bluetooth off they are disabled
  // whether or not a device is connected.
  const bool connect_blocked = busy || bluetooth_off(m);
  // A std::string, so that ids can be joined with +.
  std::string prefix(g.prefix);
  ui::Element group = group_surface(dark);
  group.id(prefix + "-settings").label(t(g.title_key));
  group.style([](Style& s) {
    s.display = ui::Display::Flex;
    s.direction = ui::FlexDirection::Column;
    s.gap_y = ui::rem(0.5f);
  });
  // The stop button sends the disconnect action, so it is offered only when no device is connected
  // that the action could apply to. Scanning with a device connected shows the scan button
  // instead, with the scanning text and disabled, because busy makes scan_blocked true. In any
  // other phase it shows the scan text and is disabled only by scan_blocked.
  ui::Element button =
      scanning && !m.connected
          ? host_button("stop-" + prefix + "-scan", t(g.stop_key), host, g.disconnect,
                        ButtonStyle::Secondary, false, g.base_tab, dark)
          : host_button("scan-" + prefix, t(scanning ? g.scanning_key : g.scan_key), host, g.scan,
                        ButtonStyle::Secondary, scan_blocked, g.base_tab, dark);
  group.child(look::row()
                  .style([](Style& s) { s.justify = ui::Justify::SpaceBetween; })
                  .child(section_heading(t(g.title_key)).style([](Style& s) {
                    // The group's own gap of 0.5 rem already separates this row from the text
                    // below it.
                    s.margin.bottom = ui::px(0);
                  }))
                  .child(std::move(button)));
  group.child(quiet(t(g.privacy_key), dark));
  ui::Color dim = color(dark, "textDim");
  // The card depends on the connected device and not on the phase, so it stays through Stale,
  // Reconnecting or Failed for as long as the model keeps the device.
  if (m.connected) {
    // Translated once, since the same text is both shown and set as the element's label.
    std::string status = t(device_status_key(g.device, m.phase));
    group.child(
        look::row(0.5f * look::kRem)
            .style([&](Style& s) {
              s.justify = ui::Justify::SpaceBetween;
              look::border(s, color(dark, "separator"));
              s.radius = ui::Corners::all(ui::rem(0.5f));
              s.padding = ui::Edges<ui::Length>::all(ui::rem(0.5f));
            })
            .child(look::column()
                       .style(look::fill_row)
                       .child(look::text_block(name(*m.connected), 13, 500))
                       .child(look::text_block(status, 11, 400, dim)
                                  .id(prefix + "-device-status")
                                  .label(status)))
            .child(host_button("disconnect-" + prefix, t(g.disconnect_key), host, g.disconnect,
                               ButtonStyle::Secondary, false, g.base_tab + 1, dark)));
  }
  if (!m.devices.empty()) {
    group.child(look::text_block(t(g.list_key), 12, 600));
    // Counts the rows shown, not the devices in the model, so ids and tab positions have no gap
    // where the connected device is left out. With devices A, B and C and B connected, A gets
    // "connect-heart-rate-0" at 62 and C gets "connect-heart-rate-1" at 63.
    int i = 0;
    for (const auto& device : m.devices) {
      // The connected device already has its card above, with a disconnect button in place of a
      // connect button.
      if (m.connected && m.connected->id == device.id) continue;
      std::string shown = name(device);
      ui::Element connect = host_button(
          "connect-" + prefix + "-" + std::to_string(i), t(g.connect_key), host,
          g.connect(device.id), ButtonStyle::Secondary, connect_blocked, g.base_tab + 2 + i, dark);
      // The visible text is the same on each row, so the label carries the device's name to tell
      // the buttons apart. This must come before the row is built, because shown is moved into the
      // text there.
      connect.label(t_device(g.connect_device_key, shown));
      group.child(look::row(0.5f * look::kRem)
                      .style([](Style& s) { s.justify = ui::Justify::SpaceBetween; })
                      .child(look::text_block(std::move(shown), 13, 400).style(look::fill_row))
                      .child(std::move(connect)));
      ++i;
    }
  }
  // A message is shown in whichever phase it is set, but it is marked as a failure only in phase
  // Failed. BluetoothOff in phase Disconnected is therefore a plain notice.
  if (m.message)
    group.child(notice(prefix + "-message", t(device_message_key(*m.message)),
                       m.phase == DevicePhase::Failed, dark));
  return group;
}

}  // namespace

// Supplies the heart-rate keys, actions and first tab position; layout and button rules are in
// device_group, so a change there alters both groups.
ui::Element NativeUi::render_heart_rate_settings() {
  DeviceGroup g{
      Device::HeartRate,
      "heart-rate",
      "desktop.heartRateSensor",
      "desktop.heartRateStopScan",
      "desktop.heartRateScanning",
      "desktop.heartRateScan",
      "desktop.heartRatePrivacy",
      "desktop.heartRateDisconnect",
      "desktop.heartRateCompatibleDevices",
      "desktop.heartRateConnect",
      "desktop.heartRateConnectDevice",
      60,
      HostAction::ScanHeartRate{},
      HostAction::DisconnectHeartRate{},
      [](std::string id) { return HostAction(HostAction::ConnectHeartRate{std::move(id)}); }};
  // device_group is a free function, so the member functions for names and translation reach it as
  // lambdas over this view.
  return device_group(
      *this, g, model_.heart_rate,
      [this](const model::HeartRateDevice& d) { return heart_rate_device_name(d); }, host_, dark(),
      [this](std::string_view k) { return t(k); },
      [this](std::string_view k, std::string_view d) {
        // The parameter must be called "device" to match the placeholder in the connect text.
        return t(k, {{"device", d}});
      });
}

// The walking-pad counterpart of render_heart_rate_settings. Its tab positions start at 70, after
// the heart-rate group's start at 60.
ui::Element NativeUi::render_walking_pad_settings() {
  DeviceGroup g{
      Device::WalkingPad,
      "walking-pad",
      "desktop.walkingPadSensor",
      "desktop.walkingPadStopScan",
      "desktop.walkingPadScanning",
      "desktop.walkingPadScan",
      "desktop.walkingPadPrivacy",
      "desktop.walkingPadDisconnect",
      "desktop.walkingPadCompatibleDevices",
      "desktop.walkingPadConnect",
      "desktop.walkingPadConnectDevice",
      70,
      HostAction::ScanWalkingPad{},
      HostAction::DisconnectWalkingPad{},
      [](std::string id) { return HostAction(HostAction::ConnectWalkingPad{std::move(id)}); }};
  return device_group(
      *this, g, model_.walking_pad,
      [this](const model::WalkingPadDevice& d) { return walking_pad_device_name(d); }, host_,
      dark(), [this](std::string_view k) { return t(k); },
      [this](std::string_view k, std::string_view d) {
        return t(k, {{"device", d}});
      });
}

// Everything shown here is derived anew from the field's text and the model on each render, so the
// counter and the submit button follow the typing without state of their own.
ui::Element NativeUi::render_feedback() {
  bool dark = this->dark();
  const auto& a = model_.account;
  const std::string& text = feedback_field_->text();
  // Counted in UTF-16 units, not bytes: "é" counts 1, and an emoji outside the basic plane counts
  // 2.
  std::size_t count = input::utf16_length(text);
  // Either the view's own pending report or the model's sending phase is enough to count as under
  // way.
  bool in_flight = pending_feedback_.has_value() || model_.feedback.phase.is_sending();
  // A text of only white space counts as empty. The limit applies to the untrimmed text: 2000
  // units can be sent, 2001 cannot.
  bool disabled = a.status != AccountStatus::Authenticated || common::unicode::trim(text).empty() ||
                  a.busy || count > 2000 || in_flight;
  ui::Element group = group_surface(dark);
  group.id("report-problem").label(t("native.reportProblem"));
  group.style([](Style& s) {
    s.display = ui::Display::Flex;
    s.direction = ui::FlexDirection::Column;
    s.gap_y = ui::rem(0.5f);
  });
  group.child(section_heading(t("native.reportProblem")));
  group.child(quiet(t("native.reportProblemHint"), dark));
  group.child(look::column(0.5f * look::kRem).child(feedback_field_->render(window_)));
  std::string count_text = std::to_string(count);
  group.child(look::row(0.5f * look::kRem)
                  .child(look::text_block(count_text + " / 2000", 11, 400, c("textDim"))
                             .id("feedback-character-count")
                             .label(t("native.reportProblemCount", {{"count", count_text}}))
                             .style(look::fill_row))
                  .child(local_button("submit-feedback", t("native.reportProblemSubmit"),
                                      ButtonStyle::Primary, disabled, 81, dark,
                                      [](NativeUi& v) { v.submit_feedback(); })));
  // in_flight is tested first, so the result of an earlier report is not shown while a new one is
  // pending. With no report under way, sent or failed, there is no notice.
  const auto& phase = model_.feedback.phase;
  if (in_flight)
    group.child(notice("feedback-status", t("native.reportProblemSending"), false, dark));
  else if (phase.is_sent())
    group.child(notice("feedback-status", t("native.reportProblemSent"), false, dark));
  else if (const std::string* reason = phase.failure())
    group.child(notice("feedback-status", t("native.reportProblemFailed", {{"reason", *reason}}),
                       true, dark));
  return group;
}

ui::Element NativeUi::render_account() {
  bool dark = this->dark();
  const auto& a = model_.account;
  ui::Element page = look::column(look::kRem);
  page.style([](Style& s) {
    s.width = ui::full();
    s.max_width = ui::px(760);
  });
  page.child(look::text_block(t("native.accountSettings"), 20, 600, std::nullopt, 26)
                 .id("account-heading"));
  // Signed out, the sign-in part takes the profile's place; the device groups, preferences and
  // problem report follow in both cases.
  if (!a.user) {
    page.child(render_sign_in());
  } else {
    const auto& user = *a.user;
    ui::Element profile = group_surface(dark);
    profile.id("account-profile").label(t("native.profile"));
    profile.style([](Style& s) {
      s.display = ui::Display::Flex;
      s.direction = ui::FlexDirection::Column;
      s.gap_y = ui::rem(0.5f);
    });
    ui::Element header = look::row(0.75f * look::kRem);
    // Wrapping lets the buttons move to a second line when the window is too narrow for them
    // beside the name.
    header.style([](Style& s) { s.wrap = ui::FlexWrap::Wrap; });
    header.child(avatar(user.id, user.name, std::nullopt, nullptr, language(), dark));
    header.child(
        look::column()
            .style([](Style& s) {
              look::fill_row(s);
              // Set after fill_row so that this minimum stands whatever fill_row assigns. It keeps
              // the name column from shrinking to nothing before the row wraps.
              s.min_width = ui::px(120);
            })
            .child(look::text_block(user.name, 0.875f * look::kRem, 600).style(look::one_line))
            .child(quiet(user.email, dark)));
    ui::Element buttons = look::row(0.5f * look::kRem);
    // A user can be present without being authenticated, so the profile stays visible and offers
    // to reconnect beside signing out. Both buttons are disabled while the account is busy.
    if (a.status != AccountStatus::Authenticated)
      buttons.child(host_button("reconnect-account", t("desktop.reconnect"), host_,
                                HostAction::ReconnectAccount{}, ButtonStyle::Secondary, a.busy, 50,
                                dark));
    buttons.child(host_button("sign-out", t("desktop.signOut"), host_, HostAction::SignOut{},
                              ButtonStyle::Secondary, a.busy, 51, dark));
    header.child(std::move(buttons));
    profile.child(std::move(header));
    if (!user.riot_linked)
      profile.child(look::column(0.5f * look::kRem).child(quiet(t("desktop.linkRiotHint"), dark)));
    if (a.notice) profile.child(notice("account-notice", *a.notice, false, dark));
    page.child(std::move(profile));
  }
  page.child(render_heart_rate_settings());
  page.child(render_walking_pad_settings());
  page.child(render_preferences());
  page.child(render_feedback());
  return page;
}

}  // namespace corvane::native_ui
