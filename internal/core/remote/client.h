#ifndef OSTREL_INTERNAL_CORE_REMOTE_CLIENT_H_
#define OSTREL_INTERNAL_CORE_REMOTE_CLIENT_H_

// Client: the service side of the helper protocol, an engine that sends
// each operation to the root helper over its Unix socket. A helper that
// predates a route answers 404; the client turns that into a message that
// asks for an update, or into a fallback that needs no new route.
//
// Transport: Boost.Beast over Asio local stream sockets on one I/O thread
// of the client's own; up to 4 idle connections are kept for reuse. Calls
// block the calling thread (never the client's I/O thread) until the
// answer or the deadline.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/core.h"
#include "internal/core/dual/dual.h"
#include "internal/failure/error.h"
#include "internal/proxycore/adapter/async.h"

#include <boost/asio/local/stream_protocol.hpp>

namespace ostrel::remote {

// "Ostrel Helper: not supported by this version", code kNotSupported: the
// helper answered 404 (it has no such route).
inline constexpr std::string_view kNotSupported = failure::kNotSupported;
failure::Error ErrNotSupported();

// Opens a Unix-domain stream connection to `path` within the context.
proxycore::Awaitable<failure::Result<boost::asio::local::stream_protocol::socket>> dialEndpoint(
    const core::Context& ctx, std::string path);

// Deadlines of the client's calls that do not take the caller's context.
struct ClientDeadlines {
  std::chrono::nanoseconds quick = std::chrono::seconds(30);
  std::chrono::nanoseconds slow = std::chrono::seconds(180);
  std::chrono::nanoseconds network = std::chrono::seconds(3);
};

class Client final : public dual::Remote,
                     public dual::LogPuller,
                     public dual::VersionReporter,
                     public dual::NetworkReporter,
                     public core::ConnCounter,
                     public core::History,
                     public core::Fetcher,
                     public core::Downloader,
                     public core::DNSResolver,
                     public core::GroupProber,
                     public core::Prober,
                     public core::Stats {
 public:
  static constexpr std::size_t kMaxIdle = 4;

  using Deadlines = ClientDeadlines;

  // A client for the helper's socket at `socket`.
  static std::shared_ptr<Client> Dial(std::string socket, Deadlines deadlines = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& Socket() const { return socket_; }
  const Deadlines& deadlines() const { return deadlines_; }

  // --- helper-only ---
  failure::Status Ping(const core::Context& ctx) override;
  std::string OstrelVersion() override;
  failure::Result<std::string> OstrelVersionContext(const core::Context& ctx);
  failure::Result<dual::LogBatch> Logs(const core::Context& ctx, std::int64_t since, std::string_view level) override;
  failure::Result<std::string> NetworkState() override;

  // --- Core ---
  failure::Status Check(std::string_view config) override;
  failure::Result<std::vector<core::GroupState>> Groups() override;
  std::string Name() override;
  bool Running() override;
  failure::Status Select(std::string_view group, std::string_view member) override;
  failure::Status Start(std::string_view config) override;
  failure::Status Stop() override;
  failure::Result<std::vector<core::Delay>> Test(const core::Context& ctx, const std::vector<std::string>& names,
                                                 std::string_view url, std::chrono::nanoseconds timeout) override;
  std::string Version() override;

  // --- capabilities ---
  failure::Result<std::int64_t> ConnectionCount() override;
  failure::Result<core::ClosedPage> ClosedConnections(std::uint64_t since) override;
  failure::Result<std::string> Fetch(const core::Context& ctx, std::string_view outbound,
                                     std::string_view url) override;
  core::DownloadResult Download(const core::Context& ctx, std::string_view outbound, std::string_view url,
                                std::int64_t max) override;
  failure::Result<core::DNSResponse> QueryDNS(const core::Context& ctx, std::string_view name,
                                              std::string_view qtype) override;
  failure::Result<core::GroupProbe> ProbeGroup(const core::Context& ctx, std::string_view group,
                                               std::string_view dest, bool dry_run) override;
  failure::Result<core::ProbeResponse> Probe(const core::Context& ctx, std::string_view outbound,
                                             const core::ProbeRequest& request) override;
  failure::Status CloseConnection(std::string_view id) override;
  failure::Result<std::vector<core::Connection>> Connections() override;
  failure::Result<core::Traffic> Totals() override;

  struct Transport;

 private:
  Client(std::string socket, Deadlines deadlines);

  // One exchange: POST of `body` ("{}" when empty) to the path; the answer
  // body of a 200 goes to `answer` when given. Failures as the protocol
  // maps them.
  failure::Status call(const core::Context& ctx, std::string_view path, std::string body, std::string* answer);
  template <class Req, class Ans>
  failure::Status call(const core::Context& ctx, std::string_view path, const Req* req, Ans* target);
  template <class Req, class Ans>
  failure::Status quick(std::string_view path, const Req* req, Ans* target);
  template <class Req, class Ans>
  failure::Status slow(std::string_view path, const Req* req, Ans* target);

  const std::string socket_;
  const Deadlines deadlines_;
  std::unique_ptr<Transport> transport_;
  std::atomic<bool> no_count_{false};
};

}  // namespace ostrel::remote

#endif  // OSTREL_INTERNAL_CORE_REMOTE_CLIENT_H_
