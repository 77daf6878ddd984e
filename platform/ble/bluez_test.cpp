/*
 * Drives the central against a mock BlueZ: the tests shape the mock's objects, open a central at
 * the mock's address and run its asynchronous calls one at a time with block_on. What the central
 * sent is read back from the mock, and what it received comes out of its streams. The order of
 * steps matters, because a stream has to be open before the change it should report. Results are
 * asserted before they are dereferenced, so a failed call ends its test there.
 */
#include "platform/ble/bluez.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/runtime/runtime.hpp"
#include "tests/support/mock_bluez.hpp"

namespace corvane::ble {
namespace {

TEST(BluezCentral, AttributesCarryTheirFlagsWritesTheirTypeAndALostLinkEndsTheStream) {
  tests::MockBluez bluez;
  ASSERT_TRUE(bluez.ready()) << bluez.error();
  bluez.add_adapter("hci0");
  const auto device = bluez.add_device("hci0", "C0:00:00:00:00:09", "", {});
  const auto service = bluez.add_service(device, 0x30, "0000fe00-0000-1000-8000-00805f9b34fb");
  // The handles 0x31, 0x33 and 0x35 rise in the order of these additions, which is also the order
  // the characteristics are expected in below.
  const auto status = bluez.add_characteristic(
      service, 0x31, "0000fe01-0000-1000-8000-00805f9b34fb", {"read", "notify"});
  const auto request =
      bluez.add_characteristic(service, 0x33, "0000fe02-0000-1000-8000-00805f9b34fb", {"write"});
  const auto control =
      bluez.add_characteristic(service, 0x35, "0000fe03-0000-1000-8000-00805f9b34fb",
                               {"write-without-response", "indicate"});

  runtime::Runtime runtime;
  auto central = bluez_central(runtime, bluez.address());
  auto adapters = runtime.block_on(central->adapters());
  ASSERT_TRUE(adapters) << adapters.error();
  ASSERT_EQ(adapters->size(), 1u);
  auto peripheral = runtime.block_on(adapters->front()->peripheral(device));
  ASSERT_TRUE(peripheral) << peripheral.error();
  auto properties = runtime.block_on((*peripheral)->properties());
  // Two layers are checked: the call succeeded, and something is known about the device.
  ASSERT_TRUE(properties && *properties);
  EXPECT_EQ((**properties).local_name, std::nullopt);  // it advertises no name

  // A caller that gives up on a call leaves the connection usable; the late answer is dropped.
  runtime.block_on(runtime::timeout(std::chrono::microseconds(1), (*peripheral)->connect()));
  ASSERT_TRUE(runtime.block_on((*peripheral)->connect()));
  ASSERT_TRUE(runtime.block_on((*peripheral)->discover_services()));
  const Uuid fe00 = Uuid::from_u16(0xFE00);
  // Vector equality compares the order as well, so this pins the listing to ascending handles. The
  // flags combine as bits: read and notify give 1 + 8 = 9, write without response and indicate
  // give 4 + 16 = 20.
  const std::vector<Characteristic> expected{
      {Uuid::from_u16(0xFE01), fe00, kRead | kNotify},
      {Uuid::from_u16(0xFE02), fe00, kWrite},
      {Uuid::from_u16(0xFE03), fe00, kWriteWithoutResponse | kIndicate},
  };
  EXPECT_EQ((*peripheral)->characteristics(), expected);

  ASSERT_TRUE(runtime.block_on((*peripheral)->write(expected[1], {0x01}, WriteType::WithResponse)));
  ASSERT_TRUE(
      runtime.block_on((*peripheral)->write(expected[2], {0x02}, WriteType::WithoutResponse)));
  // The write type has to reach BlueZ as its own word, "request" with a response and "command"
  // without. The one-element lists also show that each call wrote exactly once.
  EXPECT_EQ(bluez.write_types(request), std::vector<std::string>{"request"});
  EXPECT_EQ(bluez.write_types(control), std::vector<std::string>{"command"});

  // Opened after connect, because a stream opened without a link ends at once.
  auto stream = runtime.block_on((*peripheral)->notifications());
  ASSERT_TRUE(stream);
  ASSERT_TRUE(runtime.block_on((*peripheral)->subscribe(expected[0])));
  // Only subscribed characteristics are reported; values longer than any attribute are dropped.
  bluez.notify(request, {0x09});
  // 513 bytes is one more than kMaxValue, the smallest length that has to be dropped.
  bluez.notify(status, std::vector<std::uint8_t>(513, 0x00));
  bluez.notify(status, {0xF8, 0xA2});
  // The first item out must be the third one sent: had either earlier value been let through, it
  // would be read here instead.
  auto note = runtime.block_on((*stream)->next());
  ASSERT_TRUE(note);
  EXPECT_EQ(note->characteristic, expected[0].uuid);
  EXPECT_EQ(note->service, fe00);
  EXPECT_EQ(note->value, (std::vector<std::uint8_t>{0xF8, 0xA2}));

  bluez.drop_link(device);
  EXPECT_EQ(runtime.block_on((*stream)->next()), std::nullopt);
  // Comparing with false needs a successful answer: BlueZ is still there and says the link is
  // down, whereas a failed call would not compare equal.
  EXPECT_EQ(runtime.block_on((*peripheral)->is_connected()), false);
}

TEST(BluezCentral, ScansOnOneConnectionShareTheDiscoveryUnderTheUnionOfTheirFilters) {
  tests::MockBluez bluez;
  ASSERT_TRUE(bluez.ready()) << bluez.error();
  bluez.add_adapter("hci0");
  runtime::Runtime runtime;
  auto central = bluez_central(runtime, bluez.address());
  // Two drivers, each with its own listing of the adapters.
  auto strap = runtime.block_on(central->adapters());
  auto pad = runtime.block_on(central->adapters());
  ASSERT_TRUE(strap && pad && strap->size() == 1 && pad->size() == 1);
  const std::string heart_rate = "0000180d-0000-1000-8000-00805f9b34fb";
  const std::string cycling = "00001816-0000-1000-8000-00805f9b34fb";
  auto& a = strap->front();
  auto& b = pad->front();
  using Discovery = tests::MockBluez::Discovery;

  ASSERT_TRUE(runtime.block_on(a->start_scan({Uuid::from_u16(0x180D)})));
  EXPECT_EQ(bluez.discovery("hci0"), (Discovery{"le", {heart_rate}, true}));
  ASSERT_TRUE(runtime.block_on(b->start_scan({Uuid::from_u16(0x1816)})));
  // The second scan widens the running discovery and does not replace the first scan's filter.
  EXPECT_EQ(bluez.discovery("hci0"), (Discovery{"le", {heart_rate, cycling}, true}));
  ASSERT_TRUE(runtime.block_on(a->stop_scan()));
  // Leaving takes out only this scan's filter; the other scan keeps the discovery running.
  EXPECT_EQ(bluez.discovery("hci0"), (Discovery{"le", {cycling}, true}));
  ASSERT_TRUE(runtime.block_on(a->start_scan({})));  // every advertiser
  // An empty list absorbs the other scan's 0x1816 filter, since a union with every advertiser is
  // every advertiser.
  EXPECT_EQ(bluez.discovery("hci0"), (Discovery{"le", {}, true}));
  runtime.block_on(a->stop_scan());
  runtime.block_on(b->stop_scan());
  // The discovery stops only now, when the last of the two scans has left.
  EXPECT_FALSE(bluez.discovery("hci0").discovering);
}

// Takes items until the stream ends; false when it had not ended within a second.
template <class Stream>
runtime::Task<bool> ends(std::shared_ptr<Stream> stream) {
  // Items queued before the end are read and discarded. The second limits each single wait, and
  // the count of 100 stops a stream that keeps producing.
  for (int i = 0; i < 100; ++i) {
    auto next = co_await runtime::timeout(std::chrono::seconds(1), stream->next());
    // The outer optional is empty on a timeout; the inner one is empty when the stream has ended.
    if (!next) co_return false;
    if (!*next) co_return true;
  }
  co_return false;
}

TEST(BluezCentral, BluezGoingAwayEndsItsStreamsAndTheNextListingFails) {
  tests::MockBluez bluez;
  ASSERT_TRUE(bluez.ready()) << bluez.error();
  bluez.add_adapter("hci0");
  const auto device = bluez.add_device("hci0", "C0:00:00:00:00:0A", "Strap", {});
  const auto service = bluez.add_service(device, 0x10, "0000180d-0000-1000-8000-00805f9b34fb");
  bluez.add_characteristic(service, 0x11, "00002a37-0000-1000-8000-00805f9b34fb", {"notify"});

  runtime::Runtime runtime;
  auto central = bluez_central(runtime, bluez.address());
  auto adapters = runtime.block_on(central->adapters());
  ASSERT_TRUE(adapters && adapters->size() == 1);
  auto events = runtime.block_on(adapters->front()->events());
  auto peripheral = runtime.block_on(adapters->front()->peripheral(device));
  ASSERT_TRUE(events && peripheral);
  ASSERT_TRUE(runtime.block_on((*peripheral)->connect()));
  ASSERT_TRUE(runtime.block_on((*peripheral)->discover_services()));
  auto notes = runtime.block_on((*peripheral)->notifications());
  ASSERT_TRUE(notes);

  bluez.stop_bluez();
  // Both streams have to end by themselves here, with no call to disconnect or to stop a scan.
  EXPECT_TRUE(runtime.block_on(ends(*events)));
  EXPECT_TRUE(runtime.block_on(ends(*notes)));
  EXPECT_FALSE(runtime.block_on(central->adapters()));
  // This tests for a failed call, not for an answer of false: with BlueZ gone there is nobody to
  // ask.
  EXPECT_FALSE(runtime.block_on((*peripheral)->is_connected()));
}

// Takes one item, or nothing within 5 s: whether the stream said something changed.
runtime::Task<bool> reports(std::shared_ptr<EventStream> stream) {
  auto next = co_await runtime::timeout(std::chrono::seconds(5), stream->next());
  // The three tests go from the outside in: no timeout, no end of stream, then the kind. A report
  // of any other kind counts as false.
  co_return next&&* next && (**next).kind == CentralEvent::Kind::StateUpdate;
}

// The machine's stream tells of each adapter that comes or goes and of BlueZ stopping and
// starting again, and outlives BlueZ itself: what follows an adapter that went hears it return.
TEST(BluezCentral, TheMachinesEventsFollowAdaptersAndBluezItself) {
  tests::MockBluez bluez;
  ASSERT_TRUE(bluez.ready()) << bluez.error();
  runtime::Runtime runtime;
  auto central = bluez_central(runtime, bluez.address());
  auto events = runtime.block_on(central->events());
  ASSERT_TRUE(events) << events.error();
  // Listed once, as the drivers do, so that the connection knows who BlueZ is before it acts.
  ASSERT_TRUE(runtime.block_on(central->adapters()));
  // A device coming is no change of the machine's Bluetooth: the adapter is the first report.
  bluez.add_adapter("hci0");
  EXPECT_TRUE(runtime.block_on(reports(*events)));
  bluez.add_device("hci0", "C0:00:00:00:00:0B", "Strap", {});
  // Neither the new device nor the power change may put an item of another kind in this stream, or
  // the next reports would read it and fail.
  bluez.set_powered("hci0", false);
  bluez.remove_adapter("hci0");
  EXPECT_TRUE(runtime.block_on(reports(*events)));
  bluez.stop_bluez();
  EXPECT_TRUE(runtime.block_on(reports(*events)));
  bluez.restart_bluez();
  EXPECT_TRUE(runtime.block_on(reports(*events)));
  auto adapters = runtime.block_on(central->adapters());
  ASSERT_TRUE(adapters) << adapters.error();
  // An empty list is a successful answer: the restarted BlueZ can be asked again but has no
  // adapters yet, unlike a stopped one, where listing fails.
  EXPECT_TRUE(adapters->empty());
  bluez.add_adapter("hci0");
  // The stream is still the one opened before BlueZ stopped, so no new subscription was needed to
  // hear of this adapter.
  EXPECT_TRUE(runtime.block_on(reports(*events)));
  adapters = runtime.block_on(central->adapters());
  ASSERT_TRUE(adapters) << adapters.error();
  EXPECT_EQ(adapters->size(), 1u);
}

}  // namespace
}  // namespace corvane::ble
