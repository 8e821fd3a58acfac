// Which registry store the Reg...A calls of this process use: by default the
// file registry::defaultPath() names at the time of the call (so a test that
// points VELMO_STATE_DIR elsewhere is followed), or one a test installs.
#pragma once

#include <memory>

#include "platform/registry/store.h"

namespace win {

// Not owned; null goes back to the default. The store must outlive its use.
void useRegistryStore(registry::Store* store);
// The store the next call will use; never null.
std::shared_ptr<registry::Store> registryStore();

}  // namespace win
