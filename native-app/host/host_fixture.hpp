// Tests of the host: the host on a real services hub (tests/support's services fixture), with
// scripted recognition passes and corrections (a correction waits for the test's go, which holds
// the worker) and a machine whose Bluetooth has no adapter.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native-app/host/preview_host.hpp"
#include "native-core/services/native_services.hpp"
#include "tests/support/backend_replies.hpp"
#include "tests/support/fake_central.hpp"
#include "tests/support/services_fixture.hpp"

namespace corvane::host::testing {

namespace rt = corvane::runtime;
using namespace std::chrono_literals;
using test::Reply;

inline const std::string kConfig = test::backend_config({.play_sessions = 1});

class HostTest : public test::ServicesFixture {
 protected:
  HostTest() : test::ServicesFixture(kConfig) {}
  ~HostTest() override {
    if (host_) host_->shutdown();
    runtime_.settle();
    host_.reset();
    changed_.reset();
    if (hub_) hub_->shutdown();
    runtime_.shutdown(5s);
    hub_.reset();
  }

  // The hub, then the host on it; everything settled.
  void start() {
    start_services();
    start_host(nullptr);
  }
  void start_services() {
    const services::ServicesOptions options{true, true, false, 0};
    auto hub = services::NativeServices::start(dir_.path(), runtime_, options, wiring());
    ASSERT_TRUE(hub.has_value()) << hub.error();
    hub_ = std::move(*hub);
    runtime_.settle();
  }
  void start_host(std::shared_ptr<startup::Controller> startup) {
    auto [host, changed] = PreviewHost::create(*hub_, runtime_, true, std::move(startup), options_);
    host_ = std::move(host);
    changed_.emplace(std::move(changed));
    settle();
  }

  // Lets every task run, moving virtual time past the account restore's polls.
  void settle() {
    runtime_.settle();
    runtime_.advance(1s);
    runtime_.settle();
  }

  model::AppModel model() { return host_->snapshot(); }
  void dispatch(model::HostAction action) {
    host_->dispatch(std::move(action));
    settle();
  }

  // Recognition now lists these children as games.
  void recognise(const std::vector<const test::ChildProcess*>& games) {
    ServicesFixture::recognise(*hub_, games);
    settle();
  }

  // Two straps and two pads on the adapter: starts the host on `central` and lists them on both
  // cards with full scans.
  void list_both(std::shared_ptr<ble::fake::Central> central, ble::fake::Adapter& adapter) {
    const auto heart_rate = ble::Uuid::from_u16(0x180D);
    const auto vendor = ble::Uuid::from_u16(0xFE00);
    const std::vector<ble::Characteristic> strap = {
        {ble::Uuid::from_u16(0x2A37), heart_rate, ble::kNotify}};
    const std::vector<ble::Characteristic> pad = {
        {ble::Uuid::from_u16(0xFE01), vendor, ble::kNotify},
        {ble::Uuid::from_u16(0xFE02), vendor, ble::kWrite}};
    adapter.add_peripheral("S1", ble::PeripheralProperties{"Polar H10", {heart_rate}}, strap);
    adapter.add_peripheral("S2", ble::PeripheralProperties{"HRM-Dual", {heart_rate}}, strap);
    adapter.add_peripheral("P1", ble::PeripheralProperties{"KS-A1", {vendor}}, pad);
    adapter.add_peripheral("P2", ble::PeripheralProperties{"KS-B2", {vendor}}, pad);
    options_.bluetooth = std::move(central);
    start();
    dispatch(model::HostAction::ScanHeartRate{});
    dispatch(model::HostAction::ScanWalkingPad{});
    runtime_.advance(12s);
    settle();
    const auto shown = model();
    ASSERT_EQ(shown.heart_rate.devices.size(), 2u);
    ASSERT_EQ(shown.walking_pad.devices.size(), 2u);
    ASSERT_EQ(shown.heart_rate.phase, model::DevicePhase::Idle);
    ASSERT_EQ(shown.walking_pad.phase, model::DevicePhase::Idle);
  }

  std::optional<services::NativeServices> hub_;
  // A machine whose Bluetooth has no adapter.
  PreviewHost::Options options_{std::make_shared<ble::fake::Central>(), nullptr, nullptr};
  std::shared_ptr<PreviewHost> host_;
  std::optional<rt::Receiver<ModelChanged>> changed_;
};

}  // namespace corvane::host::testing
