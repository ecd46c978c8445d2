/*
 * Derives the hardened suite's availability from a process-wide atomic count, so overlapping
 * overrides keep the answer false until the last one is destroyed.
 */
#include "kit/channel/cipher_suite.h"

#include <atomic>

namespace qs {

namespace {

// Number of live UnavailableForTesting objects.
std::atomic<int> unavailableOverrides{0};

}  // namespace

bool CipherSuite::hardenedAvailable() {
  return unavailableOverrides.load(std::memory_order_acquire) == 0;
}

CipherSuite::UnavailableForTesting::UnavailableForTesting() {
  unavailableOverrides.fetch_add(1, std::memory_order_acq_rel);
}

CipherSuite::UnavailableForTesting::~UnavailableForTesting() {
  unavailableOverrides.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace qs
