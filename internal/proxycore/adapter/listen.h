#ifndef OSTREL_INTERNAL_PROXYCORE_ADAPTER_LISTEN_H_
#define OSTREL_INTERNAL_PROXYCORE_ADAPTER_LISTEN_H_

// A TCP listener socket as every listener of the engine opens one: one per
// worker on the same port (SO_REUSEPORT), TCP_NODELAY set on the listener so
// that accepted sockets inherit it.

#include <sys/resource.h>

#include <memory>
#include <string_view>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/async.h"

namespace ostrel::proxycore::adapter {

// Opens, binds and listens on `ep`; `v6_only` is applied to IPv6
// addresses. A port of 0 in `ep` becomes the bound port. Failures read
// "listen tcp <text>: <step>: ...".
failure::Result<std::unique_ptr<asio::ip::tcp::acceptor>> ListenReusePort(Executor executor,
                                                                         asio::ip::tcp::endpoint& ep,
                                                                         std::string_view text, bool v6_only);

// The soft limit on descriptors; RLIM_INFINITY when unknown.
rlim_t SoftDescriptorLimit();

// Whether descriptor `fd` is among the last `reserve` descriptors below the
// soft limit (descriptors are handed out lowest first, so then all below
// it are taken). `limit` is the last limit read; it is read again before
// saying yes, in case it was raised since.
bool NearDescriptorLimit(int fd, rlim_t& limit, rlim_t reserve);

// The lowest descriptor number free now; INT_MAX when none is.
int LowestFreeDescriptor(int any_fd);

}  // namespace ostrel::proxycore::adapter

#endif  // OSTREL_INTERNAL_PROXYCORE_ADAPTER_LISTEN_H_
