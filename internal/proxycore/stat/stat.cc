#include "internal/proxycore/stat/stat.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_set>
#include <utility>

namespace ostrel::proxycore::stat {
namespace {

// xoshiro256** over 256 bits from getrandom(2), taken once per thread:
// libuuid's random ids cost six system calls each, and every connection
// takes one.
class IdSource {
 public:
  IdSource() {
    std::size_t got = 0;
    auto* p = reinterpret_cast<unsigned char*>(s_);
    while (got < sizeof s_) {
      const ssize_t n = ::getrandom(p + got, sizeof s_ - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < sizeof s_) {
      // No kernel randomness: the clock and the thread keep ids apart.
      std::uint64_t x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                        std::hash<std::thread::id>{}(std::this_thread::get_id());
      for (auto& w : s_) w ^= SplitMix(x);
    }
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;
  }
  std::uint64_t Next() {
    const std::uint64_t out = Rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return out;
  }

 private:
  static std::uint64_t Rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  static std::uint64_t SplitMix(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::uint64_t s_[4] = {};
};

}  // namespace

UUID UUID::New() {
  thread_local IdSource source;
  UUID u;
  const std::uint64_t hi = source.Next(), lo = source.Next();
  std::memcpy(u.bytes.data(), &hi, sizeof hi);
  std::memcpy(u.bytes.data() + sizeof hi, &lo, sizeof lo);
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);  // version 4
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return u;
}

std::string UUID::String() const {
  // By hand: uuid_unparse goes through sprintf, and connection lists
  // format thousands of these at a time.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    text[at++] = kHex[bytes[i] >> 4];
    text[at++] = kHex[bytes[i] & 0x0f];
  }
  return text;
}

std::optional<UUID> UUID::Parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string s(text);
  UUID u;
  if (uuid_parse(s.c_str(), u.bytes.data()) != 0) return std::nullopt;
  return u;
}

std::size_t UUIDHash::operator()(const UUID& u) const noexcept {
  std::size_t h = 0;
  std::memcpy(&h, u.bytes.data(), std::min(sizeof h, u.bytes.size()));
  return h;
}

struct Tracker::Record {
  // Fixed fields; the chain, the error and what was sniffed after the dial
  // change under the tracker's mutex.
  Connection info;
  std::atomic<std::int64_t> upload{0};
  std::atomic<std::int64_t> download{0};
  Executor executor;
  // The tracker's wrapper while it lives; touched only on `executor`.
  adapter::Stream* stream = nullptr;
  adapter::PacketConn* packet = nullptr;
  std::list<std::shared_ptr<Record>>::iterator live_it;
  bool finished = false;  // under the tracker's mutex
};

namespace {

Connection Snapshot(const Tracker::Record& r) {
  Connection c = r.info;
  c.upload = r.upload.load(std::memory_order_relaxed);
  c.download = r.download.load(std::memory_order_relaxed);
  return c;
}

}  // namespace

// The wrapper of a tracked stream or packet connection: counts, notes the
// chain when the handshake report passes, and leaves the live list when it
// is destroyed. `slot` is the record's pointer to it.
template <class Wrapper, class Conn>
class Tracked final : public Wrapper {
 public:
  Tracked(std::shared_ptr<Tracker> tracker, std::shared_ptr<Tracker::Record> rec, const adapter::ConnContext* ctx,
          std::unique_ptr<Conn> inner, Conn* Tracker::Record::*slot)
      : Wrapper(std::move(inner)), tracker_(std::move(tracker)), rec_(std::move(rec)), ctx_(ctx), slot_(slot) {
    (*rec_).*slot_ = this;
  }
  ~Tracked() override {
    (*rec_).*slot_ = nullptr;
    tracker_->Finish(rec_);
  }

  void CountRead(std::size_t n) override { rec_->upload.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed); }
  void CountWrite(std::size_t n) override { rec_->download.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed); }

  Awaitable<ErrorCode> HandshakeSuccess(Conn* remote) override {
    NoteChain(nullptr);
    co_return co_await this->inner_->HandshakeSuccess(remote);
  }
  Awaitable<void> HandshakeFailure(const failure::Error& error) override {
    NoteChain(&error);
    co_await this->inner_->HandshakeFailure(error);
  }

  const UUID& id() const { return rec_->info.id; }

 private:
  void NoteChain(const failure::Error* error) {
    if (ctx_ == nullptr) return;
    const adapter::ConnContext* ctx = std::exchange(ctx_, nullptr);
    // Only this worker writes the record's chain, so it may read it unlocked;
    // a dial that went straight out has nothing to add. A protocol sniffed
    // after the dial is known by the report.
    const adapter::Metadata* md = ctx->metadata;
    const bool sniffed = md != nullptr && (md->protocol != rec_->info.metadata.protocol ||
                                           md->sniffed_domain != rec_->info.metadata.sniffed_domain);
    if (error == nullptr && !sniffed && ctx->chain == rec_->info.chain) return;
    std::lock_guard lock(tracker_->mu_);
    rec_->info.chain = ctx->chain;
    if (error != nullptr) rec_->info.error = error->message;
    if (sniffed) {
      rec_->info.metadata.protocol = md->protocol;
      rec_->info.metadata.sniffed_domain = md->sniffed_domain;
    }
  }

  std::shared_ptr<Tracker> tracker_;
  std::shared_ptr<Tracker::Record> rec_;
  const adapter::ConnContext* ctx_;
  Conn* Tracker::Record::*slot_;
};

using TrackedStream = Tracked<adapter::WrapperStream, adapter::Stream>;
using TrackedPacketConn = Tracked<adapter::WrapperPacketConn, adapter::PacketConn>;

Tracker::~Tracker() = default;

std::shared_ptr<Tracker::Record> Tracker::Open(const adapter::RouteInfo& info, std::string_view network) {
  auto rec = std::make_shared<Record>();
  Connection& c = rec->info;
  c.id = UUID::New();
  c.metadata = info.metadata;
  (void)network;
  c.destination = info.destination;
  if (info.original_destination != nullptr) c.original = *info.original_destination;
  c.rule_index = info.rule_index;
  c.rule = info.rule_text;
  c.outbound = info.outbound.Tag();
  c.chain = info.ctx.chain;
  c.start = std::chrono::system_clock::now();
  rec->executor = info.ctx.executor;
  // Every worker opens and closes through one lock: the list node is made
  // before it, and only linked in under it.
  std::list<std::shared_ptr<Record>> node;
  node.push_back(rec);
  rec->live_it = node.begin();
  std::lock_guard lock(mu_);
  live_.splice(live_.end(), node);
  return rec;
}

void Tracker::Finish(const std::shared_ptr<Record>& rec) {
  const auto end = std::chrono::system_clock::now();
  // Freed after the lock is let go: the list node and the record that
  // leaves the closed ring.
  std::list<std::shared_ptr<Record>> node;
  std::shared_ptr<Record> dropped;
  std::lock_guard lock(mu_);
  if (rec->finished) return;
  rec->finished = true;
  rec->info.end = end;
  node.splice(node.end(), live_, rec->live_it);
  closed_upload_ += rec->upload.load(std::memory_order_relaxed);
  closed_download_ += rec->download.load(std::memory_order_relaxed);
  if (closed_.size() < kClosedLimit) {
    closed_.push_back(rec);
  } else {
    dropped = std::exchange(closed_[closed_head_], rec);
    closed_head_ = (closed_head_ + 1) % kClosedLimit;
  }
}

template <class Fn>
void Tracker::ForClosed(Fn&& fn) const {
  for (std::size_t i = 0; i < closed_.size(); ++i) fn(*closed_[(closed_head_ + i) % closed_.size()]);
}

adapter::StreamPtr Tracker::RoutedConnection(const adapter::RouteInfo& info, adapter::StreamPtr conn) {
  auto rec = Open(info, "tcp");
  return std::make_unique<TrackedStream>(shared_from_this(), std::move(rec), &info.ctx, std::move(conn),
                                         &Record::stream);
}

adapter::PacketConnPtr Tracker::RoutedPacketConnection(const adapter::RouteInfo& info,
                                                       adapter::PacketConnPtr conn) {
  auto rec = Open(info, "udp");
  return std::make_unique<TrackedPacketConn>(shared_from_this(), std::move(rec), &info.ctx, std::move(conn),
                                             &Record::packet);
}

Tracker::Totals Tracker::GetTotals() const {
  std::lock_guard lock(mu_);
  Totals t{closed_upload_, closed_download_};
  for (const auto& r : live_) {
    t.upload += r->upload.load(std::memory_order_relaxed);
    t.download += r->download.load(std::memory_order_relaxed);
  }
  return t;
}

std::size_t Tracker::LiveCount() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

std::vector<Connection> Tracker::Live() const {
  std::lock_guard lock(mu_);
  std::vector<Connection> out;
  out.reserve(live_.size());
  for (const auto& r : live_) out.push_back(Snapshot(*r));
  return out;
}

void Tracker::VisitLive(
    const std::function<void(const Connection& c, std::int64_t upload, std::int64_t download)>& fn) const {
  std::lock_guard lock(mu_);
  for (const auto& r : live_) {
    fn(r->info, r->upload.load(std::memory_order_relaxed), r->download.load(std::memory_order_relaxed));
  }
}

std::vector<Connection> Tracker::Closed() const {
  std::lock_guard lock(mu_);
  std::vector<Connection> out;
  out.reserve(closed_.size());
  ForClosed([&](const Record& r) { out.push_back(Snapshot(r)); });
  return out;
}

void Tracker::VisitClosedNewestFirst(const std::function<bool(const Connection& c)>& fn) const {
  std::lock_guard lock(mu_);
  const std::size_t n = closed_.size();
  for (std::size_t i = n; i > 0; --i) {
    if (!fn(Snapshot(*closed_[(closed_head_ + i - 1) % n]))) return;
  }
}

namespace {

// On the record's executor. A close asked for by id or for all aborts:
// the bytes still queued for a slow client are dropped, not drained.
void CloseNow(const Tracker::Record& rec) {
  if (rec.stream != nullptr) rec.stream->Abort();
  if (rec.packet != nullptr) rec.packet->Close();
}

void PostClose(const std::shared_ptr<Tracker::Record>& rec) {
  asio::post(rec->executor, [rec] { CloseNow(*rec); });
}

// Posts one close per worker rather than one per connection: waking a
// worker for each of thousands of connections is most of a bulk close.
void PostClose(std::vector<std::shared_ptr<Tracker::Record>> recs) {
  // Past this many workers the rest are posted one by one, so the search
  // stays short whatever the executors are.
  constexpr std::size_t kMostWorkers = 64;
  std::vector<std::pair<Executor, std::vector<std::shared_ptr<Tracker::Record>>>> by_worker;
  for (auto& rec : recs) {
    auto it = std::find_if(by_worker.begin(), by_worker.end(),
                           [&](const auto& w) { return w.first == rec->executor; });
    if (it != by_worker.end()) {
      it->second.push_back(std::move(rec));
    } else if (by_worker.size() < kMostWorkers) {
      auto& w = by_worker.emplace_back(rec->executor, std::vector<std::shared_ptr<Tracker::Record>>{});
      w.second.push_back(std::move(rec));
    } else {
      PostClose(rec);
    }
  }
  for (auto& [executor, list] : by_worker) {
    asio::post(executor, [list = std::move(list)] {
      for (const auto& rec : list) CloseNow(*rec);
    });
  }
}

}  // namespace

// Closing by id is rare (a user's request); the live list is searched
// rather than every connection paying for an index it would keep.
bool Tracker::Close(const UUID& id) {
  std::shared_ptr<Record> found;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(live_.begin(), live_.end(), [&](const auto& r) { return r->info.id == id; });
    if (it != live_.end()) found = *it;
  }
  if (!found) return false;
  PostClose(found);
  return true;
}

std::size_t Tracker::Close(std::span<const UUID> ids) {
  // A repeated id counts and closes once.
  const std::unordered_set<UUID, UUIDHash> wanted(ids.begin(), ids.end());
  std::vector<std::shared_ptr<Record>> found;
  found.reserve(std::min(wanted.size(), std::size_t{1024}));
  {
    std::lock_guard lock(mu_);
    for (const auto& r : live_) {
      if (wanted.contains(r->info.id)) found.push_back(r);
    }
  }
  const std::size_t n = found.size();
  PostClose(std::move(found));
  return n;
}

void Tracker::CloseAll() {
  std::vector<std::shared_ptr<Record>> all;
  {
    std::lock_guard lock(mu_);
    all.assign(live_.begin(), live_.end());
  }
  PostClose(std::move(all));
}

std::optional<UUID> TrackedID(adapter::Stream& s) {
  for (adapter::Stream* cur = &s; cur != nullptr; cur = cur->Inner()) {
    if (auto* t = dynamic_cast<TrackedStream*>(cur)) return t->id();
  }
  return std::nullopt;
}

std::optional<UUID> TrackedID(adapter::PacketConn& c) {
  for (adapter::PacketConn* cur = &c; cur != nullptr; cur = cur->Inner()) {
    if (auto* t = dynamic_cast<TrackedPacketConn*>(cur)) return t->id();
  }
  return std::nullopt;
}

}  // namespace ostrel::proxycore::stat
