#include "internal/proxycore/shadowtls/shadowtls.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/cipher/cipher.h"
#include "internal/proxycore/tls/tls.h"
#include "internal/proxycore/transport/transport.h"
#include "internal/proxycore/utls/client.h"
#include "internal/proxycore/wire/read_buffer.h"
#include "internal/proxycore/wire/wire.h"
#include "internal/safefile/safefile.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::proxycore::shadowtls {

using adapter::ConnContext;
using adapter::Destination;
using adapter::IoResult;
using adapter::KeyPath;
using adapter::StreamPtr;
using wire::Bytes;

namespace {

constexpr std::uint8_t kHandshake = 0x16, kAppData = 0x17, kAlert = 0x15;

// HMAC-SHA1 whose digest can be taken at any point while feeding goes on.
class RunningHmac {
 public:
  explicit RunningHmac(std::string_view key) {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx_ = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
  }
  RunningHmac(const RunningHmac& o) : ctx_(EVP_MAC_CTX_dup(o.ctx_)) {}
  RunningHmac& operator=(const RunningHmac&) = delete;
  ~RunningHmac() { EVP_MAC_CTX_free(ctx_); }

  void Update(const std::uint8_t* p, std::size_t n) { EVP_MAC_update(ctx_, p, n); }
  void Update(std::string_view s) { Update(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
  std::array<std::uint8_t, 20> Digest() const {
    std::array<std::uint8_t, 20> out{};
    EVP_MAC_CTX* copy = EVP_MAC_CTX_dup(ctx_);
    std::size_t n = 0;
    EVP_MAC_final(copy, out.data(), &n, out.size());
    EVP_MAC_CTX_free(copy);
    return out;
  }
  bool Matches4(const std::uint8_t* tag) const { return std::memcmp(Digest().data(), tag, 4) == 0; }

 private:
  EVP_MAC_CTX* ctx_;
};

}  // namespace

std::optional<std::size_t> RecordSize(std::span<const std::uint8_t> in) {
  if (in.size() < kRecordHeader) return std::nullopt;
  return kRecordHeader + wire::GetU16(in.data() + 3);
}

std::optional<ServerHello> ParseServerHello(std::span<const std::uint8_t> rec) {
  // type, u24 length, version, random, session id, suite, compression, extensions
  if (rec.size() < kRecordHeader + 38 || rec[0] != kHandshake || rec[kRecordHeader] != 0x02) return std::nullopt;
  ServerHello h;
  std::copy_n(rec.begin() + 11, 32, h.random.begin());
  std::size_t p = kRecordHeader + 38;
  if (p >= rec.size()) return h;
  p += 1 + rec[p] + 2 + 1;
  if (p + 2 > rec.size()) return h;
  std::size_t end = std::min(rec.size(), p + 2 + wire::GetU16(rec.data() + p));
  p += 2;
  while (p + 4 <= end) {
    std::uint16_t type = wire::GetU16(rec.data() + p), len = wire::GetU16(rec.data() + p + 2);
    if (type == 0x002b && len == 2 && p + 6 <= end) h.tls13 = wire::GetU16(rec.data() + p + 4) == 0x0304;
    p += 4 + len;
  }
  return h;
}

// The running HMACs: over the ServerRandom (the server's handshake
// records), then with "C" (ours) and "S" (the server's data).
struct V3Records::Macs {
  RunningHmac sr, src, srs;
};

V3Records::V3Records(std::string_view password, const std::array<std::uint8_t, 32>& server_random) {
  Bytes key(password.begin(), password.end());
  key.insert(key.end(), server_random.begin(), server_random.end());
  mask_ = cipher::Sha256(key);
  RunningHmac sr(password);
  sr.Update(server_random.data(), 32);
  RunningHmac src(sr), srs(sr);
  src.Update("C");
  srs.Update("S");
  m_.reset(new Macs{sr, src, srs});
}

V3Records::V3Records(V3Records&&) noexcept = default;
V3Records::~V3Records() = default;

void V3Records::Unwrap(Bytes& rec) {
  if (rec.size() < kRecordHeader + 4 || rec[0] != kAppData) return;
  const std::uint8_t* body = rec.data() + kRecordHeader;
  std::size_t n = rec.size() - kRecordHeader - 4;
  m_->sr.Update(body + 4, n);
  if (!m_->sr.Matches4(body)) return;  // not tagged: passed on as it came
  Bytes out = {rec[0], rec[1], rec[2], 0, 0};
  wire::PutU16(out.data() + 3, static_cast<std::uint16_t>(n));
  for (std::size_t i = 0; i < n; ++i) out.push_back(body[4 + i] ^ mask_[i % 32]);
  rec = std::move(out);
}

V3Records::Kind V3Records::Check(std::span<const std::uint8_t> rec) {
  if (rec.size() < kRecordHeader) return Kind::kBad;
  if (rec[0] == kAlert) return Kind::kAlert;
  if (rec[0] != kAppData || rec[1] != 0x03 || rec[2] != 0x03 || rec.size() < kRecordHeader + 4) return Kind::kBad;
  const std::uint8_t* tag = rec.data() + kRecordHeader;
  const std::uint8_t* data = tag + 4;
  std::size_t n = rec.size() - kRecordHeader - 4;
  if (leftover_check_) {
    m_->sr.Update(data, n);
    if (m_->sr.Matches4(tag)) return Kind::kCoverLeftover;
    leftover_check_ = false;
  }
  m_->srs.Update(data, n);
  if (!m_->srs.Matches4(tag)) return Kind::kBad;
  m_->srs.Update(tag, 4);
  return Kind::kData;
}

std::array<std::uint8_t, 4> V3Records::TagOurs(std::span<const std::uint8_t> data) {
  m_->src.Update(data.data(), data.size());
  auto d = m_->src.Digest();
  m_->src.Update(d.data(), 4);
  return {d[0], d[1], d[2], d[3]};
}

namespace {

// --- the handshake phase ---

// What the layer below the cover TLS session knows; shared with the data
// phase, which takes the connection over.
struct Shared {
  int version = 3;
  std::string password;
  adapter::Stream* conn = nullptr;
  wire::ReadBuffer in{kRecordHeader + 16 * 1024 + 256, 64 * 1024};
  // v2: everything read during the handshake.
  std::optional<RunningHmac> v2_mac;
  // v3, from the ServerHello on
  bool tls13 = false;
  std::optional<V3Records> v3;
  // v2 after the handshake: one record offered to the cover session.
  std::optional<Bytes> trial;
  bool handshake_done = false;

  // One whole record from the network into `out`.
  Awaitable<ErrorCode> ReadRecord(Bytes& out) {
    if (ErrorCode ec = co_await in.Fill(*conn, kRecordHeader)) co_return ec;
    std::size_t size = *RecordSize({in.buf.data() + in.pos, in.end - in.pos});
    if (ErrorCode ec = co_await in.Fill(*conn, size)) co_return ec;
    out.assign(in.buf.begin() + in.pos, in.buf.begin() + in.pos + size);
    in.pos += size;
    co_return ErrorCode{};
  }

  // A v3 server record during the handshake, as the TLS library must see it.
  void Unwrap(Bytes& rec) {
    if (!v3) {
      auto hello = ParseServerHello(rec);
      if (!hello) return;
      tls13 = hello->tls13;
      v3.emplace(password, hello->random);
    }
    v3->Unwrap(rec);
  }
};

// The stream under the cover TLS session: the connection, record by record,
// with what each version does to it. It owns nothing.
class Tap final : public adapter::Stream {
 public:
  explicit Tap(Shared* s) : s_(s) {}
  Executor GetExecutor() override { return s_->conn->GetExecutor(); }
  void ShutdownWrite() override {}
  void Close() override {}

  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) override {
    if (s_->handshake_done) co_return ErrorCode{};  // the cover session never writes afterwards
    co_return co_await s_->conn->WriteAll(data);
  }

  Awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    if (pos_ == rec_.size()) {
      pos_ = 0;
      if (s_->handshake_done) {
        // v2's trial: the one record offered, then a stop.
        if (!s_->trial) co_return IoResult{asio::error::would_block, 0};
        rec_ = std::move(*s_->trial);
        s_->trial.reset();
      } else {
        if (ErrorCode ec = co_await s_->ReadRecord(rec_)) {
          rec_.clear();
          co_return IoResult{ec, 0};
        }
        if (s_->version == 2) s_->v2_mac->Update(rec_.data(), rec_.size());
        if (s_->version == 3) s_->Unwrap(rec_);
      }
    }
    std::size_t n = std::min(buf.size(), rec_.size() - pos_);
    std::memcpy(buf.data(), rec_.data() + pos_, n);
    pos_ += n;
    co_return IoResult{{}, n};
  }

 private:
  Shared* s_;
  Bytes rec_;
  std::size_t pos_ = 0;
};

// --- the data phase ---

// Records of at most 4096 bytes, header included.
constexpr std::size_t kMaxRecord = 4096;

class DataStream final : public adapter::Stream {
 public:
  DataStream(StreamPtr conn, std::unique_ptr<Shared> shared, StreamPtr cover)
      : conn_(std::move(conn)), s_(std::move(shared)), cover_(std::move(cover)) {}

  Executor GetExecutor() override { return conn_->GetExecutor(); }
  Destination LocalAddress() const override { return conn_->LocalAddress(); }
  Destination RemoteAddress() const override { return conn_->RemoteAddress(); }
  void Close() override { conn_->Close(); }

  void ShutdownWrite() override {
    if (s_->version == 3 && !s_->tls13 && !alert_sent_) {
      alert_sent_ = true;
      // A TLS 1.2 cover ends with an alert record.
      auto conn = conn_;
      auto alert = std::make_shared<Bytes>(FakeAlert());
      wire::SpawnDetached(GetExecutor(), [conn, alert]() -> Awaitable<void> {
        if (!co_await conn->WriteAll(asio::buffer(*alert))) conn->ShutdownWrite();
      });
      return;
    }
    conn_->ShutdownWrite();
  }

  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) override {
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    std::size_t left = data.size();
    out_.clear();
    while (left > 0) {
      std::size_t head = kRecordHeader + (s_->version == 3 ? 4 : 0) + (s_->version == 2 && !wrote_ ? 8 : 0);
      std::size_t n = std::min(left, kMaxRecord - head);
      std::size_t at = out_.size();
      out_.insert(out_.end(), {kAppData, 0x03, 0x03, 0, 0});
      wire::PutU16(out_.data() + at + 3, static_cast<std::uint16_t>(head - kRecordHeader + n));
      if (s_->version == 2 && !wrote_) {
        auto d = s_->v2_mac->Digest();
        out_.insert(out_.end(), d.begin(), d.begin() + 8);
      }
      if (s_->version == 3) {
        auto tag = s_->v3->TagOurs({p, n});
        out_.insert(out_.end(), tag.begin(), tag.end());
      }
      wrote_ = true;
      out_.insert(out_.end(), p, p + n);
      p += n;
      left -= n;
    }
    co_return co_await conn_->WriteAll(asio::buffer(out_));
  }

  Awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    while (pos_ == plain_.size()) {
      if (failed_) co_return IoResult{failed_, 0};
      pos_ = 0;
      plain_.clear();
      Bytes rec;
      if (ErrorCode ec = co_await s_->ReadRecord(rec)) co_return IoResult{ec, 0};
      if (s_->version == 2 && cover_) {
        // Records the cover session still takes are its own late ones.
        s_->trial = rec;
        std::uint8_t scratch[1024];
        IoResult r = co_await cover_->ReadSome(asio::buffer(scratch));
        if (r.ec == asio::error::would_block || (!r.ec && r.n > 0)) continue;
        s_->trial.reset();
        cover_.reset();
      }
      if (s_->version != 3) {
        if (rec[0] != kAppData) co_return co_await Fail();
        plain_.assign(rec.begin() + kRecordHeader, rec.end());
        continue;
      }
      switch (s_->v3->Check(rec)) {
        case V3Records::Kind::kAlert:
          co_return IoResult{asio::error::eof, 0};
        case V3Records::Kind::kBad:
          co_return co_await Fail();
        case V3Records::Kind::kCoverLeftover:
          continue;  // the cover's late handshake traffic
        case V3Records::Kind::kData:
          plain_.assign(rec.begin() + kRecordHeader + 4, rec.end());
      }
    }
    std::size_t n = std::min(buf.size(), plain_.size() - pos_);
    std::memcpy(buf.data(), plain_.data() + pos_, n);
    pos_ += n;
    co_return IoResult{{}, n};
  }

  static Bytes FakeAlert() {
    Bytes a = {kAlert, 0x03, 0x03, 0x00, 0x1a};
    a.resize(31);
    cipher::RandomBytes(std::span(a).subspan(5));
    return a;
  }

 private:
  Awaitable<IoResult> Fail() {
    failed_ = wire::MakeError(wire::Errc::kBadAuth);
    if (s_->version == 3 && !s_->tls13 && !alert_sent_) {
      alert_sent_ = true;
      Bytes alert = FakeAlert();
      (void)co_await conn_->WriteAll(asio::buffer(alert));
    }
    conn_->Close();
    co_return IoResult{failed_, 0};
  }

  std::shared_ptr<adapter::Stream> conn_;  // shared with a closing alert still being written
  std::unique_ptr<Shared> s_;
  StreamPtr cover_;  // v2: the cover session, until a record fails it
  Bytes out_, plain_;
  std::size_t pos_ = 0;
  bool wrote_ = false;
  bool alert_sent_ = false;
  ErrorCode failed_;
};

// --- options and the outbound ---

struct Fields {
  std::int64_t version = 0;
  std::string password;
  static constexpr auto kFields =
      std::tuple{tree::Omitempty("version", &Fields::version), tree::Omitempty("password", &Fields::password)};
};

struct Options {
  transport::ServerOptions server;  // without TLS: the dialer gives the plain connection
  tls::ClientOptions cover;
  std::vector<std::string> names;
  int version = 3;
  std::string password;
};

failure::Result<Options> Decode(const tree::Tree& o, std::string_view path) {
  Options out;
  OSTREL_TRY_ASSIGN(auto f, transport::DecodeServerOutbound<Fields>(o, path, out.server));
  if (f.version < 1 || f.version > 3) {
    return failure::Fail(
        strfmt::Sprintf("%s: shadowtls version %d is not supported (1, 2 or 3)", KeyPath(path, "version"), f.version));
  }
  out.version = static_cast<int>(f.version);
  if (out.version >= 2 && f.password.empty()) {
    return failure::Fail(KeyPath(path, "password") + ": shadowtls v" + std::to_string(out.version) + " needs a password");
  }
  out.password = std::move(f.password);
  if (!out.server.tls || out.server.tls->server_name.empty()) {
    return failure::Fail(KeyPath(KeyPath(path, "tls"), "server_name") +
                         ": shadowtls needs the name of the TLS server it shows (with \"enabled\": true)");
  }
  if (out.server.transport) return failure::Fail(KeyPath(path, "transport") + ": shadowtls takes no transport");
  out.cover = *out.server.tls;
  out.server.tls.reset();
  for (std::string_view rest = out.cover.server_name; !rest.empty();) {
    std::size_t cut = std::min(rest.find(';'), rest.size());
    std::string_view name = text::AsciiTrimSpace(rest.substr(0, cut));
    if (!name.empty()) out.names.emplace_back(name);
    rest.remove_prefix(std::min(cut + 1, rest.size()));
  }
  if (out.names.empty() || (out.version != 2 && out.names.size() > 1)) {
    return failure::Fail(KeyPath(KeyPath(path, "tls"), "server_name") +
                         (out.names.empty() ? ": empty" : ": several names are for version 2 only"));
  }
  // The server of v1 watches for the end of a TLS 1.2 handshake.
  if (out.version == 1) out.cover.max_version = "1.2";
  if (out.version == 3 && out.cover.max_version == "1.2") {
    return failure::Fail(KeyPath(KeyPath(path, "tls"), "max_version") +
                         ": shadowtls v3 needs TLS 1.3 offered (the session id carries its tag)");
  }
  // v3 tags the session id, which only the engine's own TLS client lets us
  // choose: options only OpenSSL's client has are refused, not ignored.
  if (out.version == 3) {
    const auto& c = out.cover;
    std::string_view key = !c.cipher_suites.empty()                                     ? "cipher_suites"
                           : !c.client_certificate.empty() || !c.client_certificate_path.empty() ? "client_certificate"
                           : !c.client_key.empty() || !c.client_key_path.empty()                ? "client_key"
                                                                                                 : "";
    if (!key.empty()) {
      return failure::Fail(KeyPath(KeyPath(path, "tls"), key) + ": not supported with shadowtls v3");
    }
  }
  return out;
}

// v3's cover client: the engine's own, whose session id carries the tag.
failure::Result<utls::Config> OwnClient(const Options& o) {
  utls::Config c;
  c.server_name = o.names.front();
  c.alpn = o.cover.alpn;
  c.fingerprint = o.cover.fingerprint.empty() ? "chrome" : o.cover.fingerprint;
  c.insecure = o.cover.insecure;
  c.allow_tls12 = o.cover.min_version != "1.3";
  std::string roots = o.cover.certificate;
  if (!o.cover.certificate_path.empty()) {
    auto r = safefile::ReadFile(o.cover.certificate_path);
    if (!r) return failure::Fail("tls: certificate: " + r.error().message);
    roots += *r;
  }
  if (!roots.empty()) {
    OSTREL_TRY_ASSIGN(auto store, utls::StoreFromPem(roots));
    c.roots = std::move(store);
  }
  return c;
}

// The v3 session id: 28 random bytes, then the first 4 of an HMAC over the
// hello whose id has those 28 bytes and zeros.
failure::Result<std::array<std::uint8_t, 32>> TaggedSessionId(const std::string& password,
                                                               std::span<const std::uint8_t> hello) {
  // handshake header, version, random, the id's length
  constexpr std::size_t kSid = 4 + 2 + 32 + 1;
  if (hello.size() < kSid + 32 || hello[kSid - 1] != 32) return failure::Fail("the ClientHello has no 32-byte session id");
  std::array<std::uint8_t, 32> id{};
  cipher::RandomBytes(std::span(id).first(28));
  Bytes h(hello.begin(), hello.end());
  std::copy(id.begin(), id.end(), h.begin() + kSid);
  RunningHmac mac(password);
  mac.Update(h.data(), h.size());
  auto d = mac.Digest();
  std::copy(d.begin(), d.begin() + 4, id.begin() + 28);
  return id;
}

class Outbound final : public transport::ServerOutbound {
 public:
  Outbound(std::string tag, Options o, std::unique_ptr<transport::ServerDialer> d,
           std::vector<std::shared_ptr<tls::Client>> clients, std::optional<utls::Config> own)
      : ServerOutbound("shadowtls", std::move(tag), adapter::Networks::TCPOnly(), std::move(d)),
        o_(std::move(o)),
        clients_(std::move(clients)),
        own_(std::move(own)) {}

  Awaitable<failure::Result<StreamPtr>> DialStream(ConnContext& ctx, const Destination&) override {
    auto s = co_await dialer_->DialStream(ctx);
    if (!s) co_return std::unexpected(s.error());
    StreamPtr conn = std::move(*s);
    auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(o_.server.dial.connect_timeout);
    auto r = co_await WithTimeout(Handshake(std::move(conn)), limit);
    if (!r) co_return std::unexpected(adapter::TimeoutError("shadowtls handshake with " + dialer_->server().String()));
    co_return std::move(*r);
  }

 private:
  // The cover handshake and the switch to the data phase; closes `conn` on
  // failure (also when the deadline cancels it).
  Awaitable<failure::Result<StreamPtr>> Handshake(StreamPtr conn) {
    struct CloseOnExit {
      StreamPtr* conn;
      ~CloseOnExit() {
        if (*conn) (*conn)->Close();
      }
    } guard{&conn};
    std::string what = "shadowtls handshake with " + dialer_->server().String();
    auto shared = std::make_unique<Shared>();
    shared->version = o_.version;
    shared->password = o_.password;
    shared->conn = conn.get();
    if (o_.version == 2) shared->v2_mac.emplace(o_.password);

    failure::Result<StreamPtr> cover;
    std::string cover_name;
    if (own_) {
      utls::Config cfg = *own_;
      cfg.session_id = [password = o_.password](std::span<const std::uint8_t> hello) {
        return TaggedSessionId(password, hello);
      };
      cover_name = cfg.server_name;
      cover = co_await utls::Handshake(std::move(cfg), std::make_unique<Tap>(shared.get()));
    } else {
      const tls::Client& client = *clients_[clients_.size() == 1 ? 0 : cipher::RandomU32() % clients_.size()];
      cover_name = client.server_name();
      cover = co_await client.Handshake(std::make_unique<Tap>(shared.get()));
    }
    if (!cover) {
      failure::Error e = cover.error();
      if (!e.message.starts_with("tls handshake")) e.message = what + ": " + e.message;
      co_return std::unexpected(e);
    }
    shared->handshake_done = true;

    if (o_.version == 3) {
      // Not strict (the document has no such key): a TLS 1.2 cover sends
      // no tagged records, so a ServerHello is enough here and a hijacked
      // path fails on the first data record instead.
      if (!shared->v3) {
        co_await Disguise(**cover, cover_name);
        co_return std::unexpected(adapter::CodedError(
            adapter::kErrProtocol, what + ": the server did not prove it knows the password (a plain TLS server?)"));
      }
      cover->reset();
    }
    if (o_.version == 1) {
      cover->reset();
      StreamPtr out = std::move(conn);
      if (shared->in.pos < shared->in.end) {
        std::vector<std::byte> rest(reinterpret_cast<std::byte*>(shared->in.buf.data() + shared->in.pos),
                                    reinterpret_cast<std::byte*>(shared->in.buf.data() + shared->in.end));
        out = std::make_unique<adapter::PrefixedStream>(std::move(out), std::move(rest));
      }
      co_return out;
    }
    StreamPtr keep = o_.version == 2 ? std::move(*cover) : StreamPtr{};
    co_return StreamPtr(std::make_unique<DataStream>(std::move(conn), std::move(shared), std::move(keep)));
  }

  // What a browser would do on a site that is not ours: one request, read
  // to the end, close.
  static Awaitable<void> Disguise(adapter::Stream& cover, const std::string& host) {
    static constexpr char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string cookie;
    for (std::uint32_t i = 0, n = 16 + cipher::RandomU32() % 48; i < n; ++i) cookie += kAlnum[cipher::RandomU32() % 62];
    std::string req = "GET / HTTP/1.1\nHost: " + host +
                      "\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"
                      "\nAccept: text/html,application/xhtml+xml,*/*;q=0.8\nConnection: Close\nCookie: sessionid=" +
                      cookie + "\n\n";
    if (co_await cover.WriteAll(asio::buffer(req))) co_return;
    cover.ShutdownWrite();
    std::uint8_t buf[4096];
    for (;;) {
      IoResult r = co_await cover.ReadSome(asio::buffer(buf));
      if (r.ec) break;
    }
  }

  Options o_;
  std::vector<std::shared_ptr<tls::Client>> clients_;  // v1, v2
  std::optional<utls::Config> own_;                    // v3
};

}  // namespace

void RegisterOutbound(adapter::Registries& registries) {
  registries.outbound.Register<Options>(
      "shadowtls", Decode,
      [](adapter::Context& ctx, adapter::Router&, adapter::Logger log, const std::string& tag,
         const Options& o) -> failure::Result<adapter::OutboundPtr> {
        std::vector<std::shared_ptr<tls::Client>> clients;
        std::optional<utls::Config> own;
        if (o.version == 3) {
          OSTREL_TRY_ASSIGN(auto c, OwnClient(o));
          own = std::move(c);
        }
        for (const auto& name : o.names) {
          if (own) break;
          tls::ClientOptions c = o.cover;
          c.server_name = name;
          OSTREL_TRY_ASSIGN(auto client, tls::Client::New(c, o.server.server));
          clients.push_back(std::move(client));
        }
        if (auto w = tls::FingerprintWarning(o.cover); w && !own) log.Warn("{}", *w);
        OSTREL_TRY_ASSIGN(auto d, transport::ServerDialer::New(ctx, o.server, log));
        return std::make_unique<Outbound>(tag, o, std::move(d), std::move(clients), std::move(own));
      });
}

}  // namespace ostrel::proxycore::shadowtls
