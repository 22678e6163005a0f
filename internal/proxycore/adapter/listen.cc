#include "internal/proxycore/adapter/listen.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "internal/proxycore/adapter/errors.h"

namespace ostrel::proxycore::adapter {

failure::Result<std::unique_ptr<asio::ip::tcp::acceptor>> ListenReusePort(Executor executor,
                                                                         asio::ip::tcp::endpoint& ep,
                                                                         std::string_view text, bool v6_only) {
  auto acc = std::make_unique<asio::ip::tcp::acceptor>(executor);
  ErrorCode ec;
  acc->open(ep.protocol(), ec);
  if (ec) return failure::Fail(OpError("listen", "tcp", text, "socket", ec));
  acc->set_option(asio::socket_base::reuse_address(true), ec);
  int one = 1;
  if (::setsockopt(acc->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    return failure::Fail(
        OpError("listen", "tcp", text, "setsockopt", ErrorCode(errno, asio::error::get_system_category())));
  }
  if (ep.address().is_v6()) acc->set_option(asio::ip::v6_only(v6_only), ec);
  acc->set_option(asio::ip::tcp::no_delay(true), ec);
  acc->bind(ep, ec);
  if (ec) return failure::Fail(OpError("listen", "tcp", text, "bind", ec));
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failure::Fail(OpError("listen", "tcp", text, "listen", ec));
  if (ep.port() == 0) ep.port(acc->local_endpoint(ec).port());
  return acc;
}

rlim_t SoftDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return RLIM_INFINITY;
  return rl.rlim_cur;
}

bool NearDescriptorLimit(int fd, rlim_t& limit, rlim_t reserve) {
  if (fd < static_cast<int>(2 * reserve)) return false;
  auto near = [fd, reserve](rlim_t l) {
    if (l == RLIM_INFINITY || l <= 4 * reserve) return false;
    return static_cast<rlim_t>(fd) + reserve >= l;
  };
  if (!near(limit)) return false;
  limit = SoftDescriptorLimit();
  return near(limit);
}

int LowestFreeDescriptor(int any_fd) {
  const int probe = ::fcntl(any_fd, F_DUPFD_CLOEXEC, 0);
  if (probe < 0) return std::numeric_limits<int>::max();
  ::close(probe);
  return probe;
}

}  // namespace ostrel::proxycore::adapter
