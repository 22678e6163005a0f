/*
 * Fails each lookup with kNotFound, after noting the path under the lock.
 */
#include "internal/appicon/appicon.h"

namespace ostrel::appicon {

failure::Result<std::string> Cache::Get(std::string_view exe) {
  std::lock_guard lock(mu_);
  bad_.insert(std::string(exe));
  return failure::Fail("no app icon", failure::kNotFound);
}

}  // namespace ostrel::appicon
