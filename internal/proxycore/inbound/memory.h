#ifndef OSTREL_INTERNAL_PROXYCORE_INBOUND_MEMORY_H_
#define OSTREL_INTERNAL_PROXYCORE_INBOUND_MEMORY_H_

// One client of a "mixed" inbound served from bytes held in memory, with a
// router that reaches no server: what tests and the fuzz target use to drive
// the SOCKS5, SOCKS4 and HTTP proxy handshakes without sockets.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/proxycore/inbound/server.h"
#include "internal/proxycore/adapter/metadata.h"

namespace ostrel::proxycore::inbound {

struct MemoryClient {
  std::string input;         // what the client sends, all at once
  std::size_t chunk = 0;     // the server reads at most this much at a time (0: no limit)
  bool stay_silent = false;  // after the input, send nothing and never close
  std::vector<User> users;
  std::chrono::steady_clock::duration handshake_timeout = ServerConfig::kDefaultHandshakeTimeout;
  std::optional<failure::Error> dial_failure;  // how the router's dial of a stream fails (none: it succeeds)
};

struct MemoryResult {
  std::string written;                  // what the server wrote to the client
  std::vector<adapter::Metadata> routed;  // requests the router was handed
  bool closed = false;                  // the server closed the client
  bool finished = false;                // the serving coroutine ended within the time given
};

// Serves `client` as the mixed port would; the router answers every request
// with a handshake success (streams; client.dial_failure when set) or a
// refused dial (plain HTTP), then reads the client to its end. Runs until
// the server is done or `limit` passes.
MemoryResult ServeMixedFromMemory(const MemoryClient& client,
                                  std::chrono::steady_clock::duration limit = std::chrono::seconds(30));

}  // namespace ostrel::proxycore::inbound

#endif  // OSTREL_INTERNAL_PROXYCORE_INBOUND_MEMORY_H_
