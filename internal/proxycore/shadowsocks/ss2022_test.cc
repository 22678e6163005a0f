// The 2022 methods and UDP over TCP against a small 2022 server written
// here from the protocol's description (no Debian package serves 2022).
// The server checks what a real one checks: the identity headers, the
// timestamps, the header types and lengths, and echoes the request salt.

#include <sys/socket.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "internal/b64/b64.h"
#include "internal/proxycore/cipher/blake3.h"
#include "internal/proxycore/cipher/cipher.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/proxycore/shadowsocks/shadowsocks.h"
#include "internal/proxycore/wire/wire.h"

namespace ostrel::proxycore::shadowsocks {

using cipher::Bytes;

namespace {

using asio::ip::tcp;
using asio::ip::udp;
using cipher::Aead;
using cipher::kTagSize;
using prototest::TestContext;

// Derives a key as long as the one given from key and salt joined. For UDP the salt is the 8-byte
// session id: a 16-byte key makes 24 bytes of input and a 16-byte result.
Bytes SubKey(std::string_view context, const Bytes& key, const std::uint8_t* salt, std::size_t n) {
  Bytes m = key;
  m.insert(m.end(), salt, salt + n);
  return cipher::Blake3DeriveKey(context, m, key.size());
}

// Seconds since the epoch, the unit of the timestamps in the headers.
std::uint64_t Now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

// One direction of a 2022 TCP stream on the server side.
struct Dir {
  std::optional<Aead> aead;
  // A little-endian counter that starts at 0 and moves by one per sealed piece. Both ends must
  // open and seal in the same order, or every later piece fails.
  std::uint8_t nonce[12] = {};
  void Init(cipher::AeadAlgo algo, const Bytes& key) {
    aead.emplace(std::move(*Aead::New(algo, key)));
    std::memset(nonce, 0, sizeof nonce);
  }
  // n_with_tag counts the tag, and the plain bytes replace the sealed ones at p. The nonce moves
  // on even after a failure, so the stream cannot be resumed then; the callers give it up.
  bool Open(std::uint8_t* p, std::size_t n_with_tag) {
    bool ok = aead->Open(nonce, p, n_with_tag, p);
    cipher::IncrementLE(nonce);
    return ok;
  }
  // Appends the sealed bytes and tag to out. p must not point into out, since the resize may move
  // its storage.
  void Seal(const std::uint8_t* p, std::size_t n, Bytes& out) {
    std::size_t at = out.size();
    out.resize(at + n + kTagSize);
    aead->Seal(nonce, p, n, out.data() + at);
    cipher::IncrementLE(nonce);
  }
};

// Uses blocking sockets: one thread accepts, one handles all datagrams, and each TCP connection
// gets a thread of its own. A request that fails a protocol check adds one to rejected_, which the
// tests read through rejected().
class Server2022 {
 public:
  Server2022(const Method& m, Bytes upsk, Bytes ipsk = {}) : m_(m), upsk_(std::move(upsk)), ipsk_(std::move(ipsk)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    udp_.open(udp::v4());
    // TCP got a free port from the system; UDP takes the same number because an outbound has a
    // single server_port for both.
    udp_.bind({asio::ip::make_address("127.0.0.1"), acceptor_.local_endpoint().port()});
    // The threads start last, when both sockets are bound and listening.
    threads_.emplace_back([this] { AcceptLoop(); });
    threads_.emplace_back([this] { UdpLoop(); });
  }
  ~Server2022() {
    // Set before the shutdowns, so that a loop woken by them sees it and returns.
    stop_ = true;
    // shutdown(2) wakes the blocked accept and receive; close alone does not.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    ::shutdown(udp_.native_handle(), SHUT_RDWR);
    // Once the accept thread has ended, conns_ can grow no more and may be walked below without
    // the lock.
    for (auto& t : threads_) t.join();
    {
      std::lock_guard l(mu_);
      // Wakes connection threads that are blocked on their client, so the joins below can finish.
      for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
    ErrorCode ec;
    acceptor_.close(ec);
    udp_.close(ec);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int rejected() const { return rejected_; }

 private:
  // The key that opens the first layer: the identity key when there is one.
  const Bytes& FirstKey() const { return ipsk_.empty() ? upsk_ : ipsk_; }

  // Takes the handle before the socket moves into its thread. The lock covers both lists, which
  // the destructor reads from another thread.
  void AcceptLoop() {
    for (;;) {
      ErrorCode ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      std::lock_guard l(mu_);
      conn_fds_.push_back(s.native_handle());
      conns_.emplace_back([this, s = std::move(s)]() mutable { Serve(std::move(s)); });
    }
  }

  // True only if all n bytes arrived; an early end of the stream counts as failure.
  static bool ReadN(tcp::socket& s, std::uint8_t* p, std::size_t n) {
    ErrorCode ec;
    asio::read(s, asio::buffer(p, n), ec);
    return !ec;
  }

  void Reject() { ++rejected_; }

  // Reads salt, identity block if any, fixed header and variable header, checking each before it
  // goes on, then relays to the target or hands over to ServeUot. A client that closes before the
  // salt is complete is not counted as rejected.
  void Serve(tcp::socket s) {
    std::size_t ks = m_.key_size;
    Bytes salt(ks);
    if (!ReadN(s, salt.data(), ks)) return;
    if (!ipsk_.empty()) {
      std::uint8_t id[16];
      if (!ReadN(s, id, 16)) return;
      // Over TCP the identity block is the start of the user key's hash, encrypted under a key
      // derived from the identity key and this request's salt.
      auto id_key = SubKey("shadowsocks 2022 identity subkey", ipsk_, salt.data(), ks);
      cipher::AesDecryptBlock(id_key, id);
      auto want = cipher::Blake3Hash(upsk_);
      if (std::memcmp(id, want.data(), 16) != 0) return Reject();
    }
    Dir in, out;
    in.Init(m_.algo, SubKey("shadowsocks 2022 session subkey", upsk_, salt.data(), ks));
    // Type, 8 timestamp bytes and the 2-byte length of the variable header, with the tag behind
    // them.
    std::uint8_t fixed[11 + kTagSize];
    if (!ReadN(s, fixed, sizeof fixed) || !in.Open(fixed, sizeof fixed)) return Reject();
    if (fixed[0] != 0) return Reject();
    // Signed, so that a client clock ahead of this one gives a negative number instead of
    // wrapping. A skew of 30 seconds passes and 31 does not.
    std::int64_t skew = static_cast<std::int64_t>(Now()) - static_cast<std::int64_t>(wire::GetU64(fixed + 1));
    if (skew > 30 || skew < -30) return Reject();
    std::size_t vlen = wire::GetU16(fixed + 9);
    Bytes var(vlen + kTagSize);
    if (!ReadN(s, var.data(), var.size()) || !in.Open(var.data(), var.size())) return Reject();
    std::size_t used = 0;
    auto dest = wire::ParseSocksAddr({var.data(), vlen}, used);
    if (!dest) return Reject();
    std::size_t pad = wire::GetU16(var.data() + used);
    // With an IPv4 target used is 7; without padding the payload starts at 9, so a vlen of 19
    // leaves 10 payload bytes.
    std::size_t payload_at = used + 2 + pad;
    if (payload_at > vlen || (payload_at == vlen && pad == 0)) return Reject();  // no payload needs padding
    Bytes first(var.begin() + payload_at, var.begin() + vlen);

    // The answer's header.
    Bytes rsalt(ks);
    cipher::RandomBytes(rsalt);
    out.Init(m_.algo, SubKey("shadowsocks 2022 session subkey", upsk_, rsalt.data(), ks));
    // The first call sends the response salt and a header that echoes the request's salt and gives
    // the length of data, so that data needs no length piece of its own. With a 16-byte key the
    // header is 1 + 8 + 16 + 2 = 27 bytes. Later calls send a sealed length and then the sealed
    // data. The calls must keep this order, as they share one nonce counter.
    auto write_chunked = [&](const Bytes& data, bool header) {
      Bytes wire_bytes;
      if (header) {
        wire_bytes = rsalt;
        Bytes h(1 + 8 + ks + 2);
        h[0] = 1;
        wire::PutU64(h.data() + 1, Now());
        std::memcpy(h.data() + 9, salt.data(), ks);
        wire::PutU16(h.data() + 9 + ks, static_cast<std::uint16_t>(data.size()));
        out.Seal(h.data(), h.size(), wire_bytes);
        out.Seal(data.data(), data.size(), wire_bytes);
      } else {
        std::uint8_t l[2];
        wire::PutU16(l, static_cast<std::uint16_t>(data.size()));
        out.Seal(l, 2, wire_bytes);
        out.Seal(data.data(), data.size(), wire_bytes);
      }
      ErrorCode ec;
      asio::write(s, asio::buffer(wire_bytes), ec);
      return !ec;
    };

    // The magic name is not looked up or dialled; it marks a stream that carries UDP packets.
    if (dest->IsDomain() && dest->domain == kUotMagicAddress) return ServeUot(s, in, first, write_chunked);

    tcp::socket target(io_);
    ErrorCode ec;
    target.connect({asio::ip::make_address(dest->Host()), dest->port}, ec);
    if (ec) return;
    if (!first.empty()) asio::write(target, asio::buffer(first), ec);
    // This thread carries client to target and uses only in; the outer one carries target to
    // client and uses only out, so the nonce counters need no lock.
    std::thread up([&] {
      for (;;) {
        std::uint8_t l[2 + kTagSize];
        if (!ReadN(s, l, sizeof l) || !in.Open(l, sizeof l)) break;
        Bytes p(wire::GetU16(l) + kTagSize);
        if (!ReadN(s, p.data(), p.size()) || !in.Open(p.data(), p.size())) break;
        ErrorCode wec;
        asio::write(target, asio::buffer(p.data(), p.size() - kTagSize), wec);
        if (wec) break;
      }
      ErrorCode ig;
      // Passes the end of the client's data on, while the target can still send its answer.
      target.shutdown(tcp::socket::shutdown_send, ig);
    });
    bool header = true;
    // Below 0xFFFF, so a full read still fits the two-byte length.
    Bytes buf(60000);
    for (;;) {
      std::size_t n = target.read_some(asio::buffer(buf), ec);
      if (ec) break;
      if (!write_chunked(Bytes(buf.begin(), buf.begin() + n), header)) break;
      header = false;
    }
    // A target that closes without a byte still gets a valid answer sent for it: the header with
    // length 0.
    if (header) write_chunked({}, true);
    ErrorCode ig;
    s.shutdown(tcp::socket::shutdown_send, ig);
    // The thread refers to locals of this function, so it must end before they go.
    up.join();
  }

  // UDP over TCP, version 2, not connected.
  template <class W>
  void ServeUot(tcp::socket& s, Dir& in, Bytes pending, W write_chunked) {
    // Hands out exactly n bytes, opening more chunks while pending is short. Packet fields need
    // not match chunk edges: a 2-byte length may lie across two chunks. pending starts with the
    // payload that came in the request.
    auto next = [&](std::size_t n, Bytes& out) {
      while (pending.size() < n) {
        std::uint8_t l[2 + kTagSize];
        if (!ReadN(s, l, sizeof l) || !in.Open(l, sizeof l)) return false;
        Bytes p(wire::GetU16(l) + kTagSize);
        if (!ReadN(s, p.data(), p.size()) || !in.Open(p.data(), p.size())) return false;
        pending.insert(pending.end(), p.begin(), p.end() - kTagSize);
      }
      out.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
      return true;
    };
    Bytes b;
    if (!next(1, b) || b[0] != 0) return Reject();  // not "connected"
    // The request names its destination in SOCKS form, where IPv4 is 1. The bytes are consumed but
    // not used, as each packet carries its own address.
    if (!next(1 + 4 + 2, b) || b[0] != 1) return Reject();  // the request's destination, IPv4 here
    udp::socket u(io_, udp::endpoint(udp::v4(), 0));
    bool header = true;
    for (;;) {
      // The end of the stream also leaves here, so a normal close is not counted as rejected.
      if (!next(1, b) || b[0] != 0) return;  // UoT form: 0 is IPv4
      Bytes a, l, p;
      if (!next(4 + 2, a) || !next(2, l)) return;
      if (!next(wire::GetU16(l.data()), p)) return;
      udp::endpoint to(asio::ip::address_v4({a[0], a[1], a[2], a[3]}), wire::GetU16(a.data() + 4));
      u.send_to(asio::buffer(p), to);
      Bytes r(2048);
      udp::endpoint from;
      // Waits for one reply to each packet before reading the next, so the target has to answer.
      std::size_t n = u.receive_from(asio::buffer(r), from);
      Bytes packet{0};
      auto ip = from.address().to_v4().to_bytes();
      packet.insert(packet.end(), ip.begin(), ip.end());
      wire::AppendU16(packet, from.port());
      wire::AppendU16(packet, static_cast<std::uint16_t>(n));
      packet.insert(packet.end(), r.begin(), r.begin() + static_cast<std::ptrdiff_t>(n));
      if (!write_chunked(packet, header)) return;
      header = false;
    }
  }

  void UdpLoop() {
    std::uint8_t buf[65536];
    // The session id is fixed and the packet id counts on across all clients. With AES both make
    // up the nonce under one session key, so the counter must not start again.
    std::uint64_t server_session = 0x5e55105e55105eULL, packet_id = 0;
    Bytes server_key_input(8);
    wire::PutU64(server_key_input.data(), server_session);
    for (;;) {
      udp::endpoint client;
      ErrorCode ec;
      std::size_t n = udp_.receive_from(asio::buffer(buf), client, 0, ec);
      if (ec || stop_) return;
      if (n < 24 + 16 + 11 + kTagSize) {
        Reject();
        continue;
      }
      bool chacha = m_.algo == cipher::AeadAlgo::kChaCha20Poly1305;
      std::uint8_t* body;
      std::size_t body_len;
      std::uint64_t client_session;
      if (chacha) {
        // ChaCha uses the user key directly, with the datagram's first 24 bytes as nonce; the ids
        // lie inside the sealed part, so the body starts at 40.
        auto x = Aead::New(cipher::AeadAlgo::kXChaCha20Poly1305, upsk_);
        if (n < 24 + 16 + kTagSize || !x->Open(buf, buf + 24, n - 24, buf + 24)) {
          Reject();
          continue;
        }
        client_session = wire::GetU64(buf + 24);
        body = buf + 40;
        body_len = n - 40 - kTagSize;
      } else {
        // Must come first: the identity check, the session key and the nonce all need the plain
        // header.
        cipher::AesDecryptBlock(FirstKey(), buf);
        std::size_t at = 16;
        if (!ipsk_.empty()) {
          std::uint8_t id[16];
          std::memcpy(id, buf + 16, 16);
          cipher::AesDecryptBlock(ipsk_, id);
          auto want = cipher::Blake3Hash(upsk_);
          // Undoes the client's XOR with the plain header, which leaves the start of the user
          // key's hash.
          for (int i = 0; i < 16; ++i) id[i] ^= buf[i];
          if (std::memcmp(id, want.data(), 16) != 0) {
            Reject();
            continue;
          }
          at = 32;
        }
        client_session = wire::GetU64(buf);
        // The salt is the client's session id in the first 8 bytes. The key is derived anew for
        // each datagram, so the server keeps no sessions.
        auto a = Aead::New(m_.algo, SubKey("shadowsocks 2022 session subkey", upsk_, buf, 8));
        if (!a->Open(buf + 4, buf + at, n - at, buf + at)) {
          Reject();
          continue;
        }
        body = buf + at;
        body_len = n - at - kTagSize;
      }
      if (body[0] != 0) {
        Reject();
        continue;
      }
      std::size_t pad = wire::GetU16(body + 9);
      std::size_t used = 0;
      auto dest = wire::ParseSocksAddr({body + 11 + pad, body_len - 11 - pad}, used);
      if (!dest) continue;
      const std::uint8_t* payload = body + 11 + pad + used;
      std::size_t payload_len = body_len - 11 - pad - used;
      udp::socket u(io_, udp::endpoint(udp::v4(), 0));
      u.send_to(asio::buffer(payload, payload_len), udp::endpoint(asio::ip::make_address(dest->Host()), dest->port));
      std::uint8_t r[2048];
      udp::endpoint from;
      // Datagrams are handled one at a time, and the next one waits until the target has replied
      // to this one.
      std::size_t rn = u.receive_from(asio::buffer(r), from);
      // The answer.
      Bytes b{1};
      b.resize(1 + 8 + 8 + 2);
      wire::PutU64(b.data() + 1, Now());
      // The client drops an answer that does not echo its own session id.
      wire::PutU64(b.data() + 9, client_session);
      wire::PutU16(b.data() + 17, 0);
      (void)wire::AppendSocksAddr(b, adapter::FromEndpoint(from));
      b.insert(b.end(), r, r + rn);
      Bytes pkt;
      if (chacha) {
        pkt.resize(24 + 16 + b.size() + kTagSize);
        cipher::RandomBytes({pkt.data(), 24});
        wire::PutU64(pkt.data() + 24, server_session);
        wire::PutU64(pkt.data() + 32, packet_id++);
        std::memcpy(pkt.data() + 40, b.data(), b.size());
        Aead::New(cipher::AeadAlgo::kXChaCha20Poly1305, upsk_)->Seal(pkt.data(), pkt.data() + 24, 16 + b.size(),
                                                                     pkt.data() + 24);
      } else {
        pkt.resize(16 + b.size() + kTagSize);
        wire::PutU64(pkt.data(), server_session);
        wire::PutU64(pkt.data() + 8, packet_id++);
        auto a = Aead::New(m_.algo, SubKey("shadowsocks 2022 session subkey", upsk_, pkt.data(), 8));
        // Sealed before the header is encrypted, because the nonce is read from the plain header
        // at pkt + 4.
        a->Seal(pkt.data() + 4, b.data(), b.size(), pkt.data() + 16);
        // The user key, even with an identity key set: answers carry no identity block, and
        // Open2022 decrypts the header with key.
        cipher::AesEncryptBlock(upsk_, pkt.data());
      }
      udp_.send_to(asio::buffer(pkt), client, 0, ec);
    }
  }

  Method m_;
  Bytes upsk_, ipsk_;
  // Never run; it is there because the sockets need one, and is declared before them so that it
  // outlives them.
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  udp::socket udp_{io_};
  std::vector<std::thread> threads_;
  // Guards conns_ and conn_fds_.
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<int> conn_fds_;
  std::atomic<bool> stop_{false};
  // Atomic because the connection threads and the UDP thread add to it while a test reads it.
  std::atomic<int> rejected_{0};
};

std::string B64(const Bytes& k) { return b64::Encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size())); }

// Gives a repeatable key that differs by seed: seed 7 starts 7, 20, 33, and values past 255 wrap.
Bytes Key(std::size_t n, std::uint8_t seed) {
  Bytes k(n);
  for (std::size_t i = 0; i < n; ++i) k[i] = static_cast<std::uint8_t>(seed + i * 13);
  return k;
}

// Nothing is escaped, which base64 does not need. A non-empty extra starts with a comma.
std::string Json(const std::string& method, const std::string& password, std::uint16_t port, const std::string& extra = "") {
  return R"({"type":"shadowsocks","tag":"ss","server":"127.0.0.1","server_port":)" + std::to_string(port) +
         R"(,"method":")" + method + R"(","password":")" + password + "\"" + extra + "}";
}

class Ss2022Test : public ::testing::Test {
 protected:
  void SetUp() override { RegisterOutbound(ctx_.mutable_registries()); }
  TestContext ctx_;
  prototest::HttpServer http_;
  prototest::UdpEcho echo_;
};

// A count of 0 rejected requests shows that the server accepted every header, not merely that the
// bodies came through.
TEST_F(Ss2022Test, StreamsAndDatagramsForEveryMethod) {
  for (std::string name : {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"}) {
    SCOPED_TRACE(name);
    const Method* m = FindMethod(name);
    Bytes psk = Key(m->key_size, 7);
    Server2022 server(*m, psk);
    auto out = ctx_.Create(Json(name, B64(psk), server.port()));
    ASSERT_TRUE(out) << out.error().message;
    // Large answers cross the 0xFFFF chunk limit.
    auto s = prototest::HttpRoundTrip(ctx_, **out, http_.port(), 400000, prototest::Pattern(150000));
    EXPECT_TRUE(s) << s.error().message;
    auto u = prototest::UdpRoundTrip(ctx_, **out, echo_.port());
    EXPECT_TRUE(u) << u.error().message;
    EXPECT_EQ(server.rejected(), 0);
  }
}

TEST_F(Ss2022Test, IdentityHeaderNamesTheUserKey) {
  const Method* m = FindMethod("2022-blake3-aes-256-gcm");
  Bytes ipsk = Key(32, 1), upsk = Key(32, 99);
  Server2022 server(*m, upsk, ipsk);
  // The identity key stands first and the user key last, the order in which MakeKeys splits them.
  auto out = ctx_.Create(Json(m->name.data(), B64(ipsk) + ":" + B64(upsk), server.port()));
  ASSERT_TRUE(out) << out.error().message;
  auto s = prototest::HttpRoundTrip(ctx_, **out, http_.port(), 5000, "with an identity header");
  EXPECT_TRUE(s) << s.error().message;
  auto u = prototest::UdpRoundTrip(ctx_, **out, echo_.port());
  EXPECT_TRUE(u) << u.error().message;
  EXPECT_EQ(server.rejected(), 0);
}

// Keys from seeds 3 and 4 differ, so the first sealed header fails to open and the server closes
// the connection. The count of exactly 1 also shows that the client did not try again.
TEST_F(Ss2022Test, WrongKeyFailsThatConnectionOnly) {
  const Method* m = FindMethod("2022-blake3-aes-128-gcm");
  Server2022 server(*m, Key(16, 3));
  auto bad = ctx_.Create(Json(m->name.data(), B64(Key(16, 4)), server.port()));
  auto good = ctx_.Create(Json(m->name.data(), B64(Key(16, 3)), server.port()));
  ASSERT_TRUE(bad && good);
  auto s = prototest::HttpRoundTrip(ctx_, **bad, http_.port(), 10, "x");
  ASSERT_FALSE(s);
  // The message must point the user to the settings, not just report a closed stream.
  EXPECT_NE(s.error().message.find("wrong password, method or uuid?"), std::string::npos) << s.error().message;
  EXPECT_EQ(server.rejected(), 1);
  auto ok = prototest::HttpRoundTrip(ctx_, **good, http_.port(), 1000, "after");
  EXPECT_TRUE(ok) << ok.error().message;
}

// With udp_over_tcp the datagrams travel inside a stream to the magic address, so this round trip
// runs through ServeUot and NewUotPacketConn.
TEST_F(Ss2022Test, UdpOverTcp) {
  const Method* m = FindMethod("2022-blake3-aes-128-gcm");
  Server2022 server(*m, Key(16, 5));
  auto out = ctx_.Create(Json(m->name.data(), B64(Key(16, 5)), server.port(), R"(,"udp_over_tcp":true)"));
  ASSERT_TRUE(out) << out.error().message;
  auto u = prototest::UdpRoundTrip(ctx_, **out, echo_.port());
  EXPECT_TRUE(u) << u.error().message;
  EXPECT_EQ(server.rejected(), 0);
}

}  // namespace
}  // namespace ostrel::proxycore::shadowsocks
