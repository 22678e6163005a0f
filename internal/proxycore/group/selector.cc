// "selector": every connection goes through the selected member; the
// selection changes at run time (SelectOutbound). With
// "interrupt_exist_connections", a change ends the connections that went
// through other members.
//
// Keys: "outbounds" (member tags), "default" (the first selection; else
// the first member), "interrupt_exist_connections".
//
// With a cache file, the selection is stored on every change and restored
// at start, before "default". The store runs on the blocking executor, off
// the switch; Close stores what is still pending.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/cache/cache_file.h"
#include "internal/proxycore/group/base.h"
#include "internal/proxycore/group/register.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::group {

using adapter::Network;

namespace {

struct SelectorOptions {
  std::optional<std::vector<std::string>> outbounds;
  std::string default_tag;
  bool interrupt = false;
  static constexpr auto kFields =
      std::tuple{tree::Omitempty("outbounds", &SelectorOptions::outbounds),
                 tree::Omitempty("default", &SelectorOptions::default_tag),
                 tree::Omitempty("interrupt_exist_connections", &SelectorOptions::interrupt)};
};

failure::Result<SelectorOptions> DecodeSelector(const tree::Tree& o, std::string_view path) {
  auto out = adapter::DecodeStrict<SelectorOptions>(o, path);
  if (!out) return out;
  OSTREL_RETURN_IF_ERROR(CheckMembers(out->outbounds, path));
  const auto& members = *out->outbounds;
  if (!out->default_tag.empty() && std::find(members.begin(), members.end(), out->default_tag) == members.end()) {
    return failure::Fail(strfmt::Sprintf("%s: %q is not a member", adapter::KeyPath(path, "default"), out->default_tag));
  }
  return out;
}

// The latest choice not yet in the cache file. Stores run one at a time,
// each taking the latest choice, so the file never goes back to an older
// one; after Close nothing touches the file.
class ChoiceStore {
 public:
  ChoiceStore(cache::CacheFile& file, adapter::Logger log, std::string group)
      : file_(file), log_(std::move(log)), group_(std::move(group)) {}

  // Whether a store must be scheduled for this choice (none is pending).
  bool Put(std::string member) {
    std::lock_guard lock(mu_);
    const bool idle = !pending_;
    pending_ = std::move(member);
    return idle;
  }

  void Store() {
    std::lock_guard store(store_mu_);
    if (closed_) return;
    StoreLocked();
  }

  // Stores what is pending and stops.
  void Close() {
    std::lock_guard store(store_mu_);
    if (closed_) return;
    StoreLocked();
    closed_ = true;
  }

 private:
  void StoreLocked() {
    std::optional<std::string> member;
    {
      std::lock_guard lock(mu_);
      member.swap(pending_);
    }
    if (!member || !file_.IsOpen()) return;
    // The choice holds for this run even when it cannot be stored.
    if (auto s = file_.StoreSelected(group_, *member); !s) log_.Warn("store selection: {}", s.error().message);
  }

  cache::CacheFile& file_;
  adapter::Logger log_;
  const std::string group_;
  std::mutex store_mu_;  // held through a store; before mu_
  bool closed_ = false;
  std::mutex mu_;
  std::optional<std::string> pending_;
};

class Selector final : public GroupBase, public adapter::SelectorGroup {
 public:
  Selector(adapter::Context& ctx, adapter::Logger log, std::string tag, const SelectorOptions& o)
      : GroupBase("selector", ctx, std::move(log), std::move(tag), *o.outbounds, o.interrupt) {
    int d = o.default_tag.empty() ? 0 : IndexOf(o.default_tag);
    selected_.store(d < 0 ? 0 : d);
  }

  adapter::Networks GetNetworks() const override { return MemberNetworks(selected_.load()); }

  failure::Status Start(adapter::StartStage stage, adapter::StartScope& scope) override {
    OSTREL_RETURN_IF_ERROR(GroupBase::Start(stage, scope));
    if (stage != adapter::StartStage::kStart) return {};
    if (cache::CacheFile* cf = ctx_.cache_file(); cf != nullptr && cf->IsOpen()) {
      // A stored member that left the group is ignored.
      if (auto stored = cf->LoadSelected(tag_)) {
        if (int i = IndexOf(*stored); i >= 0) selected_.store(i);
      }
      store_ = std::make_shared<ChoiceStore>(*cf, log_, tag_);
    }
    return {};
  }

  // The instance closes its cache file after every outbound.
  failure::Status Close() override {
    if (store_) store_->Close();
    return GroupBase::Close();
  }

  Awaitable<failure::Result<adapter::StreamPtr>> DialStream(adapter::ConnContext& ctx,
                                                            const adapter::Destination& dest) override {
    return DialVia(selected_.load(), ctx, dest);
  }
  Awaitable<failure::Result<adapter::PacketConnPtr>> ListenPacket(adapter::ConnContext& ctx,
                                                                  const adapter::Destination& dest) override {
    return ListenVia(selected_.load(), ctx, dest);
  }

  // --- Group ---
  std::vector<std::string> All() const override { return member_tags(); }
  std::string Now(std::optional<Network>) const override { return TagOf(selected_.load()); }
  Awaitable<failure::Result<std::map<std::string, std::uint16_t>>> URLTest() override {
    auto tester = Tester();
    if (!tester) co_return std::unexpected(tester.error());
    co_return co_await TestMembers(*tester);
  }

  // --- SelectorGroup ---
  bool SelectOutbound(std::string_view tag) override {
    int i = IndexOf(tag);
    if (i < 0) return false;
    int old = selected_.exchange(i);
    if (old != i) {
      log_.Info("selected {}", tag);
      if (store_ && store_->Put(std::string(tag))) {
        asio::post(ctx_.BlockingExecutor(), [store = store_] { store->Store(); });
      }
      InterruptExcept(i, std::nullopt);
    }
    return true;
  }

 private:
  // Made on first use: an https tester reads the trusted roots.
  failure::Result<std::shared_ptr<URLTester>> Tester() {
    std::lock_guard lock(mu_);
    if (!tester_) {
      OSTREL_TRY_ASSIGN(auto t, URLTester::New(kDefaultTestURL));
      tester_ = std::move(t);
    }
    return tester_;
  }

  std::atomic<int> selected_{0};
  std::shared_ptr<ChoiceStore> store_;  // set at Start(kStart) with an open cache file
  std::mutex mu_;
  std::shared_ptr<URLTester> tester_;
};

}  // namespace

void RegisterSelector(adapter::Registries& registries) {
  registries.outbound.Register<SelectorOptions>(
      "selector", DecodeSelector,
      [](adapter::Context& ctx, adapter::Router&, adapter::Logger log, const std::string& tag,
         const SelectorOptions& o) -> failure::Result<adapter::OutboundPtr> {
        return std::make_unique<Selector>(ctx, std::move(log), tag, o);
      });
}

}  // namespace ostrel::proxycore::group
