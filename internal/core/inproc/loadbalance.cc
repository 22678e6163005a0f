/*
 * Decodes the options of a load-balancing outbound, builds it and sends each connection through
 * one of its members. A dial asks PickWith for a member index, records it as the last one used for
 * TCP or UDP and hands the connection to that member. PickWith chooses from the list ListFor
 * builds out of the shared URL-test history, either by a running counter or by Rendezvous over
 * HashKey. A failed dial deletes the member's history entry, which steers later picks to members
 * that still have one. Indexes mean the same member in tags_, members_ and member_is_group_; the
 * last two are filled at the kStart stage, and before it a pick finds no member.
 */
#include "internal/core/inproc/loadbalance.h"

#include <libpsl.h>

#include <utility>

#include "internal/core/inproc/boxcontext.h"
#include "internal/failure/try.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/group/base.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::core::inproc {

namespace adapter = proxycore::adapter;
namespace group = proxycore::group;
using proxycore::Awaitable;

namespace {

// Up to this many candidates PickWith gathers the tags in a stack array; a longer list goes to the
// heap. The choice made is the same.
constexpr std::size_t kMaxMembersOnStack = 64;

// The public-suffix list: the system's copy, else the library's own.
const psl_ctx_t* SuffixList() {
  // Initialised once on first use, also when several threads arrive together, and kept for the
  // life of the process.
  static const psl_ctx_t* psl = [] {
    const psl_ctx_t* p = psl_latest(nullptr);
    return p != nullptr ? p : psl_builtin();
  }();
  return psl;
}

// Letters, digits, "-" and "_" in labels of 1 to 63 bytes, 253 bytes at
// most, a final "." allowed.
bool DomainSyntax(std::string_view name) {
  // The final dot is taken off before the length is measured, so it does not count towards the 253
  // bytes. A lone "." becomes empty and fails.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      // An empty label fails, as in "a..b" or ".a".
      if (label == 0) return false;
      label = 0;
      continue;
    }
    // Bytes from 0x80 up pass too, so names written in UTF-8 are accepted.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              static_cast<unsigned char>(c) >= 0x80;
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

// One FNV-1a step per byte, continuing from h, so a hash can be carried on over several strings.
// The loop variable is unsigned because a negative char would flip the high bits of h as well.
std::uint64_t Mix(std::uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// FNV-1a mixes the last bytes weakly, so tags that differ just at the end would get related
// scores. These shifts and multiplications spread each difference over the whole word.
std::uint64_t Finish(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

// Unknown keys are refused before any value is read. The strategy is taken as text here; New
// checks its value.
failure::Result<LoadBalanceOptions> DecodeLoadBalanceOptions(const tree::Tree& o, std::string_view path) {
  static constexpr std::string_view kKeys[] = {"outbounds", "strategy", "url", "interval"};
  OSTREL_RETURN_IF_ERROR(adapter::CheckKeys(o, path, {kKeys}));
  LoadBalanceOptions out;
  OSTREL_RETURN_IF_ERROR(ReadMemberTags(o, path, out.outbounds));
  OSTREL_RETURN_IF_ERROR(group::ReadString(o, path, "strategy", out.strategy));
  OSTREL_RETURN_IF_ERROR(group::ReadString(o, path, "url", out.url));
  OSTREL_RETURN_IF_ERROR(group::ReadDuration(o, path, "interval", out.interval));
  return out;
}

std::string HashKey(const adapter::Destination& dest) {
  if (dest.IsDomain() && DomainSyntax(dest.domain)) {
    // Case and a final dot must not split a site: "API.Example.com." becomes "api.example.com" and
    // then "example.com".
    std::string name = text::AsciiLower(dest.domain);
    if (!name.empty() && name.back() == '.') name.pop_back();
    // The result points into name, so it has to be copied into the returned string before name
    // goes away. It is null for a name that is itself a public suffix, such as "co.uk", which then
    // stands for itself.
    if (const char* reg = psl_registrable_domain(SuffixList(), name.c_str()); reg != nullptr) return reg;
    return name;
  }
  // A name that fails the syntax check is used exactly as spelled, without lowering its case.
  if (dest.IsDomain()) return dest.domain;
  if (!dest.ip.IsValid()) return {};
  return Unmapped(dest.ip).String();
}

int Rendezvous(std::string_view key, std::span<const std::string_view> tags) {
  // Xor with zero changes nothing, so a zero byte comes down to one multiplication. It separates
  // key from tag: without it, key "ab" with tag "c" would hash like key "a" with tag "bc". The
  // value does not depend on the tag and is computed once.
  const std::uint64_t start = Mix(0xcbf29ce484222325ULL, key) * 0x100000001b3ULL;  // then a zero byte
  int best = -1;
  std::uint64_t best_score = 0;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    std::uint64_t score = Finish(Mix(start, tags[i]));
    // The test for best < 0 lets the first tag in even with score 0, and the strict comparison
    // keeps the earlier tag on a tie. Each score depends on the key and one tag alone, so removing
    // a tag moves just the keys it had won.
    if (best < 0 || score > best_score) {
      best = static_cast<int>(i);
      best_score = score;
    }
  }
  return best;
}

LoadBalance::LoadBalance(adapter::Context& ctx, adapter::Logger log, std::string tag, const LoadBalanceOptions& o)
    : OutboundBase("ostrel-load-balance", std::move(tag), adapter::Networks::Both(), o.outbounds),
      ctx_(ctx),
      log_(std::move(log)),
      tags_(o.outbounds),
      hashing_(o.strategy == "consistent-hashing"),
      link_(o.url),
      interval_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(o.interval)) {
  // Ids start at 1, so none equals the 0 of an empty pick cache. A thread's cache can outlive a
  // group, and an address could be used again by a later one; an id is not.
  static std::atomic<std::uint64_t> next_id{0};
  id_ = ++next_id;
}

failure::Result<std::unique_ptr<LoadBalance>> LoadBalance::New(adapter::Context& ctx, adapter::Logger log,
                                                               const std::string& tag,
                                                               const LoadBalanceOptions& options) {
  OSTREL_RETURN_IF_ERROR(CheckMemberTags(options.outbounds));
  const std::string& s = options.strategy;
  if (!s.empty() && s != "round-robin" && s != "consistent-hashing") {
    return failure::Fail("strategy " + s + ": want round-robin or consistent-hashing");
  }
  return std::unique_ptr<LoadBalance>(new LoadBalance(ctx, std::move(log), tag, options));
}

// Tags are resolved at kStart. The health checker is created and prepared in that stage but begins
// its work at kStarted.
failure::Status LoadBalance::Start(adapter::StartStage stage, adapter::StartScope& scope) {
  if (stage == adapter::StartStage::kStart) {
    members_.clear();
    member_is_group_.clear();
    for (std::size_t i = 0; i < tags_.size(); ++i) {
      adapter::Outbound* m = ctx_.outbounds().Find(tags_[i]);
      if (m == nullptr) return failure::Fail(strfmt::Sprintf("outbound %d not found: %s", i, tags_[i]));
      members_.push_back(m);
      // Remembered because a member that is a group changes its choice on its own, which makes
      // PickWith rebuild the list for each pick.
      member_is_group_.push_back(adapter::AsGroup(*m) != nullptr);
      has_group_member_ = has_group_member_ || member_is_group_.back();
    }
    // The idle time is at least 30 minutes: an interval of 3 minutes gives 30, one of 45 minutes
    // gives 45.
    auto idle = std::max<std::chrono::steady_clock::duration>(interval_, std::chrono::minutes(30));
    health_ = std::make_unique<group::HealthChecker>(ctx_, log_, members_, link_, interval_, idle);
    if (auto s = health_->Prepare(); !s) return s;
  }
  if (stage == adapter::StartStage::kStarted && health_) {
    health_->Start();
    // The closer holds a plain pointer, so health_ must still exist when the scope runs it. Close
    // below calls the same method, so the checker may be closed twice.
    scope.AddCloser([h = health_.get()] { h->Close(); });
  }
  return {};
}

failure::Status LoadBalance::Close() {
  if (health_) health_->Close();
  return {};
}

void LoadBalance::ListFor(Network network, std::vector<int>& out) const {
  // Keys of the candidates: a member's own tag, or for a member that is a
  // group the real tag of what it uses now.
  const std::size_t n = members_.size();
  std::vector<int> candidates;
  std::vector<std::string_view> keys;
  std::vector<std::string> real;
  candidates.reserve(n);
  keys.reserve(n);
  // The reserve is needed for correctness, not just speed: keys holds views into these strings,
  // and a reallocation would move short strings and leave the views dangling.
  real.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!members_[i]->GetNetworks().Has(network)) continue;
    candidates.push_back(static_cast<int>(i));
    if (member_is_group_[i]) {
      real.push_back(adapter::RealTag(ctx_.outbounds(), *members_[i], network));
      keys.push_back(real.back());
    } else {
      keys.push_back(members_[i]->Tag());
    }
  }
  // A plain array, because std::vector<bool> packs its bits and cannot be viewed as a span of
  // bool.
  std::unique_ptr<bool[]> present(new bool[candidates.size() + 1]);
  ctx_.urltest_history().Present(keys, std::span<bool>(present.get(), candidates.size()));
  out.clear();
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    if (present[k]) out.push_back(candidates[k]);
  }
  // With members 0, 1 and 2 and an entry for 1 alone, the list is {1}. With no entries at all it
  // is {0, 1, 2}, so an untested group still carries traffic.
  if (out.empty()) out = std::move(candidates);
}

int LoadBalance::PickWith(Network network, const adapter::Destination& dest, bool advance) const {
  // The list changes only with the history (or, for members that are
  // groups, with their choice): each thread keeps the last one it built
  // for this group and history version.
  struct Cache {
    std::uint64_t group = 0;
    std::uint64_t version = 0;
    Network network = Network::kTCP;
    std::vector<int> list;
  };
  // One slot per thread, shared by all groups and both networks; a pick for another group or
  // network replaces its content.
  thread_local Cache cache;
  std::vector<int> fresh;
  const std::vector<int>* list = &cache.list;
  if (has_group_member_) {
    ListFor(network, fresh);
    list = &fresh;
  } else {
    // The version is read before the list is built. If the history changes in between, the list is
    // filed under the older version and the next pick rebuilds it; read afterwards, a stale list
    // would pass as current.
    std::uint64_t version = ctx_.urltest_history().Version();
    if (cache.group != id_ || cache.version != version || cache.network != network) {
      ListFor(network, cache.list);
      cache.group = id_;
      cache.version = version;
      cache.network = network;
    }
  }
  if (list->empty()) return -1;
  if (hashing_) {
    std::string key = HashKey(dest);
    std::string_view stack_tags[kMaxMembersOnStack];
    std::vector<std::string_view> heap_tags;
    std::string_view* tags = stack_tags;
    if (list->size() > kMaxMembersOnStack) {
      heap_tags.resize(list->size());
      tags = heap_tags.data();
    }
    for (std::size_t k = 0; k < list->size(); ++k) tags[k] = tags_[static_cast<std::size_t>((*list)[k])];
    // Rendezvous gives a position in the list, which is mapped back to a member index: with list
    // {1, 3}, position 1 means member 3.
    return (*list)[static_cast<std::size_t>(Rendezvous(key, std::span<const std::string_view>(tags, list->size())))];
  }
  // fetch_add gives the value before the increment, so the first pick has turn 0. TCP and UDP
  // share the counter. Relaxed order is enough because no other data is published through it.
  std::uint64_t turn = advance ? next_.fetch_add(1, std::memory_order_relaxed) : next_.load(std::memory_order_relaxed);
  return (*list)[turn % list->size()];
}

int LoadBalance::Pick(Network network, const adapter::Destination& dest) { return PickWith(network, dest, true); }

std::string LoadBalance::Now(std::optional<Network> network) const {
  Network net = network.value_or(Network::kTCP);
  int last = (net == Network::kUDP ? last_udp_ : last_tcp_).load();
  if (last < 0) last = PickWith(net, {}, false);
  return last < 0 ? std::string() : tags_[static_cast<std::size_t>(last)];
}

std::string LoadBalance::Selected(std::optional<Network> network) {
  Network net = network.value_or(Network::kTCP);
  int last = (net == Network::kUDP ? last_udp_ : last_tcp_).load();
  // The pick is not recorded as last used, so repeated calls before the first dial each take a
  // turn.
  if (last < 0) last = Pick(net, {});
  return last < 0 ? std::string() : tags_[static_cast<std::size_t>(last)];
}

void LoadBalance::Failed(int index, Network network, const failure::Error& error) {
  adapter::Outbound& m = *members_[static_cast<std::size_t>(index)];
  log_.Error("{}: {}", m.Tag(), error.message);
  // A closed or cancelled connection says nothing about the member's health, so its history entry
  // stays.
  if (OnlyClosedOrCanceled(error)) return;
  // The history is keyed by real tags, as in ListFor, so for a member that is a group the entry of
  // its current choice is dropped.
  std::string real = adapter::RealTag(ctx_.outbounds(), m, network);
  if (!real.empty()) ctx_.urltest_history().Delete(real);
}

Awaitable<failure::Result<adapter::StreamPtr>> LoadBalance::DialStream(adapter::ConnContext& ctx,
                                                                      const adapter::Destination& dest) {
  if (health_) health_->Touch();
  int i = Pick(Network::kTCP, dest);
  if (i < 0) co_return failure::Fail("missing supported outbound");
  // Recorded before the dial, so Now names this member while the dial runs and also after it
  // fails. The error goes back to the caller without a try of another member.
  last_tcp_.store(i);
  auto r = co_await adapter::DialMember(ctx, *members_[static_cast<std::size_t>(i)], dest);
  if (!r) Failed(i, Network::kTCP, r.error());
  co_return r;
}

Awaitable<failure::Result<adapter::PacketConnPtr>> LoadBalance::ListenPacket(adapter::ConnContext& ctx,
                                                                            const adapter::Destination& dest) {
  if (health_) health_->Touch();
  int i = Pick(Network::kUDP, dest);
  if (i < 0) co_return failure::Fail("missing supported outbound");
  last_udp_.store(i);
  auto r = co_await adapter::ListenMember(ctx, *members_[static_cast<std::size_t>(i)], dest);
  if (!r) Failed(i, Network::kUDP, r.error());
  co_return r;
}

Awaitable<failure::Result<std::map<std::string, std::uint16_t>>> LoadBalance::URLTest() {
  if (!health_) co_return failure::Fail(strfmt::Sprintf("group %q is not started", tag_));
  co_return co_await health_->TestNow();
}

void RegisterLoadBalance(adapter::Registries& registries) {
  registries.outbound.Register<LoadBalanceOptions>(
      "ostrel-load-balance", DecodeLoadBalanceOptions,
      [](adapter::Context& ctx, adapter::Router&, adapter::Logger log, const std::string& tag,
         const LoadBalanceOptions& o) -> failure::Result<adapter::OutboundPtr> {
        OSTREL_TRY_ASSIGN(auto g, LoadBalance::New(ctx, std::move(log), tag, o));
        return adapter::OutboundPtr(std::move(g));
      });
}

}  // namespace ostrel::core::inproc
