#ifndef OSTREL_INTERNAL_PROXYCORE_WIRE_WIRE_H_
#define OSTREL_INTERNAL_PROXYCORE_WIRE_WIRE_H_

// Pieces the proxy protocols share: target addresses in their two wire
// forms, protocol error codes with readable texts, and small coroutine
// helpers for streams that keep their state alive past a synchronous call.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/address.h"
#include "internal/proxycore/adapter/async.h"

namespace ostrel::proxycore::wire {

using Bytes = std::vector<std::uint8_t>;

// SOCKS5 form (shadowsocks, trojan): type 1 IPv4 / 3 domain / 4 IPv6, the
// address, then the port (big-endian). Domains longer than 255 bytes fail.
failure::Status AppendSocksAddr(Bytes& out, const adapter::Destination& dest);
std::size_t SocksAddrSize(const adapter::Destination& dest);
// Reads one SOCKS5-form address from the front of `in`; nullopt when it is
// incomplete or malformed. `used` gets its length.
std::optional<adapter::Destination> ParseSocksAddr(std::span<const std::uint8_t> in, std::size_t& used);
// How many bytes the SOCKS5-form address at the front of `in` takes, as far
// as the bytes there tell: a domain's length is known once its length byte
// is in (until then the answer is 2). nullopt for an unknown type.
std::optional<std::size_t> SocksAddrLen(std::span<const std::uint8_t> in);

// VMess/VLESS form: the port first, then type 1 IPv4 / 2 domain / 3 IPv6 and
// the address.
failure::Status AppendPortThenAddr(Bytes& out, const adapter::Destination& dest);
// Reads one address of that form from the front of `in`; nullopt when it is
// incomplete or malformed. `used` gets its length.
std::optional<adapter::Destination> ParsePortThenAddr(std::span<const std::uint8_t> in, std::size_t& used);

inline void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline std::uint16_t GetU16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline void PutU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}
inline std::uint64_t GetU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
inline void AppendU16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Failures of a proxy protocol on an established stream, as error codes
// (streams report ErrorCode, not texts). The category's messages say what
// went wrong in words a log reader understands.
enum class Errc {
  kBadAuth = 1,          // a chunk or header failed authentication
  kClosedBeforeAnswer,   // the server closed before its first answer byte
  kBadResponse,          // the server's response header is malformed or not ours
  kChunkTooLarge,        // a length beyond the protocol's limit
  kStaleTimestamp,       // a timestamp outside the allowed window
  kBadAddress,           // an address the protocol cannot carry
  kTooLarge,             // a datagram too large for the protocol
  kHandshake,            // the transport's handshake failed
};
const boost::system::error_category& Category();
ErrorCode MakeError(Errc e);

// Classification of protocol codes for failure::Error::code ("protocol").
failure::Error ToFailure(std::string_view what, const ErrorCode& ec);

// A one-shot condition that coroutines of one executor can wait for.
class Gate {
 public:
  explicit Gate(Executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  bool is_open() const { return open_; }
  void Open() {
    open_ = true;
    timer_.cancel();
  }
  Awaitable<void> Wait() {
    while (!open_) co_await timer_.async_wait(kUseAwaitable);
  }

 private:
  bool open_ = false;
  asio::steady_timer timer_;
};

// A mutex for coroutines of one executor (write serialisation). Lock()
// answers false once Close() was called.
class AsyncMutex {
 public:
  explicit AsyncMutex(Executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  Awaitable<bool> Lock() {
    while (locked_ && !closed_) co_await timer_.async_wait(kUseAwaitable);
    if (closed_) co_return false;
    locked_ = true;
    co_return true;
  }
  void Unlock() {
    locked_ = false;
    timer_.cancel();
  }
  void Close() {
    closed_ = true;
    timer_.cancel();
  }

 private:
  bool locked_ = false;
  bool closed_ = false;
  asio::steady_timer timer_;
};

// When the request header of a lazily started stream goes out: with the
// first write (so header and first data share one packet), or alone when a
// read comes first.
enum class HeaderState { kPending, kSending, kSent };

// Runs `task` (a coroutine function object) detached on `ex`; `task` owns
// whatever it needs (typically a shared_ptr to the stream's state).
template <class F>
void SpawnDetached(Executor ex, F task) {
  asio::co_spawn(ex, std::move(task), asio::detached);
}

}  // namespace ostrel::proxycore::wire

#endif  // OSTREL_INTERNAL_PROXYCORE_WIRE_WIRE_H_
