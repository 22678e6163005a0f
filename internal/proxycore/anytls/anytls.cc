#include "internal/proxycore/anytls/anytls.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/cipher/cipher.h"
#include "internal/proxycore/transport/transport.h"
#include "internal/proxycore/wire/read_buffer.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace ostrel::proxycore::anytls {

using adapter::ConnContext;
using adapter::Destination;
using adapter::IoResult;
using adapter::KeyPath;
using adapter::StreamPtr;
using wire::Bytes;

void AppendFrame(Bytes& out, Cmd cmd, std::uint32_t stream, std::span<const std::uint8_t> data) {
  out.push_back(static_cast<std::uint8_t>(cmd));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(stream >> shift));
  wire::AppendU16(out, static_cast<std::uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

std::optional<std::size_t> FrameSize(std::span<const std::uint8_t> in) {
  if (in.size() < kFrameHeader) return std::nullopt;
  return kFrameHeader + wire::GetU16(in.data() + 5);
}

std::optional<Frame> ParseFrame(std::span<const std::uint8_t> in) {
  auto size = FrameSize(in);
  if (!size || in.size() < *size) return std::nullopt;
  std::uint32_t id = (std::uint32_t{in[1]} << 24) | (std::uint32_t{in[2]} << 16) | (std::uint32_t{in[3]} << 8) | in[4];
  return Frame{static_cast<Cmd>(in[0]), id, in.subspan(kFrameHeader, *size - kFrameHeader)};
}

const char PaddingScheme::kDefault[] =
    "stop=8\n0=30-30\n1=100-400\n2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n3=9-9,500-1000\n"
    "4=500-1000\n5=500-1000\n6=500-1000\n7=500-1000";

failure::Result<PaddingScheme> PaddingScheme::Parse(std::string_view text) {
  PaddingScheme p;
  p.md5_ = cipher::Hex(cipher::Md5(cipher::View(text)));
  bool have_stop = false;
  std::map<std::uint32_t, std::vector<Step>> packets;
  for (std::string_view line : text::SplitLines(text)) {
    line = text::AsciiTrimSpace(line);
    if (line.empty()) continue;
    auto eq = line.find('=');
    auto bad = [&] { return failure::Fail(strfmt::Sprintf("padding scheme: cannot read %q", line)); };
    if (eq == std::string_view::npos) return bad();
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    auto number = [](std::string_view s) -> std::optional<std::uint32_t> {
      if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
      }
      return static_cast<std::uint32_t>(std::stoul(std::string(s)));
    };
    if (key == "stop") {
      auto n = number(value);
      if (!n) return bad();
      p.stop_ = *n;
      have_stop = true;
      continue;
    }
    auto n = number(key);
    if (!n || *n > 1024) return bad();
    std::vector<Step> steps;
    for (std::string_view rest = value; !rest.empty();) {
      std::size_t cut = std::min(rest.find(','), rest.size());
      std::string_view item = text::AsciiTrimSpace(rest.substr(0, cut));
      rest.remove_prefix(std::min(cut + 1, rest.size()));
      if (item == "c") {
        steps.push_back({true, 0, 0});
        continue;
      }
      auto dash = item.find('-');
      auto lo = number(item.substr(0, dash));
      auto hi = dash == std::string_view::npos ? lo : number(item.substr(dash + 1));
      if (!lo || !hi || *lo > *hi || *hi > 65535) return bad();
      steps.push_back({false, *lo, *hi});
    }
    packets[*n] = std::move(steps);
  }
  if (!have_stop) return failure::Fail("padding scheme: no \"stop\" line");
  p.stop_ = std::min<std::uint32_t>(p.stop_, 1024);
  p.packets_.resize(p.stop_);
  for (auto& [n, steps] : packets) {
    if (n < p.stop_) p.packets_[n] = std::move(steps);
  }
  return p;
}

const std::vector<PaddingScheme::Step>& PaddingScheme::Steps(std::uint32_t n) const {
  static const std::vector<Step> kNone;
  return n < packets_.size() ? packets_[n] : kNone;
}

std::vector<Bytes> PaddingScheme::Shape(std::uint32_t n, Bytes data, const std::function<std::uint32_t(Step)>& pick) const {
  const auto& steps = Steps(n);
  std::vector<Bytes> out;
  std::size_t pos = 0;
  for (const Step& s : steps) {
    if (s.check) {
      if (pos == data.size()) break;
      continue;
    }
    std::size_t size = pick(s);
    std::size_t left = data.size() - pos;
    if (left > size) {
      out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(pos), data.begin() + static_cast<std::ptrdiff_t>(pos + size));
      pos += size;
      continue;
    }
    Bytes w(data.begin() + static_cast<std::ptrdiff_t>(pos), data.end());
    pos = data.size();
    // Fill up to the size with a Waste frame when one fits.
    if (size >= w.size() + kFrameHeader) {
      Bytes pad(size - w.size() - kFrameHeader);
      AppendFrame(w, Cmd::kWaste, 0, pad);
    }
    out.push_back(std::move(w));
  }
  if (pos < data.size()) out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(pos), data.end());
  return out;
}

namespace {

constexpr auto kSynAckTimeout = std::chrono::seconds(3);
constexpr std::size_t kMaxFrameData = 16 * 1024;
// A stream whose reader lags this far behind holds up its session's reads.
constexpr std::size_t kMaxBuffered = 1024 * 1024;

struct StreamState {
  explicit StreamState(Executor ex)
      : wake(ex, asio::steady_timer::time_point::max()), room(ex, asio::steady_timer::time_point::max()) {}
  Bytes data;
  std::size_t pos = 0;
  bool eof = false;
  bool closed = false;  // by our side
  ErrorCode err;
  asio::steady_timer wake;  // data, the end or an error arrived
  asio::steady_timer room;  // the reader took data
  void Wake() { wake.cancel(); }
  std::size_t Buffered() const { return data.size() - pos; }
};

class Session;

// What the sessions of one outbound share: the idle pool, the padding
// scheme the server asked for last, the sequence numbers.
struct Shared {
  IdlePool<Session> pool;
  std::mutex mu;
  std::shared_ptr<const PaddingScheme> scheme;  // guarded by mu
  std::atomic<std::uint64_t> seq{0};
  std::chrono::steady_clock::duration timeout{std::chrono::seconds(30)};
  std::chrono::steady_clock::duration check_interval{std::chrono::seconds(30)};
  std::size_t min_idle = 0;
  adapter::Logger log;

  std::shared_ptr<const PaddingScheme> Scheme() {
    std::lock_guard lock(mu);
    return scheme;
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(StreamPtr conn, const std::shared_ptr<Shared>& shared, std::string password)
      : conn_(std::move(conn)),
        ex_(conn_->GetExecutor()),
        shared_(shared),
        log_(shared->log),
        scheme_(shared->Scheme()),
        password_(std::move(password)),
        write_mu_(ex_),
        synack_timer_(ex_),
        idle_timer_(ex_),
        in_(4096, 64 * 1024),
        seq_(++shared->seq) {}

  const Executor& executor() const { return ex_; }
  bool closed() const { return closed_; }

  // Authentication (packet 0) and the read loop.
  void Start() {
    Bytes auth;
    auto hash = cipher::Sha256(cipher::View(password_));
    auth.assign(hash.begin(), hash.end());
    std::uint32_t pad = 0;
    for (const auto& s : scheme_->Steps(0)) {
      if (!s.check) pad = Pick(s);
    }
    wire::AppendU16(auth, static_cast<std::uint16_t>(pad));
    auth.resize(auth.size() + pad);
    pending_auth_ = std::move(auth);
    auto self = shared_from_this();
    wire::SpawnDetached(ex_, [self]() -> Awaitable<void> { co_await self->ReadLoop(); });
  }

  // A new stream to `dest`; its SYN goes out with the first frames.
  Awaitable<failure::Result<StreamPtr>> Open(const Destination& dest);

  Awaitable<ErrorCode> Write(Bytes frames) {
    auto self = shared_from_this();
    if (!co_await write_mu_.Lock()) co_return ErrorCode(asio::error::operation_aborted);
    ErrorCode ec;
    if (!pending_auth_.empty()) {
      Bytes auth = std::move(pending_auth_);
      pending_auth_.clear();
      ec = co_await conn_->WriteAll(asio::buffer(auth));
      ++packet_;
    }
    if (!ec) {
      if (packet_ < scheme_->stop()) {
        auto parts = scheme_->Shape(packet_, std::move(frames), [this](PaddingScheme::Step s) { return Pick(s); });
        for (auto& p : parts) {
          if ((ec = co_await conn_->WriteAll(asio::buffer(p)))) break;
        }
      } else {
        ec = co_await conn_->WriteAll(asio::buffer(frames));
      }
      ++packet_;
    }
    write_mu_.Unlock();
    if (ec) Close();
    co_return ec;
  }

  // The stream `id` ended on our side.
  void Release(std::uint32_t id, bool send_fin) {
    streams_.erase(id);
    if (send_fin && !closed_) {
      auto self = shared_from_this();
      Bytes fin;
      AppendFrame(fin, Cmd::kFin, id);
      wire::SpawnDetached(ex_, [self, fin]() -> Awaitable<void> { (void)co_await self->Write(fin); });
    }
    if (streams_.empty() && !closed_ && !broken_) Idle();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    if (auto shared = shared_.lock()) shared->pool.Remove(this);
    synack_timer_.cancel();
    idle_timer_.cancel();
    write_mu_.Close();
    conn_->Close();
    for (auto& [id, w] : streams_) {
      if (auto st = w.lock()) {
        if (!st->err) st->err = wire::MakeError(got_any_ ? wire::Errc::kBadResponse : wire::Errc::kClosedBeforeAnswer);
        st->Wake();
        st->room.cancel();
      }
    }
    streams_.clear();
  }

 private:
  std::uint32_t Pick(PaddingScheme::Step s) {
    return s.min + (s.max > s.min ? cipher::RandomU32() % (s.max - s.min + 1) : 0);
  }

  void Idle() {
    auto shared = shared_.lock();
    if (!shared) return Close();  // the outbound is gone
    shared->pool.Put(shared_from_this(), seq_, std::chrono::steady_clock::now());
    CheckLater(shared->check_interval);
  }

  // While idle: every check interval, the pool closes what has expired.
  void CheckLater(std::chrono::steady_clock::duration interval) {
    idle_timer_.expires_after(interval);
    std::weak_ptr<Session> weak = shared_from_this();
    idle_timer_.async_wait([weak, interval](ErrorCode ec) {
      auto self = weak.lock();
      if (ec || !self || self->closed_) return;
      auto shared = self->shared_.lock();
      if (!shared) return self->Close();
      for (auto& s : shared->pool.Expire(std::chrono::steady_clock::now(), shared->timeout, shared->min_idle)) {
        asio::post(s->executor(), [s] { s->Close(); });
      }
      if (self->streams_.empty()) self->CheckLater(interval);
    });
  }

  std::span<const std::uint8_t> Unread() const { return {in_.buf.data() + in_.pos, in_.end - in_.pos}; }

  Awaitable<void> ReadLoop() {
    for (;;) {
      if (ErrorCode ec = co_await in_.Fill(*conn_, kFrameHeader)) break;
      got_any_ = true;
      std::size_t size = *FrameSize(Unread());
      if (ErrorCode ec = co_await in_.Fill(*conn_, size)) break;
      Frame f = *ParseFrame(Unread());
      Bytes data(f.data.begin(), f.data.end());
      in_.pos += size;
      if (!co_await Handle(f.cmd, f.stream, std::move(data))) break;
    }
    Close();
  }

  // One frame from the server; false ends the session.
  Awaitable<bool> Handle(Cmd cmd, std::uint32_t id, Bytes data) {
    auto stream = [&]() -> std::shared_ptr<StreamState> {
      auto it = streams_.find(id);
      return it == streams_.end() ? nullptr : it->second.lock();
    };
    switch (cmd) {
      case Cmd::kPsh:
        if (auto st = stream()) {
          st->data.insert(st->data.end(), data.begin(), data.end());
          st->Wake();
          while (st->Buffered() > kMaxBuffered && !st->closed && !closed_) {
            st->room.expires_at(asio::steady_timer::time_point::max());
            (void)co_await st->room.async_wait(kUseAwaitable);
          }
        }
        co_return true;
      case Cmd::kFin:
        if (auto st = stream()) {
          st->eof = true;
          st->Wake();
        }
        co_return true;
      case Cmd::kSynAck:
        synack_timer_.cancel();
        if (auto st = stream(); st && !data.empty()) {
          log_.Warn("anytls: the server could not open stream {}: {}", id, std::string(data.begin(), data.end()));
          st->err = wire::MakeError(wire::Errc::kBadResponse);
          st->Wake();
        }
        co_return true;
      case Cmd::kAlert:
        log_.Warn("anytls: the server ends the session: {}", std::string(data.begin(), data.end()));
        broken_ = true;
        co_return false;
      case Cmd::kUpdatePaddingScheme: {
        std::string text(data.begin(), data.end());
        auto p = PaddingScheme::Parse(text);
        if (!p) {
          log_.Warn("anytls: the server's padding scheme is ignored: {}", p.error().message);
        } else if (auto shared = shared_.lock()) {
          std::lock_guard lock(shared->mu);
          shared->scheme = std::make_shared<const PaddingScheme>(std::move(*p));
        }
        co_return true;
      }
      case Cmd::kHeartRequest: {
        Bytes f;
        AppendFrame(f, Cmd::kHeartResponse, id);
        co_return !co_await Write(std::move(f));
      }
      case Cmd::kServerSettings: {
        std::string text(data.begin(), data.end());
        for (std::string_view line : text::SplitLines(text)) {
          if (line.starts_with("v=") && line.size() > 2 && line[2] >= '2' && line[2] <= '9') v2_ = true;
        }
        co_return true;
      }
      default:
        co_return true;  // Waste, HeartResponse and anything newer
    }
  }

  friend class MuxStream;
  StreamPtr conn_;
  Executor ex_;
  std::weak_ptr<Shared> shared_;  // the outbound's; idle sessions are in its pool
  adapter::Logger log_;
  std::shared_ptr<const PaddingScheme> scheme_;
  std::string password_;
  wire::AsyncMutex write_mu_;
  asio::steady_timer synack_timer_, idle_timer_;
  wire::ReadBuffer in_;
  std::uint64_t seq_;
  std::map<std::uint32_t, std::weak_ptr<StreamState>> streams_;
  std::uint32_t next_id_ = 1;
  std::uint32_t packet_ = 0;
  Bytes pending_auth_;
  bool v2_ = false;
  bool closed_ = false;
  bool broken_ = false;
  bool got_any_ = false;
};

class MuxStream final : public adapter::Stream {
 public:
  MuxStream(std::shared_ptr<Session> s, std::shared_ptr<StreamState> st, std::uint32_t id)
      : s_(std::move(s)), st_(std::move(st)), id_(id) {}
  ~MuxStream() override { Close(); }

  Executor GetExecutor() override { return s_->executor(); }

  Awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    auto st = st_;
    while (st->pos == st->data.size()) {
      if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
      if (st->err) co_return IoResult{st->err, 0};
      if (st->eof) co_return IoResult{asio::error::eof, 0};
      st->data.clear();
      st->pos = 0;
      st->wake.expires_at(asio::steady_timer::time_point::max());
      (void)co_await st->wake.async_wait(kUseAwaitable);
    }
    std::size_t n = std::min(buf.size(), st->data.size() - st->pos);
    std::memcpy(buf.data(), st->data.data() + st->pos, n);
    st->pos += n;
    if (st->pos > kMaxBuffered / 2) {
      st->data.erase(st->data.begin(), st->data.begin() + static_cast<std::ptrdiff_t>(st->pos));
      st->pos = 0;
    }
    st->room.cancel();
    co_return IoResult{{}, n};
  }

  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) override {
    if (closed_) co_return ErrorCode(asio::error::operation_aborted);
    if (st_->err) co_return st_->err;
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    std::size_t left = data.size();
    Bytes frames;
    while (left > 0) {
      std::size_t n = std::min(left, kMaxFrameData);
      AppendFrame(frames, Cmd::kPsh, id_, {p, n});
      p += n;
      left -= n;
    }
    auto s = s_;
    co_return co_await s->Write(std::move(frames));
  }

  // A FIN ends the whole stream, so the write side stays open until Close.
  void ShutdownWrite() override {}

  void Close() override {
    if (closed_) return;
    closed_ = true;
    st_->closed = true;
    st_->Wake();
    st_->room.cancel();
    s_->Release(id_, !st_->eof && !st_->err);
  }

 private:
  std::shared_ptr<Session> s_;
  std::shared_ptr<StreamState> st_;
  std::uint32_t id_;
  bool closed_ = false;
};

Awaitable<failure::Result<StreamPtr>> Session::Open(const Destination& dest) {
  std::uint32_t id = next_id_++;
  auto st = std::make_shared<StreamState>(ex_);
  streams_[id] = st;
  Bytes frames;
  if (id == 1) {
    std::string settings = "v=2\nclient=ostrel/" + std::string(version::kVersion.substr(1)) + "\npadding-md5=" + scheme_->md5();
    AppendFrame(frames, Cmd::kSettings, 0, cipher::View(settings));
  }
  AppendFrame(frames, Cmd::kSyn, id);
  Bytes addr;
  if (auto s = wire::AppendSocksAddr(addr, dest); !s) co_return std::unexpected(s.error());
  AppendFrame(frames, Cmd::kPsh, id, addr);
  if (id > 1 && v2_) {
    // A reused session that does not answer within the time is dead.
    std::weak_ptr<Session> weak = shared_from_this();
    synack_timer_.expires_after(kSynAckTimeout);
    synack_timer_.async_wait([weak](ErrorCode ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->Close();
    });
  }
  auto self = shared_from_this();
  auto stream = std::make_unique<MuxStream>(self, st, id);
  if (ErrorCode ec = co_await Write(std::move(frames))) {
    co_return std::unexpected(wire::ToFailure("anytls stream", ec));
  }
  co_return StreamPtr(std::move(stream));
}

// --- options and the outbound ---

struct Fields {
  std::string password;
  adapter::DurationText idle_session_check_interval;
  adapter::DurationText idle_session_timeout;
  std::int64_t min_idle_session = 0;
  static constexpr auto kFields = std::tuple{
      tree::Omitempty("password", &Fields::password),
      tree::Omitempty("idle_session_check_interval", &Fields::idle_session_check_interval),
      tree::Omitempty("idle_session_timeout", &Fields::idle_session_timeout),
      tree::Omitempty("min_idle_session", &Fields::min_idle_session)};
};

struct Options {
  transport::ServerOptions server;
  std::string password;
  std::chrono::nanoseconds timeout{std::chrono::seconds(30)};
  std::chrono::nanoseconds check_interval{std::chrono::seconds(30)};
  std::size_t min_idle = 0;
};

failure::Result<Options> Decode(const tree::Tree& o, std::string_view path) {
  Options out;
  OSTREL_TRY_ASSIGN(auto f, transport::DecodeServerOutbound<Fields>(o, path, out.server));
  if (f.password.empty()) return failure::Fail(KeyPath(path, "password") + ": anytls needs a password");
  out.password = std::move(f.password);
  if (!out.server.tls) return failure::Fail(KeyPath(path, "tls") + ": anytls runs over TLS (\"enabled\": true)");
  if (f.min_idle_session < 0) return failure::Fail(KeyPath(path, "min_idle_session") + ": must not be negative");
  out.min_idle = static_cast<std::size_t>(f.min_idle_session);
  // Five seconds or less means the usual 30 s.
  if (f.idle_session_timeout.value > std::chrono::seconds(5)) out.timeout = f.idle_session_timeout.value;
  if (f.idle_session_check_interval.value > std::chrono::seconds(5)) {
    out.check_interval = f.idle_session_check_interval.value;
  }
  return out;
}

class Outbound final : public transport::ServerOutbound {
 public:
  Outbound(std::string tag, Options o, std::unique_ptr<transport::ServerDialer> d, adapter::Logger log)
      : ServerOutbound("anytls", std::move(tag), adapter::Networks::TCPOnly(), std::move(d)),
        o_(std::move(o)),
        shared_(std::make_shared<Shared>()) {
    shared_->scheme = std::make_shared<const PaddingScheme>(*PaddingScheme::Parse(PaddingScheme::kDefault));
    shared_->timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(o_.timeout);
    shared_->check_interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(o_.check_interval);
    shared_->min_idle = o_.min_idle;
    shared_->log = std::move(log);
  }

  ~Outbound() override { (void)Close(); }

  failure::Status Close() override {
    for (auto& s : shared_->pool.Expire(std::chrono::steady_clock::time_point::max(), {}, 0)) {
      asio::post(s->executor(), [s] { s->Close(); });
    }
    return {};
  }

  Awaitable<failure::Result<StreamPtr>> DialStream(ConnContext& ctx, const Destination& dest) override {
    Executor ex = ctx.executor;
    for (;;) {
      auto s = shared_->pool.Take([&](const Session& s) { return s.executor() == ex && !s.closed(); });
      if (!s) break;
      auto r = co_await s->Open(dest);
      if (r) co_return r;
    }
    auto conn = co_await dialer_->DialStream(ctx);
    if (!conn) co_return std::unexpected(conn.error());
    auto session = std::make_shared<Session>(std::move(*conn), shared_, o_.password);
    session->Start();
    auto r = co_await session->Open(dest);
    if (!r) {
      session->Close();
      co_return std::unexpected(r.error());
    }
    co_return r;
  }

 private:
  Options o_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace

void RegisterOutbound(adapter::Registries& registries) {
  transport::RegisterServerOutbound<Options, Outbound>(registries, "anytls", Decode);
}

}  // namespace ostrel::proxycore::anytls
