#include "tests/support/logind_standin/standin_bus.h"

#include <cstring>

namespace qs {

std::string connectStandin(const std::string& address, const char* name, sd_event* event, LogindBusPtr& bus) {
  sd_bus* opened = nullptr;
  int r = sd_bus_new(&opened);
  if (r < 0) return std::string("sd_bus_new: ") + std::strerror(-r);
  bus.reset(opened);
  r = sd_bus_set_address(opened, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(opened, 1);
  if (r >= 0) r = sd_bus_start(opened);
  // Queued: a stand-in started right after another one stopped gets the name once the bus has
  // noticed the first one leave, as a restarted service would.
  if (r >= 0) r = sd_bus_request_name(opened, name, SD_BUS_NAME_QUEUE);
  if (r >= 0) r = sd_bus_attach_event(opened, event, SD_EVENT_PRIORITY_NORMAL);
  if (r < 0) {
    bus.reset();
    std::string error = "could not own ";
    error += name;
    error += " on ";
    error += address;
    error += ": ";
    error += std::strerror(-r);
    return error;
  }
  return {};
}

}  // namespace qs
