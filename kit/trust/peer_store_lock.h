#pragma once
// The one process-wide lock around every read-change-write of the paired devices, the hardened
// devices and the devices' rights. Lock order: take it before a ProtectedDefaults lock, never while
// holding one. Reads alone do not take it.

#include <mutex>

namespace qs {

std::recursive_mutex& peerStoreLock();

}  // namespace qs
