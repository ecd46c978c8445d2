#pragma once
// Random (version 4) UUIDs in upper-case text: the ids of sessions and of received files.

#include <string>

namespace qs {

std::string randomUUID();

}  // namespace qs
