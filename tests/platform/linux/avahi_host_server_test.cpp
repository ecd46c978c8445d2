// The host server announcing itself through the real Avahi backend: without a daemon the status
// says why and never reads ready; a daemon that starts later gets the announcement.

#include <gtest/gtest.h>

#include "platform/linux/avahi_advertiser.h"
#include "tests/host/server/server_harness.h"
#include "tests/support/avahi_daemon.h"
#include "tests/support/dbus_buses.h"

namespace qs::test {
namespace {

TEST(AvahiHostServer, NotReadyWithoutADaemonAndReadyOnceOneStarts) {
  DbusBuses buses;
  ASSERT_TRUE(buses.running()) << buses.error();
  auto scope = buses.use();

  ServerHarness harness;
  harness.services().advertiser = std::make_shared<AvahiAdvertiser>();
  auto& server = harness.make();
  std::vector<std::string> statuses;
  server.setOnChange([&](HostServer::Field field) {
    if (field == HostServer::Field::status) statuses.push_back(server.status());
  });
  server.start();
  ASSERT_TRUE(harness.pumpUntil([&] { return server.status() == "Could not advertise: Daemon not running"; }))
      << server.status();

  AvahiDaemon daemon(buses);
  ASSERT_TRUE(daemon.running()) << daemon.error();
  ASSERT_TRUE(harness.pumpUntil([&] { return server.status() == HostServer::readyText; }, std::chrono::seconds(20)))
      << server.status();
  // Ready came only with the registration.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), std::string(HostServer::readyText)), 1);
  EXPECT_EQ(statuses.back(), HostServer::readyText);

  const auto services = AvahiDaemon::browse(buses, "_quillspan._tcp");
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].name, ServerHarness::hostName);
  EXPECT_EQ(services[0].address, "127.0.0.1");
  EXPECT_EQ(services[0].port, *server.controlPort());
  EXPECT_EQ(services[0].txt, "");
}

}  // namespace
}  // namespace qs::test
