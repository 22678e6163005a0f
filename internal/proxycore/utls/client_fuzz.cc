// The whole client handshake against a server whose bytes are the input:
// the first byte picks the fingerprint and how many bytes each read gets
// (1 to 64), the rest is what the server sends. The session id is fixed
// (0x5a) so that a ServerHello can echo it, and certificates are not
// checked against roots. A handshake fails with a reason, or ends with a
// stream that speaks a version it offered.

#include <algorithm>
#include <cstring>

#include "internal/fuzz/fuzz.h"
#include "internal/proxycore/utls/client.h"
#include "internal/proxycore/utls/hello.h"

using namespace ostrel;
using ostrel::proxycore::ErrorCode;
namespace asio = boost::asio;
namespace adapter = ostrel::proxycore::adapter;
namespace utls = ostrel::proxycore::utls;

namespace {

// Reads come from the input in slices; writes go nowhere.
class ServerBytes final : public adapter::Stream {
 public:
  ServerBytes(proxycore::Executor ex, std::span<const std::uint8_t> in, std::size_t slice)
      : ex_(std::move(ex)), in_(in), slice_(slice) {}
  proxycore::Executor GetExecutor() override { return ex_; }
  proxycore::Awaitable<adapter::IoResult> ReadSome(asio::mutable_buffer buf) override {
    if (closed_) co_return adapter::IoResult{asio::error::operation_aborted, 0};
    if (in_.empty()) co_return adapter::IoResult{asio::error::eof, 0};
    std::size_t n = std::min({buf.size(), slice_, in_.size()});
    std::memcpy(buf.data(), in_.data(), n);
    in_ = in_.subspan(n);
    co_return adapter::IoResult{{}, n};
  }
  proxycore::Awaitable<ErrorCode> WriteAll(asio::const_buffer) override {
    co_return closed_ ? ErrorCode(asio::error::operation_aborted) : ErrorCode{};
  }
  void ShutdownWrite() override {}
  void Close() override { closed_ = true; }

 private:
  proxycore::Executor ex_;
  std::span<const std::uint8_t> in_;
  std::size_t slice_;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr const char* kFingerprints[] = {"chrome", "firefox", "safari", "ios"};
  utls::Config cfg;
  cfg.server_name = "proxy.test";
  cfg.fingerprint = kFingerprints[data[0] & 3];
  cfg.insecure = true;
  cfg.session_id = [](std::span<const std::uint8_t>) -> failure::Result<std::array<std::uint8_t, 32>> {
    std::array<std::uint8_t, 32> id;
    id.fill(0x5a);
    return id;
  };
  asio::io_context io;
  auto server = std::make_unique<ServerBytes>(io.get_executor(), std::span(data + 1, size - 1), (data[0] >> 2) + 1);
  std::optional<failure::Result<adapter::StreamPtr>> out;
  asio::co_spawn(io, utls::Handshake(std::move(cfg), std::move(server)),
                 [&](std::exception_ptr e, failure::Result<adapter::StreamPtr> r) {
                   fuzz::Check(e == nullptr, "the handshake does not throw");
                   out = std::move(r);
                 });
  io.run();
  fuzz::Check(out.has_value(), "the handshake ends");
  if (*out) {
    auto v = utls::NegotiatedVersion(out->value().get());
    fuzz::Check(v == utls::kTls12 || v == utls::kTls13, "a version offered");
  } else {
    fuzz::Check(out->error().message.starts_with("tls handshake with proxy.test: "), "a failure names the server");
  }
  return 0;
}
