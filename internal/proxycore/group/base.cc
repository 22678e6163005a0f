#include "internal/proxycore/group/base.h"

#include "internal/proxycore/group/healthcheck.h"

#include <mutex>
#include <unordered_map>

#include "internal/duration/duration.h"
#include "internal/failure/try.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::group {

using adapter::Network;
using adapter::KeyPath;

// --- ConnectionSet ---

namespace {

// What a posted close reaches; touched only on the connection's executor.
struct Handle {
  adapter::Stream* stream = nullptr;
  adapter::PacketConn* packet = nullptr;
};

}  // namespace

struct ConnectionSet::State {
  struct Entry {
    Executor executor;
    std::string member;
    Network network;
    std::shared_ptr<Handle> handle;
  };
  std::mutex mu;
  std::uint64_t next = 0;
  std::unordered_map<std::uint64_t, Entry> live;

  std::uint64_t Add(Entry e) {
    std::lock_guard lock(mu);
    std::uint64_t id = ++next;
    live.emplace(id, std::move(e));
    return id;
  }
  void Remove(std::uint64_t id) {
    std::lock_guard lock(mu);
    live.erase(id);
  }
};

namespace {

// A connection handed out, in the set while it lives; `slot` is where its
// handle points at it.
template <class Wrapper, class Conn>
class Tracked final : public Wrapper {
 public:
  Tracked(std::unique_ptr<Conn> inner, std::shared_ptr<ConnectionSet::State> state, std::string member,
          Network network, Conn* Handle::*slot)
      : Wrapper(std::move(inner)), state_(std::move(state)), handle_(std::make_shared<Handle>()), slot_(slot) {
    (*handle_).*slot_ = this;
    id_ = state_->Add({this->GetExecutor(), std::move(member), network, handle_});
  }
  ~Tracked() override {
    (*handle_).*slot_ = nullptr;
    state_->Remove(id_);
  }

 private:
  std::shared_ptr<ConnectionSet::State> state_;
  std::shared_ptr<Handle> handle_;
  Conn* Handle::*slot_;
  std::uint64_t id_ = 0;
};

}  // namespace

ConnectionSet::ConnectionSet() : state_(std::make_shared<State>()) {}
ConnectionSet::~ConnectionSet() = default;

adapter::StreamPtr ConnectionSet::Track(std::string member, adapter::StreamPtr s) {
  return std::make_unique<Tracked<adapter::WrapperStream, adapter::Stream>>(std::move(s), state_, std::move(member),
                                                                         Network::kTCP, &Handle::stream);
}

adapter::PacketConnPtr ConnectionSet::Track(std::string member, adapter::PacketConnPtr c) {
  return std::make_unique<Tracked<adapter::WrapperPacketConn, adapter::PacketConn>>(
      std::move(c), state_, std::move(member), Network::kUDP, &Handle::packet);
}

std::size_t ConnectionSet::CloseExcept(std::string_view keep, std::optional<Network> network) {
  std::vector<State::Entry> doomed;
  {
    std::lock_guard lock(state_->mu);
    for (const auto& [id, e] : state_->live) {
      if (e.member == keep) continue;
      if (network && e.network != *network) continue;
      doomed.push_back(e);
    }
  }
  for (auto& e : doomed) {
    asio::post(e.executor, [h = e.handle] {
      if (h->stream != nullptr) h->stream->Close();
      if (h->packet != nullptr) h->packet->Close();
    });
  }
  return doomed.size();
}

// --- GroupBase ---

GroupBase::GroupBase(std::string type, adapter::Context& ctx, adapter::Logger log, std::string tag,
                     std::vector<std::string> members, bool interrupt)
    : OutboundBase(std::move(type), std::move(tag), adapter::Networks::Both(), std::move(members)),
      ctx_(ctx),
      log_(std::move(log)),
      interrupt_(interrupt) {}

failure::Status GroupBase::Start(adapter::StartStage stage, adapter::StartScope&) {
  if (stage != adapter::StartStage::kStart) return {};
  members_.clear();
  for (const auto& tag : deps_) {
    adapter::Outbound* o = ctx_.outbounds().Find(tag);
    if (o == nullptr) return failure::Fail(strfmt::Sprintf("outbound %q not found", tag));
    members_.push_back(o);
  }
  return {};
}

adapter::Networks GroupBase::MemberNetworks(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= members_.size()) return adapter::Networks::Both();
  return members_[static_cast<std::size_t>(index)]->GetNetworks();
}

std::string GroupBase::TagOf(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= deps_.size()) return {};
  return deps_[static_cast<std::size_t>(index)];
}

int GroupBase::IndexOf(std::string_view tag) const {
  for (std::size_t i = 0; i < deps_.size(); ++i) {
    if (deps_[i] == tag) return static_cast<int>(i);
  }
  return -1;
}

Awaitable<failure::Result<adapter::StreamPtr>> GroupBase::DialVia(int index, adapter::ConnContext& ctx,
                                                                  const adapter::Destination& dest) {
  if (index < 0 || static_cast<std::size_t>(index) >= members_.size()) {
    co_return std::unexpected(failure::Error{{}, strfmt::Sprintf("group %q has no member to use", tag_), {}});
  }
  adapter::Outbound& m = *members_[static_cast<std::size_t>(index)];
  auto r = co_await adapter::DialMember(ctx, m, dest);
  if (!r || !interrupt_) co_return r;
  co_return conns_.Track(m.Tag(), std::move(*r));
}

Awaitable<failure::Result<adapter::PacketConnPtr>> GroupBase::ListenVia(int index, adapter::ConnContext& ctx,
                                                                        const adapter::Destination& dest) {
  if (index < 0 || static_cast<std::size_t>(index) >= members_.size()) {
    co_return std::unexpected(failure::Error{{}, strfmt::Sprintf("group %q has no member to use", tag_), {}});
  }
  adapter::Outbound& m = *members_[static_cast<std::size_t>(index)];
  auto r = co_await adapter::ListenMember(ctx, m, dest);
  if (!r || !interrupt_) co_return r;
  co_return conns_.Track(m.Tag(), std::move(*r));
}

void GroupBase::InterruptExcept(int keep, std::optional<Network> network) {
  if (!interrupt_) return;
  std::size_t n = conns_.CloseExcept(TagOf(keep), network);
  if (n > 0) log_.Info("ending {} connection(s) through other members than {}", n, TagOf(keep));
}

Awaitable<std::map<std::string, std::uint16_t>> GroupBase::TestMembers(std::shared_ptr<URLTester> tester) {
  co_return co_await group::TestMembers(ctx_, log_, members_, std::move(tester));
}

int PickFastest(std::span<const std::optional<std::uint16_t>> delays, int current, std::uint16_t tolerance) {
  int best = -1;
  for (std::size_t i = 0; i < delays.size(); ++i) {
    if (!delays[i]) continue;
    if (best < 0 || *delays[i] < *delays[static_cast<std::size_t>(best)]) best = static_cast<int>(i);
  }
  if (best < 0) return -1;
  if (current >= 0 && static_cast<std::size_t>(current) < delays.size() && delays[static_cast<std::size_t>(current)] &&
      *delays[static_cast<std::size_t>(current)] <= *delays[static_cast<std::size_t>(best)] + tolerance) {
    return current;
  }
  return best;
}

namespace {

template <class T>
failure::Status ReadKey(const tree::Tree& o, std::string_view path, std::string_view key, T& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  return tree::DecodeInto(*it, out, {}, KeyPath(path, key));
}

}  // namespace

failure::Status ReadString(const tree::Tree& o, std::string_view path, std::string_view key, std::string& out) {
  return ReadKey(o, path, key, out);
}

failure::Status ReadBool(const tree::Tree& o, std::string_view path, std::string_view key, bool& out) {
  return ReadKey(o, path, key, out);
}

failure::Status ReadDuration(const tree::Tree& o, std::string_view path, std::string_view key,
                             std::chrono::nanoseconds& out) {
  adapter::DurationText d;
  OSTREL_RETURN_IF_ERROR(ReadKey(o, path, key, d));
  if (d.value.count() < 0) return failure::Fail(KeyPath(path, key) + ": negative duration");
  if (d.value.count() > 0) out = d.value;
  return {};
}

failure::Status CheckMembers(const std::optional<std::vector<std::string>>& members, std::string_view path) {
  const std::string p = KeyPath(path, "outbounds");
  if (!members) return failure::Fail(p + ": missing member list");
  if (members->empty()) return failure::Fail(p + ": empty member list");
  for (std::size_t i = 0; i < members->size(); ++i) {
    if ((*members)[i].empty()) return failure::Fail(KeyPath(p, i) + ": expected an outbound tag");
  }
  return {};
}

}  // namespace ostrel::proxycore::group
