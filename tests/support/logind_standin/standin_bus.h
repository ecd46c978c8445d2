#pragma once
// A connection of a stand-in service: made on the service's event thread, owning `name` on the
// bus at `address`. Shared by the logind and screen-saver stand-ins.

#include <string>

#include "platform/linux/logind_bus.h"

namespace qs {

// Empty on success, else why the service could not start.
std::string connectStandin(const std::string& address, const char* name, sd_event* event, LogindBusPtr& bus);

}  // namespace qs
