#include "internal/proxycore/snell/snell.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/b64/b64.h"
#include "internal/failure/try.h"
#include "internal/netaddr/addr.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/transport/transport.h"
#include "internal/proxycore/wire/read_buffer.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::snell {

using adapter::ConnContext;
using adapter::Destination;
using adapter::IoResult;
using adapter::KeyPath;
using adapter::StreamPtr;
using wire::Bytes;

cipher::Bytes DeriveKey(std::string_view psk, cipher::ByteView salt) {
  static const int init = sodium_init();
  (void)init;
  cipher::Bytes key(32);
  // Argon2id, 3 passes over 8 KiB; the psk is used as written.
  if (salt.size() != crypto_pwhash_SALTBYTES ||
      crypto_pwhash(key.data(), key.size(), psk.data(), psk.size(), salt.data(), 3, 8 * 1024,
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    key.clear();
  }
  return key;
}

Bytes RequestHeader(Command command, const Destination& dest) {
  Bytes h = {0x01, static_cast<std::uint8_t>(command), 0x00};
  if (command == Command::kUdp || command == Command::kPing) return h;
  std::string host = dest.Host();
  h.push_back(static_cast<std::uint8_t>(host.size()));
  h.insert(h.end(), host.begin(), host.end());
  wire::AppendU16(h, dest.port);
  return h;
}

failure::Result<Crypter> Crypter::New(int version, std::string_view psk, cipher::ByteView salt) {
  cipher::Bytes key = DeriveKey(psk, salt);
  if (key.empty()) return failure::Fail("snell: key derivation failed");
  return FromKey(version, key);
}

failure::Result<Crypter> Crypter::FromKey(int version, cipher::ByteView key) {
  if (key.size() != 32) return failure::Fail("snell: key material is 32 bytes");
  OSTREL_TRY_ASSIGN(auto aead, version == 1 ? cipher::Aead::New(cipher::AeadAlgo::kChaCha20Poly1305, key)
                                            : cipher::Aead::New(cipher::AeadAlgo::kAes128Gcm, key.first(16)));
  return Crypter(std::move(aead));
}

void Crypter::Seal(const std::uint8_t* in, std::size_t n, Bytes& out) {
  std::size_t at = out.size();
  out.resize(at + n + cipher::kTagSize);
  aead_.Seal(nonce_, in, n, out.data() + at);
  cipher::IncrementLE(nonce_);
}

bool Crypter::Open(std::uint8_t* in, std::size_t n) {
  bool ok = aead_.Open(nonce_, in, n, in);
  cipher::IncrementLE(nonce_);
  return ok;
}

void SealFrame(int version, Crypter& c, const std::uint8_t* data, std::size_t n, Bytes& out) {
  if (version >= 4) {
    // No padding: its interleaving with the payload is not known.
    std::uint8_t head[7] = {0x04, 0x00, 0x00, 0x00, 0x00, 0, 0};
    wire::PutU16(head + 5, static_cast<std::uint16_t>(n));
    c.Seal(head, sizeof head, out);
  } else {
    std::uint8_t len[2];
    wire::PutU16(len, static_cast<std::uint16_t>(n));
    c.Seal(len, 2, out);
    if (n == 0) return;
  }
  c.Seal(data, n, out);
}

std::size_t FrameReader::Want() const {
  if (body_ > 0) return body_;
  return (version_ >= 4 ? 7 : 2) + cipher::kTagSize;
}

FrameReader::Step FrameReader::Take(std::uint8_t* p, Bytes& out) {
  if (body_ > 0) {
    // Padding is read as a block before the payload; a server that mixes
    // it into the payload fails the payload's tag.
    std::size_t n = body_ - pad_;
    body_ = 0;
    if (!c_.Open(p + pad_, n)) return Step::kBadTag;
    out.assign(p + pad_, p + pad_ + n - cipher::kTagSize);
    return Step::kFrame;
  }
  std::size_t head = Want();
  if (!c_.Open(p, head)) return Step::kBadTag;
  std::size_t n = 0;
  pad_ = 0;
  if (version_ >= 4) {
    pad_ = wire::GetU16(p + 3);
    n = wire::GetU16(p + 5);
  } else {
    n = wire::GetU16(p) & kMaxPayload;
  }
  out.clear();
  if (n == 0) return Step::kFrame;
  body_ = pad_ + n + cipher::kTagSize;
  return Step::kMore;
}

failure::Result<std::vector<Bytes>> OpenFrames(FrameReader& r, std::span<std::uint8_t> in, std::size_t& used) {
  std::vector<Bytes> frames;
  Bytes out;
  used = 0;
  while (in.size() - used >= r.Want()) {
    std::size_t n = r.Want();
    FrameReader::Step step = r.Take(in.data() + used, out);
    if (step == FrameReader::Step::kBadTag) {
      return failure::Fail(strfmt::Sprintf("snell: the frame part at byte %d fails its tag", used));
    }
    used += n;
    if (step == FrameReader::Step::kFrame) frames.push_back(std::move(out));
  }
  return frames;
}

failure::Result<Answer> ParseAnswer(std::span<const std::uint8_t> first) {
  if (first.empty()) return failure::Fail("snell: an empty answer");
  Answer a;
  a.status = first[0];
  if (a.status == 0x02) {
    a.code = first.size() > 1 ? first[1] : 0;
    if (first.size() >= 3) {
      std::size_t n = std::min<std::size_t>(first.size() - 3, first[2]);
      a.message.assign(first.begin() + 3, first.begin() + 3 + static_cast<std::ptrdiff_t>(n));
    }
    a.data_at = first.size();
  } else if (a.status != 0x00 && a.status != 0x01) {
    return failure::Fail(strfmt::Sprintf("snell: unknown answer %d", a.status));
  }
  return a;
}

failure::Result<UdpReply> ParseUdpReply(std::span<const std::uint8_t> f) {
  std::size_t alen = f.empty() ? 0 : f[0] == 4 ? 4 : f[0] == 6 ? 16 : 0;
  if (alen == 0 || f.size() < 1 + alen + 2) return failure::Fail("snell: a datagram without a source address");
  netaddr::Addr ip = alen == 4 ? netaddr::Addr::V4({f[1], f[2], f[3], f[4]}) : netaddr::Addr::V6([&] {
    std::array<std::uint8_t, 16> a;
    std::copy_n(f.begin() + 1, 16, a.begin());
    return a;
  }());
  return UdpReply{Destination::FromIP(ip, wire::GetU16(f.data() + 1 + alen)), 1 + alen + 2};
}

namespace {

// ---------------------------------------------------------------------------
// simple-obfs layers

// Reads bytes of the server's first answer into a buffer; shared by both.
class ObfsBase : public adapter::Stream {
 public:
  explicit ObfsBase(StreamPtr inner) : inner_(std::move(inner)), in_(4096, 64 * 1024) {}
  Executor GetExecutor() override { return inner_->GetExecutor(); }
  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }
  Destination LocalAddress() const override { return inner_->LocalAddress(); }
  Destination RemoteAddress() const override { return inner_->RemoteAddress(); }

 protected:
  // Hands out buffered bytes first.
  std::size_t TakeBuffered(asio::mutable_buffer buf, std::size_t limit) {
    std::size_t n = std::min({buf.size(), in_.end - in_.pos, limit});
    std::memcpy(buf.data(), in_.buf.data() + in_.pos, n);
    in_.pos += n;
    return n;
  }
  StreamPtr inner_;
  wire::ReadBuffer in_;
  bool wrote_ = false;
};

class HttpObfs final : public ObfsBase {
 public:
  HttpObfs(StreamPtr inner, std::string host, std::uint16_t port)
      : ObfsBase(std::move(inner)), host_(std::move(host)), port_(port) {}

  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) override {
    if (wrote_) co_return co_await inner_->WriteAll(data);
    wrote_ = true;
    std::uint8_t key[16];
    cipher::RandomBytes(key);
    std::string head = strfmt::Sprintf(
        "GET / HTTP/1.1\r\nHost: %s:%d\r\nUser-Agent: curl/7.%d.%d\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nContent-Length: %d\r\n\r\n",
        host_, port_, 60 + cipher::RandomU32() % 20, cipher::RandomU32() % 10,
        b64::Encode(std::string_view(reinterpret_cast<char*>(key), sizeof key), b64::Alphabet::kURL),
        data.size());
    Bytes out(head.begin(), head.end());
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    out.insert(out.end(), p, p + data.size());
    co_return co_await inner_->WriteAll(asio::buffer(out));
  }

  Awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    if (!head_done_) {
      // The response head ends at the first blank line; it has no body.
      for (;;) {
        std::string_view have(reinterpret_cast<const char*>(in_.buf.data() + in_.pos), in_.end - in_.pos);
        if (auto at = have.find("\r\n\r\n"); at != std::string_view::npos) {
          if (!have.starts_with("HTTP/1.1 101") && !have.starts_with("HTTP/1.0 101")) {
            co_return IoResult{wire::MakeError(wire::Errc::kBadResponse), 0};
          }
          in_.pos += at + 4;
          head_done_ = true;
          break;
        }
        if (have.size() > 16 * 1024) co_return IoResult{wire::MakeError(wire::Errc::kBadResponse), 0};
        if (ErrorCode ec = co_await in_.Fill(*inner_, have.size() + 1)) co_return IoResult{ec, 0};
      }
    }
    if (in_.pos < in_.end) co_return IoResult{{}, TakeBuffered(buf, buf.size())};
    co_return co_await inner_->ReadSome(buf);
  }

 private:
  std::string host_;
  std::uint16_t port_;
  bool head_done_ = false;
};

class TlsObfs final : public ObfsBase {
 public:
  TlsObfs(StreamPtr inner, std::string host) : ObfsBase(std::move(inner)), host_(std::move(host)) {}

  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) override {
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    std::size_t left = data.size();
    Bytes out;
    if (!wrote_) {
      wrote_ = true;
      std::size_t first = std::min(left, kMaxRecord - 212 - host_.size());
      out = TlsObfsHello(host_, {p, first});
      p += first;
      left -= first;
    }
    while (left > 0) {
      std::size_t n = std::min(left, kMaxRecord);
      out.insert(out.end(), {0x17, 0x03, 0x03});
      wire::AppendU16(out, static_cast<std::uint16_t>(n));
      out.insert(out.end(), p, p + n);
      p += n;
      left -= n;
    }
    co_return co_await inner_->WriteAll(asio::buffer(out));
  }

  Awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    if (record_left_ == 0) {
      // First answer: ServerHello, ChangeCipherSpec and a handshake header
      // (105 bytes); later records: a 3-byte type and version.
      std::size_t skip = first_ ? 105 : 3;
      if (ErrorCode ec = co_await in_.Fill(*inner_, skip + 2)) co_return IoResult{ec, 0};
      if (first_ && in_.buf[in_.pos] != 0x16) co_return IoResult{wire::MakeError(wire::Errc::kBadResponse), 0};
      first_ = false;
      in_.pos += skip;
      record_left_ = wire::GetU16(in_.buf.data() + in_.pos);
      in_.pos += 2;
      if (record_left_ == 0) co_return IoResult{wire::MakeError(wire::Errc::kBadResponse), 0};
    }
    if (in_.pos == in_.end) {
      if (ErrorCode ec = co_await in_.Fill(*inner_, 1)) co_return IoResult{ec, 0};
    }
    std::size_t n = TakeBuffered(buf, record_left_);
    record_left_ -= n;
    co_return IoResult{{}, n};
  }

 private:
  static constexpr std::size_t kMaxRecord = 16 * 1024;
  std::string host_;
  bool first_ = true;
  std::size_t record_left_ = 0;
};

// ---------------------------------------------------------------------------
// connections and the encrypted stream

// A connection to the server with its two ciphers. With reuse it carries
// one request after another; the flags describe the request in progress.
// Everything here runs on the connection's executor.
struct Conn {
  Conn(StreamPtr s, int v) : inner(std::move(s)), ex(inner->GetExecutor()), version(v) {}

  StreamPtr inner;
  Executor ex;
  int version;
  std::optional<Crypter> writer;
  std::optional<FrameReader> reader;
  wire::ReadBuffer in{4096, 64 * 1024};
  bool sent_zero = false, got_zero = false;  // the two ends of the request
  bool zero_writing = false;                 // our end is on its way
  bool broken = false;                       // not to be used again
  bool closed = false;                       // the stream over it was closed
  int reading = 0, writing = 0;              // the stream's operations in flight

  void Reset() { sent_zero = got_zero = zero_writing = closed = false; }

  // Reads and opens one frame into `out` (empty for a zero chunk).
  Awaitable<ErrorCode> ReadFrame(Bytes& out) {
    for (;;) {
      std::size_t n = reader->Want();
      if (ErrorCode ec = co_await in.Fill(*inner, n)) co_return ec;
      FrameReader::Step step = reader->Take(in.buf.data() + in.pos, out);
      in.pos += n;
      if (step == FrameReader::Step::kBadTag) co_return wire::MakeError(wire::Errc::kBadAuth);
      if (step == FrameReader::Step::kFrame) co_return ErrorCode{};
    }
  }

  Awaitable<ErrorCode> WriteZero() {
    sent_zero = true;
    Bytes zero;
    SealFrame(version, *writer, nullptr, 0, zero);
    co_return co_await inner->WriteAll(asio::buffer(zero));
  }
};

using ConnPtr = std::shared_ptr<Conn>;

// The idle reusable connections of one outbound, newest first; a
// connection is taken only on its own worker.
class Pool {
 public:
  explicit Pool(Clock now) : now_(std::move(now)) {}

  void Put(ConnPtr c) {
    std::vector<ConnPtr> gone;
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        gone.push_back(std::move(c));
      } else {
        auto now = now_();
        Expire(now, gone);
        if (idle_.size() == kMaxIdle) {
          gone.push_back(std::move(idle_.front().c));
          idle_.erase(idle_.begin());
        }
        idle_.push_back({std::move(c), now});
      }
    }
    CloseAll(std::move(gone));
  }

  ConnPtr Take(const Executor& ex) {
    std::vector<ConnPtr> gone;
    ConnPtr out;
    {
      std::lock_guard lock(mu_);
      Expire(now_(), gone);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->c->ex == ex) {
          out = std::move(it->c);
          idle_.erase(std::next(it).base());
          break;
        }
      }
    }
    CloseAll(std::move(gone));
    if (out) out->Reset();
    return out;
  }

  void Close() {
    std::vector<ConnPtr> gone;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      for (auto& e : idle_) gone.push_back(std::move(e.c));
      idle_.clear();
    }
    CloseAll(std::move(gone));
  }

 private:
  struct Entry {
    ConnPtr c;
    std::chrono::steady_clock::time_point since;
  };

  void Expire(std::chrono::steady_clock::time_point now, std::vector<ConnPtr>& gone) {
    std::erase_if(idle_, [&](Entry& e) {
      if (now - e.since < kMaxIdleTime) return false;
      gone.push_back(std::move(e.c));
      return true;
    });
  }

  // Each on its own executor.
  static void CloseAll(std::vector<ConnPtr> gone) {
    for (auto& c : gone) {
      Executor ex = c->ex;
      asio::post(ex, [c = std::move(c)] { c->inner->Close(); });
    }
  }

  Clock now_;
  std::mutex mu_;
  std::vector<Entry> idle_;  // oldest first
  bool closed_ = false;
};

// Ends a reusable connection's request: our zero chunk unless sent, the
// server's bytes dropped up to its zero chunk, then into the pool.
Awaitable<void> Settle(ConnPtr c, std::shared_ptr<Pool> pool, std::chrono::steady_clock::duration limit) {
  if (!c->broken && !(c->sent_zero && c->got_zero)) {
    auto drain = [](Conn& c) -> Awaitable<ErrorCode> {
      if (!c.sent_zero) {
        if (ErrorCode ec = co_await c.WriteZero()) co_return ec;
      }
      Bytes skip;
      while (!c.got_zero) {
        if (ErrorCode ec = co_await c.ReadFrame(skip)) co_return ec;
        if (skip.empty()) c.got_zero = true;
      }
      co_return ErrorCode{};
    };
    auto r = co_await WithTimeout(drain(*c), limit);
    if (!r || *r) c->broken = true;
  }
  if (c->broken) {
    c->inner->Close();
  } else {
    pool->Put(std::move(c));
  }
}

class SnellStream final : public adapter::Stream {
 public:
  // `pool` is set for a reusable connection.
  SnellStream(ConnPtr c, Bytes first, std::shared_ptr<Pool> pool, std::chrono::steady_clock::duration limit)
      : c_(std::move(c)), ex_(c_->ex), pool_(std::move(pool)), limit_(limit), plain_(std::move(first)) {}
  ~SnellStream() override { Close(); }

  Executor GetExecutor() override { return ex_; }
  Destination LocalAddress() const override { return c_ ? c_->inner->LocalAddress() : Destination{}; }
  Destination RemoteAddress() const override { return c_ ? c_->inner->RemoteAddress() : Destination{}; }

  void ShutdownWrite() override {
    if (!c_) return;
    if (!pool_) return c_->inner->ShutdownWrite();
    if (c_->sent_zero || c_->broken) return;
    if (c_->writing > 0) {
      // A zero chunk cannot go between the frames of a write.
      c_->broken = true;
      return;
    }
    c_->zero_writing = true;
    wire::SpawnDetached(ex_, [c = c_, pool = pool_, limit = limit_]() -> Awaitable<void> {
      auto r = co_await WithTimeout(c->WriteZero(), limit);
      c->zero_writing = false;
      if (!r || *r) c->broken = true;
      if (c->broken) c->inner->Close();
      if (c->closed) co_await Settle(c, pool, limit);
    });
  }

  // A reusable connection goes back to the pool when the request ended
  // cleanly or can still be ended; anything in flight drops it.
  void Close() override {
    ConnPtr c = std::move(c_);
    if (!c) return;
    c->closed = true;
    if (!pool_) return c->inner->Close();
    if (c->reading > 0 || c->writing > 0) c->broken = true;
    if (c->broken) return c->inner->Close();
    if (c->zero_writing) return;  // its writer settles the connection
    if (c->sent_zero && c->got_zero) return pool_->Put(std::move(c));
    wire::SpawnDetached(ex_, Settle(std::move(c), pool_, limit_));
  }

  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) override {
    ConnPtr c = c_;
    if (!c) co_return ErrorCode(asio::error::operation_aborted);
    if (pool_ && c->sent_zero) co_return ErrorCode(asio::error::shut_down);
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    std::size_t left = data.size();
    ErrorCode ec;
    ++c->writing;
    while (left > 0 && !ec) {
      // Up to 64 KiB of payload per network write.
      out_.clear();
      for (std::size_t batch = 0; left > 0 && batch < 4; ++batch) {
        std::size_t n = std::min(left, kMaxPayload);
        SealFrame(c->version, *c->writer, p, n, out_);
        p += n;
        left -= n;
      }
      ec = co_await c->inner->WriteAll(asio::buffer(out_));
    }
    --c->writing;
    if (ec) c->broken = true;
    co_return ec;
  }

  Awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    ConnPtr c = c_;
    if (!c) co_return IoResult{asio::error::operation_aborted, 0};
    while (plain_pos_ == plain_.size()) {
      if (c->got_zero) co_return IoResult{asio::error::eof, 0};
      ++c->reading;
      ErrorCode ec = co_await c->ReadFrame(plain_);
      --c->reading;
      // Also the end of the connection: without the zero chunk it is not
      // reused.
      if (ec) {
        c->broken = true;
        co_return IoResult{ec, 0};
      }
      plain_pos_ = 0;
      if (plain_.empty()) c->got_zero = true;  // the zero chunk
    }
    std::size_t n = std::min(buf.size(), plain_.size() - plain_pos_);
    std::memcpy(buf.data(), plain_.data() + plain_pos_, n);
    plain_pos_ += n;
    co_return IoResult{{}, n};
  }

  // The next whole frame (UDP: one datagram per frame); empty at the end.
  Awaitable<ErrorCode> ReadDatagram(Bytes& out) {
    if (plain_pos_ < plain_.size()) {
      out.assign(plain_.begin() + static_cast<std::ptrdiff_t>(plain_pos_), plain_.end());
      plain_pos_ = plain_.size();
      co_return ErrorCode{};
    }
    ConnPtr c = c_;
    if (!c) co_return ErrorCode(asio::error::operation_aborted);
    co_return co_await c->ReadFrame(out);
  }

 private:
  ConnPtr c_;  // null once closed: a reused connection may serve another stream
  Executor ex_;
  std::shared_ptr<Pool> pool_;
  std::chrono::steady_clock::duration limit_;
  Bytes plain_;
  std::size_t plain_pos_ = 0;
  Bytes out_;
};

// UDP over one stream (command 6): a frame per datagram, client to server
// 0x01 | address | port | data, server to client address | port | data,
// where an IP address is its family byte (4 or 6) and its bytes. Version 4
// uses the same form as 1 to 3.
class PacketConn final : public adapter::PacketConn {
 public:
  explicit PacketConn(std::unique_ptr<SnellStream> s) : s_(std::move(s)) {}
  Executor GetExecutor() override { return s_->GetExecutor(); }
  void Close() override { s_->Close(); }

  Awaitable<adapter::PacketResult> ReadFrom(asio::mutable_buffer buf) override {
    if (ErrorCode ec = co_await s_->ReadDatagram(rbuf_)) co_return adapter::PacketResult{ec};
    if (rbuf_.empty()) co_return adapter::PacketResult{asio::error::eof};
    auto r = ParseUdpReply(rbuf_);
    if (!r) co_return adapter::PacketResult{wire::MakeError(wire::Errc::kBadResponse)};
    std::size_t n = std::min(buf.size(), rbuf_.size() - r->data_at);
    std::memcpy(buf.data(), rbuf_.data() + r->data_at, n);
    co_return adapter::PacketResult{{}, n, r->from};
  }

  Awaitable<ErrorCode> WriteTo(asio::const_buffer data, const Destination& to) override {
    wbuf_ = {0x01};
    if (to.IsDomain()) {
      if (to.domain.size() > 255) co_return wire::MakeError(wire::Errc::kBadAddress);
      wbuf_.push_back(static_cast<std::uint8_t>(to.domain.size()));
      wbuf_.insert(wbuf_.end(), to.domain.begin(), to.domain.end());
    } else {
      auto b16 = to.ip.As16();
      bool v4 = to.ip.Is4();
      wbuf_.insert(wbuf_.end(), {0x00, static_cast<std::uint8_t>(v4 ? 4 : 6)});
      wbuf_.insert(wbuf_.end(), b16.begin() + (v4 ? 12 : 0), b16.end());
    }
    wire::AppendU16(wbuf_, to.port);
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    wbuf_.insert(wbuf_.end(), p, p + data.size());
    if (wbuf_.size() > kMaxPayload) co_return wire::MakeError(wire::Errc::kTooLarge);
    co_return co_await s_->WriteAll(asio::buffer(wbuf_));
  }

 private:
  std::unique_ptr<SnellStream> s_;
  Bytes rbuf_, wbuf_;
};

// ---------------------------------------------------------------------------
// options and the outbound

struct Fields {
  std::string psk;
  std::int64_t version = 0;
  std::string obfs_mode;
  std::string obfs_host;
  static constexpr auto kFields = std::tuple{
      tree::Omitempty("psk", &Fields::psk), tree::Omitempty("version", &Fields::version),
      tree::Omitempty("obfs_mode", &Fields::obfs_mode), tree::Omitempty("obfs_host", &Fields::obfs_host)};
};

enum class Obfs { kNone, kHttp, kTls };

struct Options {
  transport::ServerOptions server;
  std::string psk;
  int version = 4;
  Obfs obfs = Obfs::kNone;
  std::string obfs_host;
};

failure::Result<Options> Decode(const tree::Tree& o, std::string_view path) {
  Options out;
  OSTREL_TRY_ASSIGN(auto f, transport::DecodeServerOutbound<Fields>(o, path, out.server));
  if (f.psk.empty()) return failure::Fail(KeyPath(path, "psk") + ": snell needs a psk");
  out.psk = std::move(f.psk);
  if (f.version != 0 && (f.version < 1 || f.version > 4)) {
    return failure::Fail(
        strfmt::Sprintf("%s: snell version %d is not supported (1 to 4 are)", KeyPath(path, "version"), f.version));
  }
  out.version = f.version == 0 ? 4 : static_cast<int>(f.version);
  if (f.obfs_mode == "http") {
    out.obfs = Obfs::kHttp;
  } else if (f.obfs_mode == "tls") {
    out.obfs = Obfs::kTls;
  } else if (!f.obfs_mode.empty() && f.obfs_mode != "none") {
    return failure::Fail(
        strfmt::Sprintf("%s: unknown obfs mode %q (\"http\" or \"tls\")", KeyPath(path, "obfs_mode"), f.obfs_mode));
  }
  out.obfs_host = f.obfs_host.empty() ? "www.bing.com" : std::move(f.obfs_host);
  if (out.obfs_host.size() > 255 || out.obfs_host.find_first_of("\r\n") != std::string::npos) {
    return failure::Fail(KeyPath(path, "obfs_host") + ": not a host name");
  }
  return out;
}

class Outbound final : public transport::ServerOutbound {
 public:
  Outbound(std::string tag, Options o, std::unique_ptr<transport::ServerDialer> d, Clock now)
      : ServerOutbound("snell", std::move(tag), adapter::Networks::Both(), std::move(d)),
        o_(std::move(o)),
        limit_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(o_.server.dial.connect_timeout)),
        // Reuse came with version 2; what version 4 does is not known.
        pool_(o_.version == 2 || o_.version == 3 ? std::make_shared<Pool>(std::move(now)) : nullptr) {}

  ~Outbound() override { (void)Close(); }

  failure::Status Close() override {
    if (pool_) pool_->Close();
    return {};
  }

  Awaitable<failure::Result<StreamPtr>> DialStream(ConnContext& ctx, const Destination& dest) override {
    std::string host = dest.Host();
    if (host.empty() || host.size() > 255) co_return failure::Fail("snell: cannot carry the address " + dest.String());
    if (pool_) {
      // A connection the server closed while it waited fails here before
      // anything of the request's data went out: the next one, or a new one.
      while (ConnPtr c = pool_->Take(ctx.executor)) {
        bool answered = false;
        auto s = co_await Request(std::move(c), Command::kConnectReuse, dest, answered);
        if (!s && answered) co_return std::unexpected(s.error());
        if (s) co_return StreamPtr(std::move(*s));
      }
    }
    auto c = co_await Connect(ctx);
    if (!c) co_return std::unexpected(c.error());
    bool answered = false;
    auto s = co_await Request(std::move(*c), pool_ ? Command::kConnectReuse : Command::kConnect, dest, answered);
    if (!s) co_return std::unexpected(s.error());
    co_return StreamPtr(std::move(*s));
  }

  Awaitable<failure::Result<adapter::PacketConnPtr>> ListenPacket(ConnContext& ctx, const Destination& dest) override {
    auto c = co_await Connect(ctx);
    if (!c) co_return std::unexpected(c.error());
    bool answered = false;
    auto s = co_await Request(std::move(*c), Command::kUdp, dest, answered);
    if (!s) co_return std::unexpected(s.error());
    co_return adapter::PacketConnPtr(std::make_unique<PacketConn>(std::move(*s)));
  }

 private:
  // A new connection with its obfs layer.
  Awaitable<failure::Result<ConnPtr>> Connect(ConnContext& ctx) {
    auto s = co_await dialer_->DialStream(ctx);
    if (!s) co_return std::unexpected(s.error());
    StreamPtr conn = std::move(*s);
    if (o_.obfs == Obfs::kHttp) conn = std::make_unique<HttpObfs>(std::move(conn), o_.obfs_host, o_.server.server_port);
    if (o_.obfs == Obfs::kTls) conn = std::make_unique<TlsObfs>(std::move(conn), o_.obfs_host);
    co_return std::make_shared<Conn>(std::move(conn), o_.version);
  }

  // One request on `c` and its answer; `answered` tells whether the server
  // gave one. The connection is closed on failure.
  Awaitable<failure::Result<std::unique_ptr<SnellStream>>> Request(ConnPtr c, Command command, const Destination& dest,
                                                                   bool& answered) {
    auto r = co_await WithTimeout(Handshake(*c, command, dest, answered), limit_);
    if (!r || !*r) {
      c->broken = true;
      c->inner->Close();
      if (!r) co_return std::unexpected(adapter::TimeoutError("snell handshake with " + dialer_->server().String()));
      co_return std::unexpected(r->error());
    }
    bool reuse = command == Command::kConnectReuse;
    co_return std::make_unique<SnellStream>(std::move(c), std::move(**r), reuse ? pool_ : nullptr, limit_);
  }

  // Sends the request (after our salt on a new connection), reads the
  // server's salt on a new connection and the status; returns the data
  // after the status.
  Awaitable<failure::Result<Bytes>> Handshake(Conn& c, Command command, Destination dest, bool& answered) {
    std::string what = "snell handshake with " + dialer_->server().String();
    Bytes out;
    if (!c.writer) {
      out.resize(kSaltSize);
      cipher::RandomBytes(out);
      auto writer = Crypter::New(o_.version, o_.psk, out);
      if (!writer) co_return std::unexpected(writer.error());
      c.writer.emplace(std::move(*writer));
    }
    Bytes header = RequestHeader(command, dest);
    SealFrame(o_.version, *c.writer, header.data(), header.size(), out);
    if (ErrorCode ec = co_await c.inner->WriteAll(asio::buffer(out))) {
      co_return std::unexpected(wire::ToFailure(what, ec));
    }

    if (!c.reader) {
      if (ErrorCode ec = co_await c.in.Fill(*c.inner, kSaltSize)) co_return std::unexpected(wire::ToFailure(what, ec));
      auto reader = Crypter::New(o_.version, o_.psk, {c.in.buf.data() + c.in.pos, kSaltSize});
      if (!reader) co_return std::unexpected(reader.error());
      c.in.pos += kSaltSize;
      c.reader.emplace(o_.version, std::move(*reader));
    }
    Bytes first;
    // The status byte may come in a frame of its own.
    while (first.empty()) {
      if (ErrorCode ec = co_await c.ReadFrame(first)) co_return std::unexpected(wire::ToFailure(what, ec));
    }
    answered = true;
    auto a = ParseAnswer(first);
    if (a && a->status == 0x02) {
      co_return std::unexpected(adapter::CodedError(
          adapter::kErrRefused, strfmt::Sprintf("%s: the server refused %s: %q (code %d)", what, dest.String(),
                                                a->message, a->code)));
    }
    if (!a || a->status != 0x00) {
      co_return std::unexpected(
          adapter::CodedError(adapter::kErrProtocol, what + ": unexpected answer to the request"));
    }
    first.erase(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(a->data_at));
    co_return first;
  }

  Options o_;
  std::chrono::steady_clock::duration limit_;
  std::shared_ptr<Pool> pool_;  // versions 2 and 3
};

}  // namespace

Bytes TlsObfsHello(std::string_view host, cipher::ByteView payload) {
  const std::size_t n = payload.size(), h = host.size();
  Bytes b;
  b.reserve(217 + n + h);
  b.insert(b.end(), {0x16, 0x03, 0x01});
  wire::AppendU16(b, static_cast<std::uint16_t>(212 + n + h));
  b.push_back(0x01);
  b.push_back(0x00);
  wire::AppendU16(b, static_cast<std::uint16_t>(208 + n + h));
  b.insert(b.end(), {0x03, 0x03});
  std::uint8_t random[32];
  cipher::RandomBytes(random);
  auto now = static_cast<std::uint32_t>(std::time(nullptr));
  random[0] = static_cast<std::uint8_t>(now >> 24);
  random[1] = static_cast<std::uint8_t>(now >> 16);
  random[2] = static_cast<std::uint8_t>(now >> 8);
  random[3] = static_cast<std::uint8_t>(now);
  b.insert(b.end(), random, random + 32);
  b.push_back(32);
  std::uint8_t session[32];
  cipher::RandomBytes(session);
  b.insert(b.end(), session, session + 32);
  static constexpr std::uint16_t kSuites[] = {0xc02c, 0xc030, 0x009f, 0xcca9, 0xcca8, 0xccaa, 0xc02b,
                                              0xc02f, 0x009e, 0xc024, 0xc028, 0x006b, 0xc023, 0xc027,
                                              0x0067, 0xc00a, 0xc014, 0x0039, 0xc009, 0xc013, 0x0033,
                                              0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0x00ff};
  wire::AppendU16(b, sizeof kSuites);
  for (std::uint16_t s : kSuites) wire::AppendU16(b, s);
  b.insert(b.end(), {0x01, 0x00});
  wire::AppendU16(b, static_cast<std::uint16_t>(79 + n + h));
  // session_ticket carries the payload
  wire::AppendU16(b, 0x0023);
  wire::AppendU16(b, static_cast<std::uint16_t>(n));
  b.insert(b.end(), payload.begin(), payload.end());
  // server_name
  wire::AppendU16(b, 0x0000);
  wire::AppendU16(b, static_cast<std::uint16_t>(h + 5));
  wire::AppendU16(b, static_cast<std::uint16_t>(h + 3));
  b.push_back(0x00);
  wire::AppendU16(b, static_cast<std::uint16_t>(h));
  b.insert(b.end(), host.begin(), host.end());
  // ec_point_formats, supported_groups, signature_algorithms, encrypt_then_mac, extended_master_secret
  static constexpr std::uint8_t kTail[] = {
      0x00, 0x0b, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02,                                      //
      0x00, 0x0a, 0x00, 0x0a, 0x00, 0x08, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18,  //
      0x00, 0x0d, 0x00, 0x20, 0x00, 0x1e, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01, 0x05, 0x02, 0x05, 0x03,
      0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03, 0x03, 0x02, 0x01, 0x02, 0x02, 0x02, 0x03,
      0x00, 0x16, 0x00, 0x00,  //
      0x00, 0x17, 0x00, 0x00};
  b.insert(b.end(), std::begin(kTail), std::end(kTail));
  return b;
}

void RegisterOutbound(adapter::Registries& registries) {
  RegisterOutbound(registries, [] { return std::chrono::steady_clock::now(); });
}

void RegisterOutbound(adapter::Registries& registries, Clock now) {
  registries.outbound.Register<Options>(
      "snell", Decode,
      [now = std::move(now)](adapter::Context& ctx, adapter::Router&, adapter::Logger log, const std::string& tag,
                             const Options& o) -> failure::Result<adapter::OutboundPtr> {
        OSTREL_TRY_ASSIGN(auto d, transport::ServerDialer::New(ctx, o.server, log));
        return std::make_unique<Outbound>(tag, o, std::move(d), now);
      });
}

}  // namespace ostrel::proxycore::snell
