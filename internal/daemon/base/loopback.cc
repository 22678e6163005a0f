#include "internal/daemon/base/loopback.h"

#include <string>

#include "internal/api/error.h"
#include "internal/failure/try.h"
#include "internal/netaddr/addr.h"
#include "internal/strfmt/format.h"

namespace ostrel::daemon {

failure::Status CheckAPIAddr(std::string_view addr) {
  OSTREL_TRY_ASSIGN(auto hp, netaddr::SplitHostPort(addr));
  bool loopback = hp.host == "localhost";
  if (!loopback) {
    auto a = netaddr::Addr::Parse(hp.host);
    loopback = a && a->IsLoopback();
  }
  if (!loopback) {
    return failure::Fail(
        strfmt::Sprintf("listen %s: the API listens on this computer only; use 127.0.0.1", std::string(addr)),
        std::string(api::kInvalid));
  }
  return failure::Ok();
}

}  // namespace ostrel::daemon
