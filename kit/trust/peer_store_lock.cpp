/*
 * Hands out one shared mutex, recursive because locked writers call one another.
 */
#include "kit/trust/peer_store_lock.h"

namespace qs {

std::recursive_mutex& peerStoreLock() {
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace qs
