// Snell against a small server written here from the protocol's description
// (no Debian package speaks it): every version, both obfs layers, through
// curl and the core's mixed inbound, UDP, connection reuse with its idle
// pool on a test clock, and the ways a handshake fails.

#include "internal/proxycore/snell/snell.h"

#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/proxycore/adapter/relay.h"
#include "internal/proxycore/prototest/core_curl_test.h"
#include "internal/proxycore/prototest/loopback_server_test.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/proxycore/quic/quictest.h"

namespace ostrel::proxycore::snell {
namespace {

using Bytes = std::vector<std::uint8_t>;
using prototest::RecvAll;
using prototest::SendAll;

std::string HexOf(const Bytes& b) { return cipher::Hex(b); }

// Checks DeriveKey against a fixed hex string, so a change to any Argon2id parameter shows up here
// as well as in the sessions with the test server.
TEST(SnellKeyTest, Argon2idMatchesTheReferenceTool) {
  // echo -n snell-psk | argon2 saltsaltsaltsalt -id -t 3 -k 8 -p 1 -l 32 -r
  EXPECT_EQ(HexOf(DeriveKey("snell-psk", cipher::View("saltsaltsaltsalt"))),
            "3a4d027ba646113a05a15fbb01acd4b83db5f89dc7f113ccaa49eab27627b9dc");
}

TEST(SnellHeaderTest, ConnectCarriesTheHostAsText) {
  struct Case {
    adapter::Destination dest;
    // Each value is given an explicit length because the header holds zero bytes, which would end
    // a plain C string. "example.com" makes 4 + 11 + 2 = 17 bytes with port 443 as 01 bb. The
    // literal is split after \x0b because the "e" that follows would otherwise be read as another
    // hex digit. The second case shows that an IPv4 address also travels as text, 8 characters
    // here, not as 4 raw bytes.
    std::string want;
  } cases[] = {
      {adapter::Destination::FromHost("example.com", 443), std::string("\x01\x01\x00\x0b" "example.com\x01\xbb", 17)},
      {adapter::Destination::FromHost("10.0.0.1", 80), std::string("\x01\x01\x00\x08" "10.0.0.1\x00\x50", 14)},
  };
  for (const auto& c : cases) {
    Bytes h = RequestHeader(Command::kConnect, c.dest);
    EXPECT_EQ(std::string(h.begin(), h.end()), c.want) << c.dest.String();
  }
}

TEST(SnellFrameTest, ChunkOrderAndZeroChunk) {
  // Sealed with nonce 0 for the length and 1 for the payload; the zero
  // chunk is a length alone.
  Bytes salt(16, 7);
  // Writer and reader get the same key, but each counts its own nonce from 0. The reader therefore
  // has to open the pieces in exactly the order in which they were sealed.
  auto w = Crypter::New(2, "k", salt);
  auto r = Crypter::New(2, "k", salt);
  ASSERT_TRUE(w && r);
  Bytes out;
  const std::uint8_t data[] = {1, 2, 3};
  SealFrame(2, *w, data, 3, out);
  SealFrame(2, *w, nullptr, 0, out);
  // Each sealed piece grows by the 16-byte tag: 2 + 16 for the length, 3 + 16 for the payload, and
  // 2 + 16 for the zero chunk, which has no payload piece at all.
  ASSERT_EQ(out.size(), 18u + 19u + 18u);
  // Open works in place, so the plain length lands at the start of the piece and the tag bytes
  // stay behind it. That is why the later offsets still count sealed sizes.
  ASSERT_TRUE(r->Open(out.data(), 18));
  EXPECT_EQ(wire::GetU16(out.data()), 3);
  ASSERT_TRUE(r->Open(out.data() + 18, 19));
  EXPECT_EQ(Bytes(out.begin() + 18, out.begin() + 21), Bytes(data, data + 3));
  // The zero chunk starts at 18 + 19 = 37 and is opened with nonce 2, since the two pieces before
  // it used 0 and 1.
  ASSERT_TRUE(r->Open(out.data() + 37, 18));
  EXPECT_EQ(wire::GetU16(out.data() + 37), 0);

  // Version 4: a 7-byte header, no padding, then the payload.
  auto w4 = Crypter::New(4, "k", salt);
  // A fresh pair starts again at nonce 0; the version 2 pair has already counted on and uses
  // another frame layout.
  auto r4 = Crypter::New(4, "k", salt);
  out.clear();
  SealFrame(4, *w4, data, 3, out);
  // The 7-byte header seals to 23 bytes and the 3-byte payload to 19. With no padding there is
  // nothing between the two.
  ASSERT_EQ(out.size(), 23u + 19u);
  ASSERT_TRUE(r4->Open(out.data(), 23));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 7), (Bytes{4, 0, 0, 0, 0, 0, 3}));
}

TEST(SnellObfsTest, TlsHelloLayout) {
  Bytes payload(300, 0xAB);
  Bytes h = TlsObfsHello("obfs.test", payload);
  // The 217 fixed bytes are the 5-byte record header and 212 bytes of hello. The payload and the
  // host name are added to that, 526 bytes in this case.
  ASSERT_EQ(h.size(), 217u + 300 + 9);
  // The record length leaves out the 5-byte record header itself, hence 212 here against 217
  // above.
  EXPECT_EQ(wire::GetU16(h.data() + 3), 212 + 300 + 9);
  // 0x0023 is the TLS session ticket extension. The payload travels as the ticket, so its length
  // follows the type and its bytes start at 142.
  EXPECT_EQ(wire::GetU16(h.data() + 138), 0x0023);
  EXPECT_EQ(wire::GetU16(h.data() + 140), 300);
  EXPECT_EQ(Bytes(h.begin() + 142, h.begin() + 442), payload);
  // The payload ends at 442. The next 9 bytes are the server name extension's type, lengths and
  // name type, which puts the host at 451.
  EXPECT_EQ(std::string(h.begin() + 451, h.begin() + 460), "obfs.test");
  EXPECT_EQ(Bytes(h.end() - 8, h.end()), (Bytes{0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00}));
}

// --- a blocking snell server on loopback ---

class TestServer {

 public:
  // The tests fill this struct by position, as in {"right", 4, "", true}, so a new field belongs
  // at the end and the order of the existing ones has to stay.
  struct Config {
    std::string psk;
    int version = 4;
    std::string obfs;  // "", "http", "tls"
    bool silent = false;
    // With reuse: the connection closed where a zero chunk should end a
    // request, or closed once a request ended.
    bool close_instead_of_zero = false;
    bool close_when_idle = false;
  };

  explicit TestServer(Config c) : c_(std::move(c)) {}
  std::uint16_t port() const { return server_.port(); }
  // Returns a copy made under the lock, because Serve appends to the list while it handles
  // connections.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // TCP connections accepted.
  int connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  // One direction's AEAD with its counter nonce.
  struct Dir {
    // Empty until Init runs, because the key depends on a salt that is known only once the
    // connection is under way.
    std::optional<cipher::Aead> aead;
    std::uint8_t nonce[12] = {};
    // Calls libsodium directly instead of DeriveKey, so a mistake in the client's derivation can't
    // cancel itself out on both ends. The memory argument is in bytes: 8192 is the 8 KiB of the
    // protocol.
    void Init(int version, const std::string& psk, const std::uint8_t* salt) {
      std::uint8_t key[32];
      if (crypto_pwhash(key, 32, psk.data(), psk.size(), salt, 3, 8192, crypto_pwhash_ALG_ARGON2ID13) != 0) ADD_FAILURE() << "argon2id";
      aead.emplace(version == 1 ? *cipher::Aead::New(cipher::AeadAlgo::kChaCha20Poly1305, {key, 32})
                                : *cipher::Aead::New(cipher::AeadAlgo::kAes128Gcm, {key, 16}));
    }
    // Makes one sealed piece and moves the counter on. The peer counts in step, so pieces have to
    // be written in the order they were sealed.
    Bytes Seal(const Bytes& in) {
      Bytes out(in.size() + 16);
      aead->Seal(nonce, in.data(), in.size(), out.data());
      cipher::IncrementLE(nonce);
      return out;
    }
    // Opens in place and cuts off the tag, so `b` must hold at least 16 bytes; ReadFrame adds 16
    // to each size it reads. The nonce moves on even after a bad tag, but ReadFrame reports the
    // failure and its callers then stop reading.
    bool Open(Bytes& b) {
      bool ok = aead->Open(nonce, b.data(), b.size(), b.data());
      cipher::IncrementLE(nonce);
      b.resize(b.size() - 16);
      return ok;
    }
  };

  // The client's bytes with the obfs layer taken off.
  struct Source {
    int fd;
    const Config& c;
    std::uint16_t port;
    Bytes buf;
    std::size_t pos = 0;
    bool first = true;
    std::string* head;
    // Replaces `buf` with the next run of bytes after the obfs layer: the body of the HTTP upgrade
    // request, the payload of one TLS record, or whatever a plain recv returns. It blocks, and
    // gives false when the peer closes or the layer is not as expected.
    bool Pull() {
      if (c.obfs == "http" && first) {
        first = false;
        std::string h;
        // Reads one byte at a time so that nothing after the blank line is taken from the socket;
        // the body is read separately by its Content-Length.
        while (h.find("\r\n\r\n") == std::string::npos) {
          char ch;
          if (::recv(fd, &ch, 1, 0) != 1) return false;
          h.push_back(ch);
        }
        *head = h;
        if (!h.starts_with("GET / HTTP/1.1\r\n") || h.find("\r\nConnection: Upgrade\r\n") == std::string::npos ||
            h.find("\r\nHost: obfs.test:" + std::to_string(port) + "\r\n") == std::string::npos) {
          return false;
        }
        auto at = h.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after the
        // digits.
        std::size_t n = std::stoul(h.substr(at + 16));
        buf.resize(n);
        return RecvAll(fd, buf.data(), n);
      }
      if (c.obfs == "tls") {
        std::uint8_t rh[5];
        if (!RecvAll(fd, rh, 5)) return false;
        Bytes rec(wire::GetU16(rh + 3));
        if (!RecvAll(fd, rec.data(), rec.size())) return false;
        if (first) {
          first = false;
          if (rh[0] != 0x16) return false;
          // the ticket's length sits at offset 140 of the record
          std::size_t n = wire::GetU16(rec.data() + 135);
          // `rec` was read without the 5-byte record header, so the record's offsets 140 and 142
          // become 135 and 137 here. The rest of the hello is dropped.
          buf.assign(rec.begin() + 137, rec.begin() + 137 + n);
        } else {
          // After the hello, each record has to be application data (0x17), and its whole body is
          // payload.
          if (rh[0] != 0x17) return false;
          buf = std::move(rec);
        }
        return true;
      }
      // Reached without a layer and also with "http" after the first request, since that layer
      // wraps only the start of the stream.
      buf.resize(65536);
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) return false;
      buf.resize(static_cast<std::size_t>(n));
      return true;
    }
    // Delivers exactly `n` bytes however the records or recv calls happened to cut them. Bytes
    // left in `buf` wait for the next call, and the loop copes with a Pull that yields nothing,
    // such as an empty record.
    bool Read(std::uint8_t* p, std::size_t n) {
      while (n > 0) {
        if (pos == buf.size()) {
          pos = 0;
          if (!Pull()) return false;
          continue;
        }
        std::size_t k = std::min(n, buf.size() - pos);
        std::memcpy(p, buf.data() + pos, k);
        pos += k;
        p += k;
        n -= k;
      }
      return true;
    }
  };

  // Writes with the obfs layer put on.
  struct Sink {
    int fd;
    const Config& c;
    bool first = true;
    // The HTTP head goes out once and the bytes after it are bare, while the TLS layer wraps each
    // write in a record. `first` therefore changes the form of the first write only.
    bool Write(const Bytes& b) {
      Bytes out;
      if (c.obfs == "http" && first) {
        std::string h = "HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1.2.3\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Accept: abc=\r\n\r\n";
        out.assign(h.begin(), h.end());
        out.insert(out.end(), b.begin(), b.end());
      } else if (c.obfs == "tls") {
        if (first) {
          // The first answer imitates a TLS handshake: a 96-byte record (5 + 91), a 6-byte change
          // cipher spec record, and the first three bytes of another handshake record. Its length
          // and payload are appended below, so the payload starts at 96 + 9 + 2 = 107.
          out.assign(96, 0);
          out[0] = 0x16, out[1] = 0x03, out[2] = 0x01, out[3] = 0, out[4] = 91;
          out.insert(out.end(), {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03});
        } else {
          out = {0x17, 0x03, 0x03};
        }
        wire::AppendU16(out, static_cast<std::uint16_t>(b.size()));
        out.insert(out.end(), b.begin(), b.end());
      } else {
        out = b;
      }
      first = false;
      return SendAll(fd, out);
    }
  };

  // One frame into `out`, empty for a zero chunk; false on a failure.
  bool ReadFrame(Source& src, Dir& d, Bytes& out) {
    // The head's size has to be known before anything can be opened: 7 + 16 = 23 bytes in version
    // 4, 2 + 16 = 18 before it.
    std::size_t head = c_.version >= 4 ? 7 : 2;
    Bytes h(head + 16);
    if (!src.Read(h.data(), h.size()) || !d.Open(h)) return false;
    std::size_t n = c_.version >= 4 ? wire::GetU16(h.data() + 5) : wire::GetU16(h.data()) & 0x3FFF;
    // Only unpadded frames are taken. A padding length other than zero would put bytes between the
    // head and the payload that this reader does not skip.
    if (c_.version >= 4 && (h[0] != 4 || wire::GetU16(h.data() + 3) != 0)) return false;
    out.clear();
    // A zero chunk has no sealed body. Reading one would block and would also use up a nonce that
    // the client never spent.
    if (n == 0) return true;
    out.resize(n + 16);
    return src.Read(out.data(), out.size()) && d.Open(out);
  }

  // Seals the head first and the payload second, each with its own nonce, matching the order in
  // ReadFrame. A one-byte status in version 2 becomes 18 + 17 = 35 bytes.
  Bytes Frame(Dir& d, const Bytes& payload) {
    Bytes head;
    if (c_.version >= 4) {
      head = {4, 0, 0, 0, 0};
    }
    wire::AppendU16(head, static_cast<std::uint16_t>(payload.size()));
    Bytes out = d.Seal(head);
    if (payload.empty() && c_.version < 4) return out;  // the zero chunk
    Bytes body = d.Seal(payload);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  void Serve(int fd) {
    {
      std::lock_guard lock(mu_);
      ++connections_;
    }
    std::string http_head;
    Source src{fd, c_, server_.port(), {}, 0, true, &http_head};
    Sink sink{fd, c_};
    // Reads and discards until the client gives up, so the connection stays open without an answer
    // and the client's own timeout has to end it.
    if (c_.silent) {
      std::uint8_t b;
      (void)src.Read(&b, 1);
      while (src.Read(&b, 1)) {
      }
      return;
    }
    std::uint8_t salt[16];
    if (!src.Read(salt, 16)) return;
    // The directions have separate salts, hence separate keys and counters. `in` can be set up at
    // once; `out` waits until this side's salt exists.
    Dir in, out;
    in.Init(c_.version, c_.psk, salt);
    Bytes req;
    if (!ReadFrame(src, in, req)) return;  // wrong psk lands here
    // The UDP header is just version, command and an empty client id, with no host. It has to be
    // recognised before the loop, which rejects requests under 4 bytes and commands other than 1
    // and 5.
    if (req.size() == 3 && req[0] == 1 && req[1] == 6 && req[2] == 0) return ServeUdp(src, sink, in, out);
    // Our salt goes before the first answer.
    Bytes w(16, 0x5A);
    // Done once per connection and not once per request, so on a reused connection the counter
    // runs on. `w` carries the salt in front of the first answer and is cleared after that write,
    // so later answers go out without it.
    out.Init(c_.version, c_.psk, w.data());
    for (;;) {
      if (req.size() < 4 || req[0] != 1 || (req[1] != 1 && req[1] != 5) || req[2] != 0) return;
      bool reuse = req[1] == 5;
      // The host's length is at offset 3 and its text at 4. For "localhost" (9) the port is at 13
      // and any data sent along with the request starts at 15.
      std::string host(req.begin() + 4, req.begin() + 4 + req[3]);
      std::uint16_t port = wire::GetU16(req.data() + 4 + req[3]);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(host + ":" + std::to_string(port));
      }
      // The connection goes to loopback whatever host was asked for; only the port counts. No name
      // is looked up, and "refused.test" can be made to fail by name.
      int target = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      if (host == "refused.test" || ::connect(target, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::string msg = "connection refused";
        // The error answer is status 2, a code, the message's length and its text, here 3 + 18 =
        // 21 bytes. It is also the first answer, so it goes behind the salt in the same write.
        Bytes err = {0x02, 111, static_cast<std::uint8_t>(msg.size())};
        err.insert(err.end(), msg.begin(), msg.end());
        Bytes f = Frame(out, err);
        w.insert(w.end(), f.begin(), f.end());
        (void)sink.Write(w);
        ::close(target);
        return;
      }
      // The status in a frame of its own, then whatever came with the request.
      Bytes f = Frame(out, {0x00});
      w.insert(w.end(), f.begin(), f.end());
      if (!sink.Write(w)) return;
      w.clear();
      if (req.size() > 6u + req[3] && !SendAll(target, Bytes(req.begin() + 6 + req[3], req.end()))) return;
      // Carries the target's answer back while this thread still reads the request, so that
      // neither direction has to wait for the other. From here to the join only this thread uses
      // `sink` and `out`.
      std::thread back([&] {
        Bytes buf(kMaxPayload);
        for (;;) {
          ssize_t n = ::recv(target, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          if (!sink.Write(Frame(out, Bytes(buf.begin(), buf.begin() + n)))) break;
        }
        // Without reuse, the half close marks the end of the answer. With reuse, the zero chunk
        // marks it and the connection stays open, unless the test asked for an abrupt close.
        if (!reuse) {
          ::shutdown(fd, SHUT_WR);
        } else if (c_.close_instead_of_zero) {
          ::shutdown(fd, SHUT_RDWR);
        } else {
          (void)sink.Write(Frame(out, {}));
        }
      });
      // Up to the client's zero chunk (with reuse) or the end.
      bool clean = false;
      for (;;) {
        Bytes p;
        if (!ReadFrame(src, in, p)) break;
        // Only a zero chunk on a reuse request leaves the connection fit for another one. A closed
        // socket or a bad frame leaves `clean` false.
        if (p.empty()) {
          clean = reuse;
          break;
        }
        if (!SendAll(target, p)) break;
      }
      ::shutdown(target, SHUT_WR);
      // The shutdown above lets the target see the end of the request and finish, which ends the
      // thread's recv. Joining comes before the next request because the next answer uses the same
      // `sink`, nonce counter and socket.
      back.join();
      ::close(target);
      if (!clean || c_.close_instead_of_zero || c_.close_when_idle) return;
      // Blocks until the client sends its next request header on this connection, or returns when
      // the client closes it.
      if (!ReadFrame(src, in, req)) return;
    }
  }

  // One UDP socket for the session; every frame is one datagram.
  void ServeUdp(Source& src, Sink& sink, Dir& in, Dir& out) {
    Bytes w(16, 0x5A);
    out.Init(c_.version, c_.psk, w.data());
    // The ok status goes out before any datagram arrives, so the client's handshake does not
    // depend on traffic.
    Bytes f = Frame(out, {0x00});
    w.insert(w.end(), f.begin(), f.end());
    if (!sink.Write(w)) return;
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    std::thread back([&] {
      Bytes buf(2048);
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(udp, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) break;
        // A reply is the family byte 4, the address and the port, so the data starts at offset 7.
        // Both address and port are in network byte order.
        Bytes d = {0x04};
        const auto* ip = reinterpret_cast<const std::uint8_t*>(&from.sin_addr);
        d.insert(d.end(), ip, ip + 4);
        wire::AppendU16(d, ntohs(from.sin_port));
        d.insert(d.end(), buf.begin(), buf.begin() + n);
        if (!sink.Write(Frame(out, d))) break;
      }
    });
    for (;;) {
      Bytes p;
      // Frame borders are datagram borders: no reassembly takes place, and each frame read becomes
      // one sendto.
      if (!ReadFrame(src, in, p)) break;
      // 01 | 00 04 | IPv4 | port | data (the test sends to 127.0.0.1)
      if (p.size() < 9 || p[0] != 1 || p[1] != 0 || p[2] != 4) break;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      std::memcpy(&to.sin_addr, p.data() + 3, 4);
      to.sin_port = htons(wire::GetU16(p.data() + 7));
      ::sendto(udp, p.data() + 9, p.size() - 9, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ::shutdown(udp, SHUT_RDWR);
    // The thread uses `udp`, `sink` and `out` by reference, so it has to end before the socket is
    // closed and this function returns.
    back.join();
    ::close(udp);
  }

  Config c_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  int connections_ = 0;
  // Declared last so that the config, lock and counters exist before a connection can reach Serve,
  // and are destroyed only after the server is.
  prototest::LoopbackServer server_{[this](int fd) { Serve(fd); }};
};

// `extra` is pasted in before the closing brace, so it has to begin with a comma. The obfs host is
// fixed to "obfs.test" because Source compares the Host header with that name.
std::string Json(std::uint16_t port, const std::string& psk, int version, const std::string& obfs,
                 const std::string& extra = "") {
  std::string j = R"({"type":"snell","tag":"sn","server":"127.0.0.1","server_port":)" + std::to_string(port) +
                  R"(,"psk":")" + psk + R"(","version":)" + std::to_string(version);
  if (!obfs.empty()) j += R"(,"obfs_mode":")" + obfs + R"(","obfs_host":"obfs.test")";
  return j + extra + "}";
}

TEST(SnellServerTest, CurlThroughMixedInboundForEveryVersionAndObfs) {
  if (!prototest::HasProgram("curl")) GTEST_SKIP() << "curl not installed";
  prototest::TempDir dir;
  prototest::HttpServer http;
  struct Case {
    int version;
    std::string obfs;
  } cases[] = {{1, ""}, {2, ""}, {3, ""}, {4, ""}, {4, "http"}, {4, "tls"}, {2, "tls"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("v" + std::to_string(c.version) + " obfs " + c.obfs);
    TestServer server({"curl-psk", c.version, c.obfs});
    ASSERT_NO_FATAL_FAILURE(prototest::CurlThroughCore(
        tree::Tree::array({*tree::ReadJSON(Json(server.port(), "curl-psk", c.version, c.obfs))}), "sn", http.port(),
        300000, dir));
    ASSERT_FALSE(server.requests().empty());
    // The name arrives as curl gave it, which shows that the client side passes host names on
    // without resolving them.
    EXPECT_EQ(server.requests()[0], "localhost:" + std::to_string(http.port()));
  }
}

TEST(SnellServerTest, UploadAndDownloadLargerThanOneChunk) {
  prototest::HttpServer http;
  prototest::TestContext ctx;
  RegisterOutbound(ctx.mutable_registries());
  TestServer server({"big", 3, "http"});
  // Both sizes exceed one payload of 16383 bytes: 100000 bytes take at least 7 frames and 1 << 20
  // at least 65, so splitting and joining are exercised each way.
  auto out = ctx.Create(Json(server.port(), "big", 3, "http"));
  ASSERT_TRUE(out) << out.error().message;
  auto s = prototest::HttpRoundTrip(ctx, **out, http.port(), 1 << 20, prototest::Pattern(100000));
  EXPECT_TRUE(s) << s.error().message;
}

// Version 4 keeps the UDP form of 1 to 3; a DNS query reaches unbound
// through each.
TEST(SnellServerTest, DatagramsOverOneStream) {
  prototest::UdpEcho echo;
  prototest::TempDir dir;
  std::uint16_t dns_port = 0;
  auto unbound = quic::testing::StartUnbound(dir, dns_port);
  prototest::TestContext ctx;
  RegisterOutbound(ctx.mutable_registries());
  struct Case {
    int version;
    std::string obfs;
  } cases[] = {{1, "tls"}, {3, "tls"}, {4, ""}, {4, "http"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("v" + std::to_string(c.version) + " obfs " + c.obfs);
    TestServer server({"udp", c.version, c.obfs});
    auto out = ctx.Create(Json(server.port(), "udp", c.version, c.obfs));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE((*out)->GetNetworks().udp);
    auto u = prototest::UdpRoundTrip(ctx, **out, echo.port());
    EXPECT_TRUE(u) << u.error().message;
    if (unbound) {
      auto d = quic::testing::RunOn(ctx.io(), quic::testing::AskDns(**out, dns_port));
      EXPECT_TRUE(d) << d.error().message;
    }
  }
  // The skip comes last so that the echo checks have run for each case even where unbound is not
  // installed.
  if (!unbound) GTEST_SKIP() << "unbound missing: DNS not checked";
}

// --- connection reuse (versions 2 and 3) ---

TEST(SnellReuseTest, RequestsInARowShareOneConnection) {
  prototest::HttpServer http;
  prototest::TestContext ctx;
  RegisterOutbound(ctx.mutable_registries());
  struct Case {
    int version;
    std::string obfs;
    int connections;  // for a GET and an echo one after the other
  } cases[] = {{2, "", 1}, {3, "http", 1}, {3, "tls", 1}, {1, "", 2}, {4, "", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE("v" + std::to_string(c.version) + " obfs " + c.obfs);
    TestServer server({"reuse", c.version, c.obfs});
    auto out = ctx.Create(Json(server.port(), "reuse", c.version, c.obfs));
    ASSERT_TRUE(out) << out.error().message;
    // More than a chunk each way, so that the ends land behind full frames.
    auto s = prototest::HttpRoundTrip(ctx, **out, http.port(), 100000, prototest::Pattern(40000));
    EXPECT_TRUE(s) << s.error().message;
    // Two requests in each case prove that a lower connection count comes from sharing and not
    // from a request that never arrived.
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.connections(), c.connections);
  }
}

// As the engine carries a client's connection: the relay ends each side
// (our zero chunk goes out from ShutdownWrite) and closes the stream.
TEST(SnellReuseTest, RelayedRequestsShareOneConnection) {
  prototest::HttpServer http;
  prototest::TestContext ctx;
  RegisterOutbound(ctx.mutable_registries());
  TestServer server({"relay", 3, ""});
  // Created once, outside the loop, because idle connections belong to an outbound; a new one per
  // round would start with none.
  auto out = ctx.Create(Json(server.port(), "relay", 3, ""));
  ASSERT_TRUE(out) << out.error().message;
  auto dest = adapter::Destination::FromHost("127.0.0.1", http.port());
  for (int round = 0; round < 2; ++round) {
    auto r = ctx.Run([&]() -> Awaitable<failure::Result<std::string>> {
      Executor ex = co_await asio::this_coro::executor;
      asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
      asio::ip::tcp::socket user(ex);
      // Connecting before accepting does not deadlock: the kernel completes the connection from
      // the listen queue. Port 0 lets it choose a free port.
      co_await user.async_connect(acceptor.local_endpoint(), kUseAwaitable);
      auto [ec, accepted] = co_await acceptor.async_accept(kUseAwaitable);
      if (ec) co_return failure::Fail("accept: " + ec.message());
      adapter::TcpStream client(std::move(accepted));
      adapter::ConnContext cc{ex, nullptr, {}};
      auto remote = co_await (*out)->DialStream(cc, dest);
      if (!remote) co_return std::unexpected(remote.error());
      // The user hangs up once the answer has ended, as curl does.
      adapter::TcpStream user_side(std::move(user));
      // Closing the user's side after the body gives the relay the end of the upload direction,
      // which it needs to finish along with the download.
      auto get = [&]() -> Awaitable<failure::Result<std::string>> {
        auto body = co_await prototest::HttpExchange(user_side, prototest::GetRequest(50000));
        user_side.Close();
        co_return body;
      };
      using namespace asio::experimental::awaitable_operators;
      // Relay and exchange run side by side and both have to end. The timeout turns a relay that
      // hangs into a named failure.
      auto body = co_await WithTimeout(adapter::Relay(client, **remote) && get(), std::chrono::seconds(10));
      if (!body) co_return failure::Fail("the relay did not end within 10s");
      co_return *body;
    }());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, prototest::Pattern(50000));
  }
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.connections(), 1);
}

TEST(SnellReuseTest, ServerThatClosesMeansANewConnectionWithoutAnError) {
  prototest::HttpServer http;
  prototest::TestContext ctx;
  RegisterOutbound(ctx.mutable_registries());
  struct Case {
    std::string name;
    TestServer::Config config;
  } cases[] = {
      {"closes instead of the zero chunk", {"c", 3, "", false, true, false}},
      {"closes once idle", {"c", 3, "", false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(c.config);
    auto out = ctx.Create(Json(server.port(), "c", 3, ""));
    ASSERT_TRUE(out) << out.error().message;
    // Two requests through one outbound. The second must succeed although the first connection is
    // gone, so exactly two connections are expected whichever way the server ended it.
    auto s = prototest::HttpRoundTrip(ctx, **out, http.port(), 1000, "second");
    EXPECT_TRUE(s) << s.error().message;
    EXPECT_EQ(server.connections(), 2);
  }
}

TEST(SnellReuseTest, AtMostTenIdleEachForAtMost150Seconds) {
  prototest::HttpServer http;
  prototest::TestContext ctx;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The outbound reads this variable as its clock, so minutes of idling pass without any sleep.
  RegisterOutbound(ctx.mutable_registries(), [&now] { return now; });
  TestServer server({"pool", 2, ""});
  auto out = ctx.Create(Json(server.port(), "pool", 2, ""));
  ASSERT_TRUE(out) << out.error().message;
  auto dest = adapter::Destination::FromHost("127.0.0.1", http.port());
  // `n` streams open at once, then a GET on each and its end.
  auto wave = [&](int n) {
    // All `n` streams are dialled before the first is closed, so none can be reused within its own
    // wave. Closing after a complete answer is what lets a connection wait for the next wave.
    return ctx.Run([&]() -> Awaitable<failure::Status> {
      adapter::ConnContext cc{co_await asio::this_coro::executor, nullptr, {}};
      std::vector<adapter::StreamPtr> streams;
      for (int i = 0; i < n; ++i) {
        auto s = co_await (*out)->DialStream(cc, dest);
        if (!s) co_return std::unexpected(s.error());
        streams.push_back(std::move(*s));
      }
      for (auto& s : streams) {
        auto body = co_await prototest::HttpExchange(*s, prototest::GetRequest(10));
        if (!body) co_return std::unexpected(body.error());
        s->Close();
      }
      co_return failure::Status{};
    }());
  };
  // `later` counts from the step before, not from the start. In the last step both connections
  // have waited exactly 150 s, and the expected 14 means that neither is reused: at the limit a
  // connection already counts as too old.
  struct Step {
    std::chrono::seconds later;
    int streams;
    int connections;  // accepted by the server so far
  } steps[] = {
      {std::chrono::seconds(0), 11, 11},
      // Ten waited; the eleventh is new.
      {std::chrono::seconds(0), 11, 12},
      // 149 s idle is still fine; that one waits again from now.
      {std::chrono::seconds(149), 1, 12},
      // The other nine have waited 151 s: one reused, one new.
      {std::chrono::seconds(2), 2, 13},
      {std::chrono::seconds(150), 1, 14},
  };
  std::chrono::seconds elapsed{0};
  for (const auto& st : steps) {
    now += st.later;
    elapsed += st.later;
    auto r = wave(st.streams);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(server.connections(), st.connections) << "at +" << elapsed.count() << " s";
  }
}

TEST(SnellServerTest, HandshakeFailuresAreNamed) {
  prototest::HttpServer http;
  prototest::TestContext ctx;
  RegisterOutbound(ctx.mutable_registries());
  TestServer good({"right", 4, ""});
  // Accepts the connection at once but never answers, so the 300 ms "connect_timeout" below has to
  // cover the handshake as well as the TCP connect.
  TestServer silent({"right", 4, "", true});
  std::string server = "snell handshake with 127.0.0.1:";
  struct Case {
    std::string json;
    std::uint16_t http_port;
    std::string error;
  } cases[] = {
      {Json(good.port(), "wrong", 4, ""), http.port(),
       server + std::to_string(good.port()) +
           ": the server closed the connection without answering (wrong password, method or uuid?)"},
      {Json(silent.port(), "right", 4, "", R"(,"connect_timeout":"300ms")"), http.port(),
       server + std::to_string(silent.port()) + ": i/o timeout"},
  };
  // Creating the outbound succeeds even with a wrong psk; only traffic shows it. The server can't
  // open the first frame and closes, so all the client sees is a connection that ended without an
  // answer.
  for (const auto& c : cases) {
    auto out = ctx.Create(c.json);
    ASSERT_TRUE(out) << out.error().message;
    auto s = prototest::HttpRoundTrip(ctx, **out, c.http_port, 10, "x");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "GET: " + c.error);
  }
  // The server's error answer becomes the dial's failure.
  auto out = ctx.Create(Json(good.port(), "right", 4, ""));
  ASSERT_TRUE(out);
  // Dials directly to show that the refusal comes out of DialStream itself, before any stream is
  // handed to the caller.
  auto r = ctx.Run([&]() -> Awaitable<failure::Result<adapter::StreamPtr>> {
    adapter::ConnContext cc{co_await asio::this_coro::executor, nullptr, {}};
    co_return co_await (*out)->DialStream(cc, adapter::Destination::FromHost("refused.test", 80));
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, server + std::to_string(good.port()) +
                                   ": the server refused refused.test:80: \"connection refused\" (code 111)");
}

TEST(SnellOptionsTest, Refusals) {
  prototest::TestContext ctx;
  RegisterOutbound(ctx.mutable_registries());
  struct Case {
    std::string json, error;
  } cases[] = {
      {R"({"type":"snell","server":"h","server_port":1})", "outbounds[0].psk: snell needs a psk"},
      {R"({"type":"snell","server":"h","server_port":1,"psk":"p","version":6})",
       "outbounds[0].version: snell version 6 is not supported (1 to 4 are)"},
      {R"({"type":"snell","server":"h","server_port":1,"psk":"p","obfs_mode":"ws"})",
       "outbounds[0].obfs_mode: unknown obfs mode \"ws\" (\"http\" or \"tls\")"},
      {R"({"type":"snell","server":"h","server_port":1,"psk":"p","reuse":true})", "outbounds[0].reuse: unknown field"},
  };
  for (const auto& c : cases) {
    // No server is needed, as each refusal comes from reading the options. The message starts with
    // the path of the field at fault.
    auto r = ctx.Create(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.error);
  }
  // "none" is accepted as an obfs mode, unlike "ws" above.
  EXPECT_TRUE(ctx.Create(R"({"type":"snell","server":"h","server_port":1,"psk":"p","obfs_mode":"none"})"));
}

}  // namespace
}  // namespace ostrel::proxycore::snell
