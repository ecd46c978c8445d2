// The shortcut bar's stored bytes, as any program could leave them: reading never fails unsafely and
// always gives a normalized layout (limits hold, normalizing again changes nothing), which saves and
// loads back unchanged.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "kit/device/shortcut_store.h"

namespace {

bool withinLimits(const qs::ShortcutBarLayout& layout) {
  if (layout.custom.size() > qs::ShortcutBarLayout::maxCustom) return false;
  for (const auto& shortcut : layout.custom) {
    if (shortcut.sanitised() != shortcut) return false;
  }
  for (const auto* ids : {&layout.order, &layout.hidden}) {
    if (ids->size() > qs::ShortcutBarLayout::maxIDs) return false;
    for (const auto& id : *ids) {
      if (id.size() > qs::ShortcutBarLayout::maxIDBytes) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qs::Bytes bytes(data, data + size);
  const qs::ShortcutBarLayout layout = qs::ShortcutStore::read(bytes);
  qs::fuzzCheck(withinLimits(layout));
  qs::fuzzCheck(layout.normalized() == layout);
  (void)layout.entries(true);
  (void)layout.visibleEntries(false);

  if (const auto decoded = qs::ShortcutStore::decode(bytes)) {
    const auto encoded = qs::ShortcutStore::encode(layout);
    qs::fuzzCheck(encoded.has_value());
    const auto again = qs::ShortcutStore::decode(*encoded);
    qs::fuzzCheck(again.has_value() && *again == layout);
  }
  return 0;
}
