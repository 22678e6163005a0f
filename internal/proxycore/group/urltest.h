#ifndef OSTREL_INTERNAL_PROXYCORE_GROUP_URLTEST_H_
#define OSTREL_INTERNAL_PROXYCORE_GROUP_URLTEST_H_

// The URL test: one HTTP/1.1 GET of a URL through an outbound (https over
// TLS, the certificate checked against the system's roots), timed from the
// start of the dial to the response head. Any HTTP response counts as an
// answer; the delay is in whole milliseconds, at most 65535.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/async.h"
#include "internal/proxycore/adapter/outbound.h"

namespace ostrel::proxycore::tls {
class Client;
}

namespace ostrel::proxycore::group {

// The URL groups test when their "url" is empty.
inline constexpr std::string_view kDefaultTestURL = "https://www.gstatic.com/generate_204";
// The time limit of a group's own tests.
inline constexpr std::chrono::seconds kDefaultTestTimeout{5};

// A parsed test URL with its TLS client (for https). Thread-safe; one
// tester serves many tests at once.
class URLTester {
 public:
  // Failures: "parse \"x\": ...", "url test: unsupported scheme \"ftp\"".
  // An https URL reads the system's trusted roots here.
  static failure::Result<std::shared_ptr<URLTester>> New(std::string_view url);

  // One test through `outbound`, on the calling coroutine's executor.
  // Failures are the dial's own, the TLS handshake's, "<...>: not an HTTP
  // response", or "url test <url>: i/o timeout" after `timeout`.
  Awaitable<failure::Result<std::uint16_t>> Test(adapter::Outbound& outbound,
                                                 std::chrono::steady_clock::duration timeout) const;

  // The URL without user information, as failures show it.
  const std::string& url() const { return display_; }

 private:
  URLTester() = default;
  Awaitable<failure::Status> Exchange(adapter::Outbound& outbound) const;

  adapter::Destination dest_;
  std::string request_;
  std::string display_;
  std::shared_ptr<tls::Client> tls_;
};

// One test of `url` through `outbound` (a fresh tester for the call).
Awaitable<failure::Result<std::uint16_t>> URLTest(adapter::Outbound& outbound, std::string url,
                                                  std::chrono::steady_clock::duration timeout);

}  // namespace ostrel::proxycore::group

#endif  // OSTREL_INTERNAL_PROXYCORE_GROUP_URLTEST_H_
