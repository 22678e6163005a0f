/*
 * Answers DNS queries by picking a server through the configured rules, and resolves host names
 * for the rest of the proxy on the same path. Packet and stream clients, Lookup and
 * FetchEchConfigs all end in Exchange, which chooses a server, and Ask, which applies the address
 * strategy, the cache and the timeout. Create must finish the server list before anything points
 * into it, since rules, the final server and running queries refer to its entries. Stale cache
 * hits are refreshed in the background, and addresses seen in answers can be kept for reverse
 * lookups. The refresh set and the reverse map have a mutex each.
 */
#include "internal/proxycore/dns/router.h"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/dns/fakeip.h"
#include "internal/proxycore/dns/svcb.h"
#include "internal/proxycore/dns/transport.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::dns {

namespace {

using adapter::InvalidAt;
using failure::Result;
using failure::Status;
using tree::Tree;

// How long the router waits for a server, whatever the transport does.
constexpr std::chrono::seconds kAskTimeout{10};
// Applies when "cache_capacity" is 0 or left out, and bounds the reverse map as well as the answer
// cache.
constexpr std::size_t kDefaultCapacity = 1024;

// A key set to null counts as absent, and a value that is no object has no members, so callers can
// pass a null "dns" or "route" without a check of their own.
const Tree* Member(const Tree& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// The router's own keys of the "dns" object (the document decoder checks
// the key names).
struct DnsFields {
  std::string final_tag;
  std::string strategy;
  bool disable_cache = false;
  bool disable_expire = false;
  bool independent_cache = true;  // accepted; every server keeps its own answers anyway
  bool reverse_mapping = false;
  std::uint32_t cache_capacity = 0;
  static constexpr auto kFields = std::tuple{
      tree::Omitempty("final", &DnsFields::final_tag), tree::Omitempty("strategy", &DnsFields::strategy),
      tree::Omitempty("disable_cache", &DnsFields::disable_cache),
      tree::Omitempty("disable_expire", &DnsFields::disable_expire),
      tree::Omitempty("independent_cache", &DnsFields::independent_cache),
      tree::Omitempty("reverse_mapping", &DnsFields::reverse_mapping),
      tree::Omitempty("cache_capacity", &DnsFields::cache_capacity)};
};

// The reply for a client when the exchange failed.
Bytes FailureReply(Wire query) { return Reply(query, ParseQuestion(query) ? kServFail : kFormErr); }

// State shared by the answers of one packet session.
struct PacketSession {
  // The timer is set to the end of time, so it cannot fire by itself; cancelling it is the signal
  // that the last answer is done.
  explicit PacketSession(Executor ex) : done(ex, std::chrono::steady_clock::time_point::max()) {}
  asio::steady_timer done;
  // Queries taken in but not yet finished. ServePacket counts up before it starts one,
  // AnswerPacket counts down as its last step.
  int running = 0;
  std::deque<std::pair<Bytes, adapter::Destination>> out;
  // Set while one AnswerPacket drains `out`. The others only queue their reply, so no two writes
  // to the client overlap.
  bool writing = false;
};

}  // namespace

Router::~Router() = default;

// Checks run in order and the first error ends the work, its path naming the key at fault. The
// configured transports stay owned by whoever is behind `transports`; the router keeps plain
// pointers to them and to `ctx`, so both must outlive it.
Result<std::unique_ptr<Router>> Router::Create(adapter::Context& ctx, const Tree& dns, const Tree& route,
                                               TransportLookup transports, const ruleset::Manager* sets,
                                               cache::CacheFile* cache_file, adapter::Logger logger) {
  std::unique_ptr<Router> r(new Router());
  r->ctx_ = &ctx;
  r->log_ = std::move(logger);
  if (!dns.is_null() && !dns.is_object()) {
    return InvalidAt("dns", strfmt::Sprintf("want an object, got %s", tree::KindName(dns)));
  }

  if (const Tree* servers = Member(dns, "servers")) {
    if (!servers->is_array()) {
      return InvalidAt("dns.servers", strfmt::Sprintf("want a list, got %s", tree::KindName(*servers)));
    }
    for (std::size_t i = 0; i < servers->size(); ++i) {
      const Tree& s = (*servers)[i];
      std::string path = fmt::format("dns.servers[{}]", i);
      // A server without a tag is known by its index. Tags share one namespace: if the first
      // server is tagged "1" and the second has no tag, the second also becomes "1" and is refused
      // as a duplicate.
      std::string tag = std::to_string(i);
      if (const Tree* t = Member(s, "tag"); t != nullptr && t->is_string() && !t->get<std::string>().empty()) {
        tag = t->get<std::string>();
      }
      if (r->FindServer(tag) != nullptr) return InvalidAt(path + ".tag", strfmt::Sprintf("duplicate tag %q", tag));
      adapter::DNSTransport* t = transports ? transports(tag) : nullptr;
      if (t == nullptr) return InvalidAt(path, strfmt::Sprintf("no transport was made for DNS server %q", tag));
      // The cast gives null for ordinary servers, and later code tells fake-IP servers apart by
      // this pointer alone.
      Server srv{tag, t, dynamic_cast<FakeIPTransport*>(t)};
      r->servers_.push_back(srv);
    }
  }
  // With no server configured, the router makes and owns a "local" one. From here on the list has
  // at least one entry, which the choice of the final server relies on.
  if (r->servers_.empty()) {
    r->own_local_ = NewLocalTransport(ctx, r->log_.Named("dns/local[local]"), "local");
    r->servers_.push_back(Server{"local", r->own_local_.get(), nullptr});
  }
  auto has_server = [&r](std::string_view tag) { return r->FindServer(tag) != nullptr; };

  DnsFields f;
  OSTREL_RETURN_IF_ERROR(tree::DecodeInto(dns, f, {}, "dns"));
  std::string final_tag = f.final_tag.empty() ? r->servers_.front().tag : f.final_tag;
  // This points into `servers_`, as do the steps of running queries, so the vector must not grow
  // from here on.
  r->final_ = r->FindServer(final_tag);
  if (r->final_ == nullptr) return InvalidAt("dns.final", strfmt::Sprintf("unknown DNS server %q", final_tag));

  if (!f.strategy.empty()) {
    auto st = adapter::ParseDomainStrategy(f.strategy);
    if (!st) return InvalidAt("dns.strategy", st.error().message);
    // "As is" is stored as no strategy at all, which lets a test for a value stand for "something
    // to apply".
    if (*st != adapter::DomainStrategy::kAsIs) r->strategy_ = *st;
  }
  r->reverse_ = f.reverse_mapping;
  const std::size_t capacity = f.cache_capacity > 0 ? static_cast<std::size_t>(f.cache_capacity) : kDefaultCapacity;
  // A null `cache_` is how a disabled cache is represented; Ask and ClearCache test for it.
  if (!f.disable_cache) r->cache_ = std::make_unique<AnswerCache>(capacity, f.disable_expire);
  r->reverse_capacity_ = capacity;

  if (const Tree* rules = Member(dns, "rules")) {
    OSTREL_TRY_ASSIGN(auto list, DecodeRules(*rules, "dns.rules", sets, has_server));
    r->rules_ = std::move(list);
  }

  if (const Tree* d = Member(route, "default_domain_resolver")) {
    const std::string path = "route.default_domain_resolver";
    OSTREL_TRY_ASSIGN(auto choice, DecodeResolverChoice(*d, path));
    r->default_resolver_.server = std::move(choice.server);
    if (choice.strategy) {
      // An as-is strategy is left unset here, so Lookup falls back to "dns.strategy" instead of
      // overriding it.
      if (auto st = adapter::ParseDomainStrategy(*choice.strategy); st && *st != adapter::DomainStrategy::kAsIs) {
        r->default_resolver_.strategy = *st;
      }
    }
    r->default_resolver_.disable_cache = choice.disable_cache;
    r->default_resolver_.disable_optimistic_cache = choice.disable_optimistic_cache;
    // An empty server is allowed: such lookups go through the DNS rules instead of to a fixed
    // server.
    if (!r->default_resolver_.server.empty() && !has_server(r->default_resolver_.server)) {
      return InvalidAt(path + ".server", strfmt::Sprintf("unknown DNS server %q", r->default_resolver_.server));
    }
    r->has_default_resolver_ = true;
  }

  r->cache_file_ = cache_file;
  r->store_fakeip_ = cache_file != nullptr && cache_file->options().enabled && cache_file->options().store_fakeip;
  // A second pass is needed because a server may name a resolver that is listed after it, so the
  // tags can be checked only once all are known.
  for (auto& srv : r->servers_) {
    if (auto* t = dynamic_cast<Transport*>(srv.transport)) {
      if (!t->options().resolver.empty() && !has_server(t->options().resolver)) {
        return InvalidAt(t->options().key_path + ".domain_resolver",
                         strfmt::Sprintf("unknown DNS server %q", t->options().resolver));
      }
      t->Attach(*r);
    }
    if (srv.fakeip != nullptr) srv.fakeip->SetStore(r->store_fakeip_ ? cache_file : nullptr);
  }
  return r;
}

// Only the fallback server is started here, and Close likewise ends only that one; the configured
// transports are left to their owner.
failure::Status Router::Start(adapter::StartStage stage, adapter::StartScope& scope) {
  if (own_local_) return own_local_->Start(stage, scope);
  return {};
}

failure::Status Router::Close() {
  if (own_local_) return own_local_->Close();
  return {};
}

const Router::Server* Router::FindServer(std::string_view tag) const {
  for (const auto& s : servers_) {
    if (s.tag == tag) return &s;
  }
  return nullptr;
}

void Router::ClearCache() {
  if (cache_) cache_->Clear();
}

// The query is copied before the first suspension, so the work does not depend on the caller's
// buffer after that. A fixed server in `o` bypasses the rules; otherwise they run in order until
// one gives an answer, and the final server takes what is left.
Awaitable<Result<Bytes>> Router::Exchange(Executor ex, Wire query_view, ExchangeOptions o) {
  Bytes query(query_view.begin(), query_view.end());
  auto q = ParseQuestion(query);
  if (!q || IsResponse(query)) co_return failure::Fail("dns: malformed message", std::string(adapter::kErrProtocol));

  if (!o.server.empty()) {
    const Server* srv = FindServer(o.server);
    if (srv == nullptr)
      co_return failure::Fail(strfmt::Sprintf("dns: unknown DNS server %q", o.server), failure::kNotFound);
    if (srv->fakeip != nullptr && o.skip_fakeip) {
      co_return failure::Fail(strfmt::Sprintf("dns server %q: a fake-IP server cannot resolve names for connections",
                                              o.server),
                              std::string(adapter::kErrDNS));
    }
    Step step{srv, std::nullopt, o.disable_cache, o.disable_optimistic_cache, std::nullopt};
    co_return co_await Ask(ex, *q, std::move(query), step, o);
  }

  adapter::Metadata md;
  // Rules get a private copy of the client's metadata with the queried name as its domain. A
  // sniffed name or earlier addresses would describe the client's own connection and could match
  // the wrong rule.
  if (o.metadata != nullptr) md = *o.metadata;
  md.domain = q->name;
  md.sniffed_domain.clear();
  md.resolved.clear();
  std::optional<Bytes> evaluated;
  adapter::Metadata answered;
  ruleset::MatchInput in{md, q->name, q->type, nullptr};
  for (const Rule& rule : rules_) {
    // Conditions on the response see data only after an "evaluate" rule has succeeded; before that
    // the pointer is null.
    in.response = evaluated ? &answered : nullptr;
    if (!rule.condition->Match(in)) continue;
    const RuleAction& a = rule.action;
    switch (a.kind) {
      case RuleAction::Kind::kPredefined:
        co_return RecordReply(query, a.rcode, a.answer, a.authority, a.additional);
      case RuleAction::Kind::kRespond:
        // With no evaluated answer to send, the rule is passed over as if it had not matched, and
        // the search goes on.
        if (!evaluated) continue;
        SetID(*evaluated, ID(query));
        co_return std::move(*evaluated);
      case RuleAction::Kind::kRoute:
      case RuleAction::Kind::kEvaluate: {
        // The result is used unchecked, so a rule's tag must name an entry of `servers_`; Create
        // hands `has_server` to DecodeRules for that purpose.
        const Server* srv = FindServer(a.server);
        if (srv->fakeip != nullptr && o.skip_fakeip) continue;
        // Either side can switch the cache off, but neither can switch it back on for the other.
        Step step{srv, a.rewrite_ttl, a.disable_cache || o.disable_cache,
                  a.disable_optimistic_cache || o.disable_optimistic_cache, a.strategy};
        if (a.kind == RuleAction::Kind::kRoute) co_return co_await Ask(ex, *q, std::move(query), step, o);
        // The query is passed as a copy because later rules still need it. A failure keeps the
        // previously evaluated answer, if there is one; a success replaces it together with its
        // addresses.
        auto r = co_await Ask(ex, *q, query, step, o);
        if (!r) {
          log_.Debug("evaluate {} at {}: {}", q->name, a.server, r.error().message);
          continue;
        }
        answered = md;
        answered.resolved = AnswerAddresses(*r);
        evaluated = std::move(*r);
        continue;
      }
    }
  }
  if (final_->fakeip != nullptr && o.skip_fakeip) {
    co_return failure::Fail(strfmt::Sprintf("lookup %s: no DNS server but the fake-IP one", q->name),
                            std::string(adapter::kErrDNS));
  }
  Step step{final_, std::nullopt, o.disable_cache, o.disable_optimistic_cache, std::nullopt};
  co_return co_await Ask(ex, *q, std::move(query), step, o);
}

Awaitable<Result<Bytes>> Router::Ask(Executor ex, const Question& q, Bytes query, Step step, const ExchangeOptions& o) {
  // The rule's strategy wins over the caller's, and the caller's over the global one. Under
  // ipv4_only an AAAA query gets an empty success reply at once, without a server being asked;
  // ipv6_only does the same to A queries.
  std::optional<adapter::DomainStrategy> strategy =
      step.strategy ? step.strategy : (o.strategy ? o.strategy : strategy_);
  if (strategy && ((*strategy == adapter::DomainStrategy::kIPv4Only && q.type == kTypeAAAA) ||
                   (*strategy == adapter::DomainStrategy::kIPv6Only && q.type == kTypeA))) {
    co_return Reply(query, kNoError);
  }
  const Server& srv = *step.server;
  // Fake-IP answers return before the cache and the reverse map, so neither holds a made-up
  // address.
  if (srv.fakeip != nullptr) {
    auto r = co_await srv.fakeip->Exchange(ex, query);
    if (r && step.rewrite_ttl) RewriteTTL(*r, *step.rewrite_ttl);
    co_return r;
  }
  bool cacheable = cache_ && !step.disable_cache && q.klass == kClassIN;
  std::string key;
  if (cacheable) {
    // Answers are kept per server: an "evaluate" answer of one server must
    // never stand in for the answer of the server a later rule picks.
    key = AnswerCache::Key(q, srv.tag);
    if (auto hit = cache_->Get(key, !step.disable_optimistic_cache)) {
      // The stored reply bears the ID of the query that first fetched it, and clients drop replies
      // whose ID does not match theirs.
      SetID(hit->reply, ID(query));
      // The question as the client spelled it.
      if (hit->reply.size() >= q.end && query.size() >= q.end) {
        // The bytes are overwritten in place, so the reply keeps its length and the compression
        // pointers in its records still lead to the right offsets.
        std::copy(query.begin() + kHeaderSize, query.begin() + static_cast<std::ptrdiff_t>(q.end),
                  hit->reply.begin() + kHeaderSize);
      }
      if (hit->stale) {
        bool start = false;
        {
          std::lock_guard<std::mutex> lock(refresh_mu_);
          // Insertion succeeds only for the first stale hit on a key. If ten clients ask at once,
          // one refresh starts and all ten get the stale reply without waiting.
          start = refreshing_.emplace(key, true).second;
        }
        if (start) asio::co_spawn(ex, Refresh(ex, q, query, step, key), asio::detached);
      }
      if (reverse_ && !o.no_reverse_mapping) RecordReverse(q, hit->reply);
      co_return std::move(hit->reply);
    }
  }
  // The result has two layers: the outer one is empty on a timeout, the inner one holds the
  // server's own error.
  auto r = co_await WithTimeout(srv.transport->Exchange(ex, query), kAskTimeout);
  if (!r) co_return std::unexpected(adapter::TimeoutError(strfmt::Sprintf("dns server %q", srv.tag)));
  if (!*r) co_return std::unexpected(r->error().Wrap(strfmt::Sprintf("dns server %q", srv.tag)));
  Bytes reply = std::move(**r);
  SetID(reply, ID(query));
  // This comes before the cache step, so the lifetime of the entry is taken from the rewritten TTL
  // and not from the server's.
  if (step.rewrite_ttl) RewriteTTL(reply, *step.rewrite_ttl);
  std::uint8_t rc = Rcode(reply);
  // Truncated replies and failures such as SERVFAIL are passed on but not stored, so the next
  // query asks again. NXDOMAIN is stored like a success.
  if (cacheable && !Truncated(reply) && (rc == kNoError || rc == kNXDomain)) {
    if (auto ttl = MinTTL(reply); ttl && *ttl > 0) cache_->Put(key, reply, *ttl);
  }
  if (reverse_ && !o.no_reverse_mapping) RecordReverse(q, reply);
  co_return reply;
}

// Runs detached after Ask has returned, hence the parameters by value. The router itself must
// still exist when the server answers.
Awaitable<void> Router::Refresh(Executor ex, Question q, Bytes query, Step step, std::string key) {
  auto r = co_await WithTimeout(step.server->transport->Exchange(ex, query), kAskTimeout);
  if (r && *r) {
    Bytes& reply = **r;
    if (step.rewrite_ttl) RewriteTTL(reply, *step.rewrite_ttl);
    std::uint8_t rc = Rcode(reply);
    if (!Truncated(reply) && (rc == kNoError || rc == kNXDomain)) {
      if (auto ttl = MinTTL(reply); ttl && *ttl > 0) cache_->Put(key, reply, *ttl);
    }
  } else {
    log_.Debug("refresh {}: {}", q.name, r ? r->error().message : std::string("i/o timeout"));
  }
  std::lock_guard<std::mutex> lock(refresh_mu_);
  // The key is released after failures too; otherwise one failed refresh would block all later
  // ones for that key.
  refreshing_.erase(key);
}

// Keeps a list with the newest entry in front, and an index from the address text to the list
// position. Both change together under one lock.
void Router::RecordReverse(const Question& q, Wire reply) {
  auto addrs = AnswerAddresses(reply);
  if (addrs.empty()) return;
  std::lock_guard<std::mutex> lock(reverse_mu_);
  for (const auto& a : addrs) {
    std::string k = a.String();
    if (auto it = reverse_index_.find(k); it != reverse_index_.end()) {
      reverse_lru_.erase(it->second);
      reverse_index_.erase(it);
    }
    reverse_lru_.emplace_front(a, q.name);
    reverse_index_.emplace(std::move(k), reverse_lru_.begin());
    // The index entry goes first, because its key is read from the list entry about to be dropped.
    // The capacity is at least 1, so the address just added stays.
    while (reverse_lru_.size() > reverse_capacity_) {
      reverse_index_.erase(reverse_lru_.back().first.String());
      reverse_lru_.pop_back();
    }
  }
}

// A lookup does not move the entry, so age counts from the last answer and not from the last use.
// The name is copied while the lock is held.
std::optional<std::string> Router::ReverseLookup(const netaddr::Addr& addr) const {
  std::lock_guard<std::mutex> lock(reverse_mu_);
  auto it = reverse_index_.find(addr.String());
  if (it == reverse_index_.end()) return std::nullopt;
  return it->second->second;
}

std::optional<std::string> Router::FakeIPDomain(const netaddr::Addr& addr) const {
  for (const auto& s : servers_) {
    // The first fake-IP server whose range holds the address decides, even when it knows no name
    // for it.
    if (s.fakeip != nullptr && s.fakeip->Contains(addr)) return s.fakeip->Lookup(addr);
  }
  return std::nullopt;
}

Awaitable<Result<std::vector<netaddr::Addr>>> Router::Lookup(Executor ex, std::string host,
                                                             adapter::DomainStrategy strategy) {
  LookupOptions o = has_default_resolver_ ? default_resolver_ : LookupOptions{};
  // The default resolver's settings form the base, and a strategy given by the caller replaces
  // only that part of them.
  if (strategy != adapter::DomainStrategy::kAsIs) o.strategy = strategy;
  co_return co_await Lookup(ex, std::move(host), std::move(o));
}

Awaitable<Result<std::vector<netaddr::Addr>>> Router::Lookup(Executor ex, std::string host, LookupOptions o) {
  using namespace asio::experimental::awaitable_operators;
  adapter::DomainStrategy strategy = o.strategy ? *o.strategy : strategy_.value_or(adapter::DomainStrategy::kAsIs);
  // A literal address needs no query but still has to pass the strategy: an IPv4 literal under
  // ipv6_only is an error.
  if (auto ip = netaddr::Addr::Parse(host); ip) {
    auto out = adapter::ApplyStrategy({*ip}, strategy);
    if (out.empty())
      co_return std::unexpected(adapter::CodedError(adapter::kErrDNS, "lookup " + host + ": no suitable address"));
    co_return out;
  }
  std::string name = host;
  // One final dot is dropped, so "a.test." is asked as "a.test", while "." alone becomes empty and
  // fails as no such host.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty())
    co_return std::unexpected(adapter::CodedError(adapter::kErrDNS, "lookup " + host + ": no such host"));
  ExchangeOptions eo;
  eo.server = o.server;
  eo.disable_cache = o.disable_cache;
  eo.disable_optimistic_cache = o.disable_optimistic_cache;
  eo.strategy = strategy;
  // The result is used to open connections, and a fake address leads nowhere outside the proxy.
  eo.skip_fakeip = true;
  eo.metadata = o.metadata;
  bool want4 = strategy != adapter::DomainStrategy::kIPv6Only;
  bool want6 = strategy != adapter::DomainStrategy::kIPv4Only;
  auto q4 = BuildQuery(name, kTypeA, RandomID());
  auto q6 = BuildQuery(name, kTypeAAAA, RandomID());
  if (!q4 || !q6) co_return std::unexpected(adapter::CodedError(adapter::kErrDNS, "lookup " + host + ": bad name"));
  std::vector<Result<Bytes>> results;
  if (want4 && want6) {
    // Both families are asked at the same time. Exchange reports failures as values, so a failed
    // query does not cancel the other, and both queries stay alive in this frame until the two are
    // done.
    auto [r4, r6] = co_await (Exchange(ex, *q4, eo) && Exchange(ex, *q6, eo));
    results.push_back(std::move(r4));
    results.push_back(std::move(r6));
  } else {
    results.push_back(co_await Exchange(ex, want4 ? *q4 : *q6, eo));
  }
  std::vector<netaddr::Addr> addrs;
  std::optional<failure::Error> failed;
  for (auto& r : results) {
    if (!r) {
      if (!failed) failed = r.error();
      continue;
    }
    for (const auto& a : AnswerAddresses(*r)) {
      if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
    }
  }
  addrs = adapter::ApplyStrategy(std::move(addrs), strategy);
  if (!addrs.empty()) co_return addrs;
  if (failed) {
    failure::Error e = *failed;
    e.message = "lookup " + host + ": " + e.message;
    if (e.code.empty()) e.code = std::string(adapter::kErrDNS);
    co_return std::unexpected(std::move(e));
  }
  co_return std::unexpected(adapter::CodedError(adapter::kErrDNS, "lookup " + host + ": no such host"));
}

Awaitable<Result<utls::ech::Published>> Router::FetchEchConfigs(Executor ex, std::string name) {
  auto q = BuildQuery(name, kTypeHTTPS, RandomID());
  if (!q) co_return std::unexpected(adapter::CodedError(adapter::kErrDNS, "bad name"));
  ExchangeOptions eo;
  // An HTTPS query is no sign that a client will connect to the addresses in its answer, so it
  // leaves the reverse map alone.
  eo.no_reverse_mapping = true;
  eo.skip_fakeip = true;
  auto r = co_await Exchange(ex, *q, eo);
  if (!r) co_return std::unexpected(r.error());
  // An alias-form record names where the service's records are; a few
  // hops at most. The answer is kept no longer than any alias on the way.
  std::optional<std::uint32_t> alias_ttl;
  for (int hop = 0; hop < kMaxAliasHops; ++hop) {
    auto target = AliasOf(*r);
    if (!target) break;
    auto next = BuildQuery(*target, kTypeHTTPS, RandomID());
    if (!next) break;
    // The minimum is carried along the chain: aliases with TTLs of 300 and 60 before a final
    // record of 120 let the result live for 60 seconds.
    if (auto t = MinTTL(*r)) alias_ttl = std::min(alias_ttl.value_or(*t), *t);
    r = co_await Exchange(ex, *next, eo);
    if (!r) co_return std::unexpected(r.error());
  }
  auto out = EchConfigsOf(*r);
  if (out && alias_ttl) out->ttl = std::min(out->ttl, std::chrono::seconds(*alias_ttl));
  co_return out;
}

namespace {

// Answers one query of a packet session and queues the reply.
Awaitable<void> AnswerPacket(Router* router, std::shared_ptr<PacketSession> st, adapter::PacketConn* client,
                             Bytes query, adapter::Destination from, adapter::Metadata md) {
  Executor ex = client->GetExecutor();
  ExchangeOptions o;
  // `md` lives in this coroutine's frame, so the pointer holds until the exchange is over. The
  // query is kept as well, since a failure reply is built from it.
  o.metadata = &md;
  auto r = co_await router->Exchange(ex, query, o);
  st->out.emplace_back(r ? std::move(*r) : FailureReply(query), std::move(from));
  // The first to finish becomes the writer and also sends whatever is queued during its own
  // writes. The flag and the queue have no lock, so the session's executor must run these
  // coroutines one at a time.
  if (!st->writing) {
    st->writing = true;
    while (!st->out.empty()) {
      auto item = std::move(st->out.front());
      st->out.pop_front();
      (void)co_await client->WriteTo(asio::buffer(item.first), item.second);
    }
    st->writing = false;
  }
  if (--st->running == 0) st->done.cancel();
}

}  // namespace

namespace {

// Ends a packet session that stays idle: one timer for the whole session
// (cheaper than a deadline per datagram); closing the connection ends the
// pending read.
struct IdleWatch {
  IdleWatch(Executor ex, std::chrono::steady_clock::duration d) : timer(ex), idle(d) {}
  asio::steady_timer timer;
  std::chrono::steady_clock::duration idle;
  // Moved forward by ServePacket with each datagram, without touching the timer.
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  bool stopped = false;
  bool expired = false;
};

// Queries still being answered keep the session open.
Awaitable<void> WatchIdle(std::shared_ptr<IdleWatch> w, std::shared_ptr<PacketSession> st,
                          adapter::PacketConn* client) {
  for (;;) {
    // The timer is set again only after it fires. With an idle time of 60 seconds and a datagram
    // at second 50, it wakes at 60, finds the limit now at 110 and sleeps until then.
    w->timer.expires_at(w->last + w->idle);
    (void)co_await w->timer.async_wait(kUseAwaitable);
    // Tested before anything else, because ServePacket may have returned by now and `client` may
    // no longer exist.
    if (w->stopped) co_return;
    if (st->running > 0) w->last = std::chrono::steady_clock::now();
    if (std::chrono::steady_clock::now() >= w->last + w->idle) {
      w->expired = true;
      // Makes the pending ReadFrom in ServePacket fail, which ends its loop in the usual way.
      client->Close();
      co_return;
    }
  }
}

}  // namespace

// Starts one coroutine per query, so a slow server does not hold up the others and replies may
// leave out of order. It returns only after the last answer, since these coroutines use `client`
// and the router through plain pointers.
Awaitable<void> Router::ServePacket(adapter::PacketConn& client, adapter::Metadata md,
                                    std::chrono::steady_clock::duration idle) {
  Executor ex = client.GetExecutor();
  auto st = std::make_shared<PacketSession>(ex);
  auto watch = std::make_shared<IdleWatch>(ex, idle);
  asio::co_spawn(ex, WatchIdle(watch, st, &client), asio::detached);
  Bytes buf(65535);
  for (;;) {
    adapter::PacketResult r = co_await client.ReadFrom(asio::buffer(buf));
    if (r.ec) break;
    watch->last = std::chrono::steady_clock::now();
    // Datagrams shorter than a DNS header, and responses, are dropped without a reply, though they
    // still count as activity.
    if (r.n < kHeaderSize || IsResponse(Wire(buf.data(), r.n))) continue;
    // Counted before the spawn, so a query that has not begun to run already keeps the session
    // from ending.
    ++st->running;
    asio::co_spawn(
        ex,
        AnswerPacket(this, st, &client, Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n)), r.from, md),
        asio::detached);
  }
  // The flag must be set before the timer is cancelled, or the watcher would wake, see a live
  // session and go back to sleep.
  watch->stopped = true;
  watch->timer.cancel();
  // The count is tested before each wait: a cancel that came earlier wakes nobody, and the timer
  // would then never end.
  while (st->running > 0) {
    (void)co_await st->done.async_wait(kUseAwaitable);
  }
}

// Takes one query at a time and reads the next only after the reply is written, so replies keep
// the order of the queries. A timeout, a read error or a bad length ends the stream.
Awaitable<void> Router::ServeStream(adapter::Stream& client, adapter::Metadata md) {
  Executor ex = client.GetExecutor();
  for (;;) {
    std::uint8_t len[2];
    auto r = co_await WithTimeout(adapter::ReadFull(client, asio::buffer(len)), kStreamIdle);
    if (!r || *r) break;
    // The length prefix is in network byte order: bytes 1 and 44 give 1 * 256 + 44 = 300.
    std::size_t n = static_cast<std::size_t>((len[0] << 8) | len[1]);
    if (n < kHeaderSize) break;
    Bytes query(n);
    auto body = co_await WithTimeout(adapter::ReadFull(client, asio::buffer(query)), kStreamIdle);
    if (!body || *body) break;
    ExchangeOptions o;
    o.metadata = &md;
    auto reply = co_await Exchange(ex, query, o);
    // A failed exchange still gets a reply and the stream goes on, so one bad name does not cost
    // the client its connection.
    Bytes framed = Frame(reply ? *reply : FailureReply(query));
    if (ErrorCode ec = co_await client.WriteAll(asio::buffer(framed)); ec) break;
  }
}

}  // namespace ostrel::proxycore::dns
