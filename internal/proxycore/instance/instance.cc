/*
 * Builds a proxy instance from decoded options, runs it on worker threads and takes it down again.
 * Create lets Impl::Build make the rule sets, dispatcher, outbounds, inbounds and DNS router,
 * wired together through the Impl as their shared context. Start then opens the workers and leads
 * the components through the start stages, while StartReplacing first hands over the listening
 * sockets of a running instance. Close, the destructor and a failed Start or Build end in
 * CloseAll, which drains clients, joins threads, closes components in reverse and only then
 * destroys the contexts. An instance starts once; after CloseAll it cannot start again.
 */
#include "internal/proxycore/instance/instance.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <type_traits>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/burst.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/adapter/relay.h"
#include "internal/proxycore/instance/dispatch.h"
#include "internal/proxycore/route/rules.h"
#include "internal/proxycore/ruleset/manager.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::instance {

using adapter::KeyPath;

namespace {

// Lines to standard error or a file: "[+0000 2006-01-02 15:04:05 ]LEVEL text".
class ConsoleWriter final : public adapter::LogWriter {
 public:
  // `own` decides who closes `f`: Build passes stderr with false, Start passes the log file it
  // opened with true.
  ConsoleWriter(std::FILE* f, bool own, bool timestamp) : f_(f), own_(own), timestamp_(timestamp) {}
  ~ConsoleWriter() override {
    if (own_ && f_ != nullptr) std::fclose(f_);
  }
  // The line is put together before the lock is taken, so threads wait on each other only for the
  // output itself. One fwrite under the lock keeps lines from mixing, and the flush hands each
  // line on at once instead of leaving it in the stdio buffer.
  void Write(adapter::Level level, std::string_view text) override {
    std::string line;
    if (timestamp_) {
      std::time_t now = std::time(nullptr);
      std::tm tm{};
      localtime_r(&now, &tm);
      char buf[64];
      std::strftime(buf, sizeof buf, "%z %Y-%m-%d %H:%M:%S ", &tm);
      line = buf;
    }
    std::string lv(adapter::LevelName(level));
    // Without the cast to unsigned char a negative char would be undefined behaviour in toupper.
    for (char& c : lv) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    line.append(lv).append(" ").append(text).append("\n");
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fflush(f_);
  }

 private:
  std::mutex mu_;
  std::FILE* f_;
  bool own_;
  bool timestamp_;
};

// Serves as logger name and as prefix of start and close errors: Name("dns", "fakeip", "fake")
// gives "dns/fakeip[fake]".
std::string Name(std::string_view kind, std::string_view type, std::string_view tag) {
  return std::string(kind) + "/" + std::string(type) + "[" + std::string(tag) + "]";
}

// Outbounds and endpoints made from their options: by tag, and in the order
// they start (dependencies first, otherwise document order).
struct OutboundSet {
  // `ptr` is borrowed from outbound_objs or endpoint_objs, so an entry is valid only as long as
  // the set keeps its objects. `path` is the item's place in the document, for error messages.
  struct Out {
    adapter::Outbound* ptr;
    std::string name;  // "outbound/direct[DIRECT]"
    std::string path;
  };
  std::vector<adapter::OutboundPtr> outbound_objs;
  std::vector<adapter::EndpointPtr> endpoint_objs;
  std::vector<Out> outs;                    // document order, outbounds then endpoints
  // The transparent comparator lets ByTag look up a string_view without building a string.
  std::map<std::string, adapter::Outbound*, std::less<>> by_tag;
  std::vector<std::size_t> start_order;     // indexes into outs

  adapter::Outbound* ByTag(std::string_view tag) const {
    auto it = by_tag.find(tag);
    return it == by_tag.end() ? nullptr : it->second;
  }
  failure::Status Add(adapter::Outbound* o, const TypedOptions& item, std::string_view kind);
  // Makes the outbounds, then the endpoints, of `options`. Options that
  // are not const lose each item's decoded options once its object is
  // made: the objects copy what they read, and thousands of options held
  // until the last is made would double the set's peak.
  template <class Opts>
  failure::Status Make(adapter::Context& ctx, adapter::Router& router, adapter::LogFactory& log, Opts& options);
  failure::Status Order();
};

// Contexts whose queues can be emptied (each pending handler destroyed)
// before any of them is destroyed: see CloseAll.
class WorkerContext : public asio::io_context {
 public:
  using io_context::io_context;
  using asio::execution_context::shutdown;
};

// asio keeps shutdown protected in execution_context; the using-declaration lets CloseAll call it
// on the pool as well.
class BlockingPool : public asio::thread_pool {
 public:
  using thread_pool::thread_pool;
  using asio::execution_context::shutdown;
};

// How long a close waits for the clients' coroutines to end once their
// sockets are closed; one that waits on a dial longer is destroyed.
constexpr auto kDrainLimit = std::chrono::milliseconds(500);

}  // namespace

// Build passes this object to the components as their Context, so its address must not change: it
// sits behind a unique_ptr, and only that pointer moves, from Create into the Instance. It derives
// from OutboundSet so that the lookups of OutboundManager read the same `outs` and `by_tag` that
// Make fills.
struct Instance::Impl final : public adapter::Context, public adapter::OutboundManager, public OutboundSet {
  adapter::Registries regs;
  Options options;
  InstanceOptions io;
  std::shared_ptr<adapter::LogFactory> log = std::make_shared<adapter::LogFactory>();
  std::shared_ptr<adapter::LogWriter> console;
  std::unique_ptr<adapter::Resolver> resolv = adapter::NewSystemResolver();
  adapter::URLTestHistory history;
  std::unique_ptr<cache::CacheFile> cache;  // null when off
  std::unique_ptr<ruleset::Manager> rule_sets;
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<dns::Router> dns_router;
  // Dials resolve through the DNS router unless the document has no DNS
  // servers and no DNS rules: then the system resolver, which also reads
  // the hosts file.
  bool dial_with_dns = false;

  // A borrowed view of an object owned by one of the *_objs vectors below. The owners stay filled
  // after CloseAll, so these pointers hold until the Impl is destroyed.
  struct Comp {
    adapter::Component* ptr;
    std::string name;
  };
  std::vector<adapter::InboundPtr> inbound_objs;
  std::vector<adapter::DNSTransportPtr> dns_objs;
  std::vector<adapter::ServicePtr> service_objs;
  std::vector<adapter::CertificateProviderPtr> cert_objs;
  std::vector<Comp> pre;       // services, certificate providers (start order)
  std::vector<Comp> dns_comps;  // DNS transports (start order)
  std::vector<Comp> inbounds;  // start order

  // Workers.
  std::vector<std::unique_ptr<WorkerContext>> contexts;
  // Entry i belongs to contexts[i]. Empty before StartWorkers and again after CloseAll.
  std::vector<Executor> executors;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::unique_ptr<BlockingPool> blocking;
  std::unique_ptr<WorkerContext> idle_context;  // executors asked for before Start
  adapter::BurstWorker burst;
  std::atomic<std::size_t> next{0};
  adapter::StartScope scope;
  // Set only after the last start stage; `closed` is set at the top of CloseAll and never cleared.
  // Together they make running() true exactly between the two.
  bool started = false;
  bool closed = false;

  // --- Context ---
  const adapter::Registries& registries() const override { return regs; }
  adapter::OutboundManager& outbounds() override { return *this; }
  adapter::Router& router() override { return *dispatcher; }
  adapter::URLTestHistory& urltest_history() override { return history; }
  // During most of Build dns_router is still null, so a component that asks that early gets the
  // system resolver.
  adapter::Resolver& resolver() override {
    if (dns_router && dial_with_dns) return *dns_router;
    return *resolv;
  }
  cache::CacheFile* cache_file() override { return cache.get(); }
  utls::ech::ConfigSource* ech_source() override { return dns_router.get(); }
  const std::shared_ptr<adapter::LogFactory>& log_factory() override { return log; }
  // Deals out the workers in turn: with 4 of them, counter values 0 to 5 give workers 0, 1, 2, 3,
  // 0, 1. Relaxed order is enough, as callers need only different counter values and no ordering
  // of other memory.
  Executor NextExecutor() override {
    if (executors.empty()) return IdleExecutor();
    return executors[next.fetch_add(1, std::memory_order_relaxed) % executors.size()];
  }
  std::span<const Executor> Workers() override { return executors; }
  Executor BlockingExecutor() override {
    if (!blocking) return IdleExecutor();
    return blocking->get_executor();
  }
  Executor BurstExecutor() override { return burst.Get(); }
  // The context is made on first use. StartWorkers starts no thread for it, so what is posted here
  // waits in the queue until CloseAll destroys it.
  Executor IdleExecutor() {
    if (!idle_context) idle_context = std::make_unique<WorkerContext>(1);
    return idle_context->get_executor();
  }

  // --- OutboundManager ---
  adapter::Outbound* Find(std::string_view tag) const override { return ByTag(tag); }
  std::vector<adapter::Outbound*> All() const override {
    std::vector<adapter::Outbound*> v;
    v.reserve(outs.size());
    for (const auto& o : outs) v.push_back(o.ptr);
    return v;
  }
  // The first in document order, not in start order; an endpoint comes first only when there are
  // no outbounds. After a successful Build without either, it is the "direct" one added there.
  adapter::Outbound* Default() const override { return outs.empty() ? nullptr : outs.front().ptr; }

  failure::Status Build();
  failure::Status CheckRoute();
  failure::Status StartWorkers();
  failure::Status RunStages();
  failure::Status CloseAll();
};

// Makes the objects without taking them through a start stage. The order matters: route rules
// refer to the rule sets, the dispatcher must exist before the components that are given it as
// their router, and the DNS router comes last because it looks up the DNS transports. On failure
// the objects made so far stay in place, and Create closes them.
failure::Status Instance::Impl::Build() {
  log->SetLevel(options.log.level);
  if (io.log_writer) log->AddWriter(io.log_writer);
  // A configured output file is left to Start, so building a document merely to check it creates
  // no log file.
  if (io.console_log && !options.log.disabled && options.log.output.empty()) {
    console = std::make_shared<ConsoleWriter>(stderr, false, options.log.timestamp);
    log->AddWriter(console);
  }
  const tree::Tree no_section;
  // Gives a reference to the null tree `no_section` when the parent is no object or lacks the key,
  // so callers can pass on an absent section without a test of their own.
  auto member = [&no_section](const tree::Tree& obj, std::string_view key) -> const tree::Tree& {
    if (!obj.is_object()) return no_section;
    auto it = obj.find(key);
    return it == obj.end() ? no_section : *it;
  };
  OSTREL_TRY_ASSIGN(auto cache_opts, cache::DecodeOptions(member(options.experimental, "cache_file")));
  // Only constructed here; the file is opened in the first start stage.
  if (cache_opts.enabled) cache = std::make_unique<cache::CacheFile>(std::move(cache_opts));

  OSTREL_TRY_ASSIGN(auto sets, ruleset::Manager::Create(options.route, log->NewLogger("rule-set")));
  rule_sets = std::move(sets);
  OSTREL_TRY_ASSIGN(auto rules, route::RuleList::Build(options.route, *rule_sets));
  dispatcher = std::make_unique<Dispatcher>(*this, std::move(rules), options.find_process, log->NewLogger("router"));
  if (io.find_process) dispatcher->SetProcessLookup(io.find_process);

  if (auto s = Make(*this, *dispatcher, *log, options); !s) return s;
  if (outs.empty()) {
    // A document without outbounds connects directly.
    const auto* e = regs.outbound.Find("direct");
    if (e != nullptr) {
      OSTREL_TRY_ASSIGN(auto opts, e->decode(tree::Tree{{"type", "direct"}, {"tag", "direct"}}, "outbounds[0]", regs));
      OSTREL_TRY_ASSIGN(auto o,
                        e->create(*this, *dispatcher, log->NewLogger("outbound/direct[direct]"), "direct", opts.value));
      // Add cannot report a duplicate here: `outs` is empty, and Add fills `outs` and `by_tag`
      // together, so no tag is taken yet.
      TypedOptions item{"direct", "direct", "outbounds[0]", {}};
      (void)Add(o.get(), item, "outbound");
      outbound_objs.push_back(std::move(o));
    }
  }
  // CheckRoute follows the outbounds, including the added "direct", because it looks up the tags
  // that were really made.
  if (auto s = Order(); !s) return s;
  if (auto s = CheckRoute(); !s) return s;

  // Inbound tags have a set of their own, so an inbound may carry the same tag as an outbound.
  std::set<std::string> inbound_tags;
  for (const auto& item : options.inbounds) {
    if (!inbound_tags.insert(item.tag).second) {
      return failure::Fail(strfmt::Sprintf("%s: duplicate inbound tag %q", KeyPath(item.path, "tag"), item.tag));
    }
    const auto* e = regs.inbound.Find(item.type);
    std::string name = Name("inbound", item.type, item.tag);
    auto o = e->create(*this, *dispatcher, log->NewLogger(name), item.tag, item.options);
    if (!o) return failure::Fail(o.error().Wrap(item.path));
    // The raw pointer is taken before the next line moves the owner away.
    inbounds.push_back(Comp{o->get(), name});
    inbound_objs.push_back(std::move(*o));
  }
  for (const auto& item : options.services) {
    std::string name = Name("service", item.type, item.tag);
    auto o = regs.service.Find(item.type)->create(*this, *dispatcher, log->NewLogger(name), item.tag, item.options);
    if (!o) return failure::Fail(o.error().Wrap(item.path));
    pre.push_back(Comp{o->get(), name});
    service_objs.push_back(std::move(*o));
  }
  for (const auto& item : options.certificate_providers) {
    std::string name = Name("certificate-provider", item.type, item.tag);
    auto o = regs.certificate_provider.Find(item.type)->create(*this, *dispatcher, log->NewLogger(name),
                                                                     item.tag, item.options);
    if (!o) return failure::Fail(o.error().Wrap(item.path));
    pre.push_back(Comp{o->get(), name});
    cert_objs.push_back(std::move(*o));
  }
  for (const auto& item : options.dns_servers) {
    std::string name = Name("dns", item.type, item.tag);
    auto o = regs.dns_transport.Find(item.type)->create(*this, *dispatcher, log->NewLogger(name), item.tag,
                                                              item.options);
    if (!o) return failure::Fail(o.error().Wrap(item.path));
    dns_comps.push_back(Comp{o->get(), name});
    dns_objs.push_back(std::move(*o));
  }
  // Finds a transport by tag, or null when none has it. It reads dns_objs, so the loop above must
  // have filled that first.
  auto transports = [this](std::string_view tag) -> adapter::DNSTransport* {
    for (const auto& t : dns_objs) {
      if (t->Tag() == tag) return t.get();
    }
    return nullptr;
  };
  OSTREL_TRY_ASSIGN(auto router, dns::Router::Create(*this, options.dns, options.route, transports, rule_sets.get(),
                                                     cache.get(), log->NewLogger("dns")));
  dns_router = std::move(router);
  // The dispatcher was made long before the DNS router, so it gets the pointer afterwards.
  dispatcher->SetDNS(dns_router.get());
  const tree::Tree& dns_rules = member(options.dns, "rules");
  // An empty "rules" array counts as no rules: with no servers either, dials stay on the system
  // resolver.
  dial_with_dns = !options.dns_servers.empty() || (dns_rules.is_array() && !dns_rules.empty());
  return {};
}

// Outbounds and endpoints share one tag space, so an endpoint named like an outbound is refused.
// The check comes before both inserts, which keeps `by_tag` and `outs` in step after a failure.
failure::Status OutboundSet::Add(adapter::Outbound* o, const TypedOptions& item, std::string_view kind) {
  if (by_tag.count(item.tag) != 0) {
    return failure::Fail(strfmt::Sprintf("%s: duplicate outbound tag %q", KeyPath(item.path, "tag"), item.tag));
  }
  by_tag.emplace(item.tag, o);
  outs.push_back(Out{o, Name(kind, item.type, item.tag), item.path});
  return {};
}

template <class Opts>
failure::Status OutboundSet::Make(adapter::Context& ctx, adapter::Router& router, adapter::LogFactory& log,
                                  Opts& options) {
  // Build passes its own Options, so this is true there; CheckOutbounds passes const Options, and
  // the resets below are then not even compiled.
  constexpr bool kFree = !std::is_const_v<Opts>;
  const adapter::Registries& regs = ctx.registries();
  for (auto& item : options.outbounds) {
    const auto* e = regs.outbound.Find(item.type);
    auto o = e->create(ctx, router, log.NewLogger(Name("outbound", item.type, item.tag)), item.tag, item.options);
    if (!o) return failure::Fail(o.error().Wrap(item.path));
    // When the tag is taken, the new object is still owned by `o` and goes with it on return,
    // leaving no entry behind.
    if (auto s = Add(o->get(), item, "outbound"); !s) return s;
    outbound_objs.push_back(std::move(*o));
    if constexpr (kFree) item.options.reset();
  }
  for (auto& item : options.endpoints) {
    const auto* e = regs.endpoint.Find(item.type);
    auto o = e->create(ctx, router, log.NewLogger(Name("endpoint", item.type, item.tag)), item.tag, item.options);
    if (!o) return failure::Fail(o.error().Wrap(item.path));
    if (auto s = Add(o->get(), item, "endpoint"); !s) return s;
    endpoint_objs.push_back(std::move(*o));
    if constexpr (kFree) item.options.reset();
  }
  return {};
}

// Start order of the outbounds: dependencies first, otherwise document order.
failure::Status OutboundSet::Order() {
  std::map<const adapter::Outbound*, std::size_t> index;
  for (std::size_t i = 0; i < outs.size(); ++i) index[outs[i].ptr] = i;
  // Missing dependencies are ruled out before the walk. Otherwise index[ByTag(dep)] below would
  // look up null, insert it with index 0 and silently follow the first outbound.
  for (const auto& o : outs) {
    for (const auto& dep : o.ptr->Dependencies()) {
      if (ByTag(dep) == nullptr) {
        return failure::Fail(strfmt::Sprintf("%s: dependency %q not found", o.path, dep));
      }
    }
  }
  std::vector<int> state(outs.size(), 0);  // 0 new, 1 visiting, 2 done
  std::vector<std::size_t> stack;
  // Depth-first walk that appends an entry once all it depends on are appended. With outs S, A, B
  // and S depending on A and B, visit(0) first finishes 1 and 2, so start_order becomes 1, 2, 0,
  // and the outer loop finds the rest done.
  std::function<failure::Status(std::size_t)> visit = [&](std::size_t i) -> failure::Status {
    if (state[i] == 2) return {};
    if (state[i] == 1) {
      std::string loop;
      // `stack` holds the path from the outer loop's entry down to here, and the loop may begin
      // partway along it. If C depends on A, A on B and B on A, the stack is C, A, B; searching
      // for A drops C and the message reads "A -> B -> A".
      auto from = std::find(stack.begin(), stack.end(), i);
      for (auto it = from; it != stack.end(); ++it) loop += outs[*it].ptr->Tag() + " -> ";
      loop += outs[i].ptr->Tag();
      return failure::Fail(strfmt::Sprintf("%s: dependency loop: %s", outs[i].path, loop));
    }
    state[i] = 1;
    stack.push_back(i);
    for (const auto& dep : outs[i].ptr->Dependencies()) {
      if (auto s = visit(index[ByTag(dep)]); !s) return s;
    }
    stack.pop_back();
    state[i] = 2;
    start_order.push_back(i);
    return {};
  };
  for (std::size_t i = 0; i < outs.size(); ++i) {
    if (auto s = visit(i); !s) return s;
  }
  return {};
}

// Every outbound a route rule or "final" names must exist.
failure::Status Instance::Impl::CheckRoute() {
  // Reads options.route, not the built rules, so ReplaceRoute has to store the new tree there
  // before calling it.
  const tree::Tree& route = options.route;
  if (auto it = route.find("rules"); it != route.end() && it->is_array()) {
    for (std::size_t i = 0; i < it->size(); ++i) {
      const tree::Tree& rule = (*it)[i];
      if (!rule.is_object()) continue;
      // A rule without a string "action" counts as "route"; rules with other actions are not
      // checked for an outbound.
      std::string action = rule.contains("action") && rule["action"].is_string() ? rule["action"].get<std::string>()
                                                                                  : "route";
      if (action != "route") continue;
      if (auto o = rule.find("outbound"); o != rule.end() && o->is_string()) {
        std::string tag = o->get<std::string>();
        if (Find(tag) == nullptr) {
          return failure::Fail(
              strfmt::Sprintf("%s: outbound %q not found", KeyPath(KeyPath("route.rules", i), "outbound"), tag));
        }
      }
    }
  }
  if (auto it = route.find("final"); it != route.end() && it->is_string()) {
    std::string tag = it->get<std::string>();
    // An empty "final" is accepted like an absent one.
    if (!tag.empty() && Find(tag) == nullptr) {
      return failure::Fail(strfmt::Sprintf("route.final: outbound %q not found", tag));
    }
  }
  return {};
}

namespace {

// Workers when none are asked for: half the cores, rounded up. Each
// connection's events are short; a worker that serves only a few
// connections sleeps and is woken for most of them, which costs more than
// the events do. Half the cores keep workers busy under many small
// connections and are still plenty for bulk flows, each of which one worker
// carries whole.
int DefaultWorkers() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  // 8 cores give 4 workers, 7 also give 4. hardware_concurrency may return 0 when the count is
  // unknown; the maximum then still gives 1.
  return std::max(1, (cores + 1) / 2);
}

}  // namespace

// Fills contexts, executors and guards for all workers before the first thread starts, because
// code on a worker may read `executors`, which has no lock, and growing the vector under it would
// be a data race.
failure::Status Instance::Impl::StartWorkers() {
  int n = io.workers > 0 ? io.workers : DefaultWorkers();
  for (int i = 0; i < n; ++i) {
    contexts.push_back(std::make_unique<WorkerContext>(1));
    executors.push_back(contexts.back()->get_executor());
    // Without a guard the context's run would return as soon as its queue was empty, and the
    // worker would end before the first client came.
    guards.push_back(asio::make_work_guard(*contexts.back()));
  }
  blocking = std::make_unique<BlockingPool>(2);
  for (int i = 0; i < n; ++i) {
    asio::io_context* c = contexts[static_cast<std::size_t>(i)].get();
    threads.emplace_back([c] { adapter::RunWorker(*c); });
  }
  return {};
}

// Takes all components through one stage before the next begins. Within a stage the order is
// services and certificate providers, DNS transports, the DNS router, outbounds by dependency,
// then inbounds, so an inbound is reached after the parts it hands its clients to. The first
// failure ends the run and leaves the cleanup to the caller.
failure::Status Instance::Impl::RunStages() {
  using adapter::StartStage;
  for (StartStage stage : {StartStage::kInitialize, StartStage::kStart, StartStage::kPostStart, StartStage::kStarted}) {
    if (stage == StartStage::kInitialize) {
      // First: fake-IP servers read their mappings from it at this stage.
      if (cache) {
        if (auto s = cache->Open(); !s) return s;
      }
      if (auto s = rule_sets->Load(); !s) return failure::Fail(s.error().Wrap("rule-set"));
    }
    if (stage == StartStage::kStarted) {
      // A failure here is only logged: the sets are loaded by now, and the instance goes on
      // without following changes to their files.
      if (auto s = rule_sets->StartWatching(); !s) {
        log->NewLogger("rule-set").Warn("files are not watched: {}", s.error().message);
      }
    }
    for (auto& c : pre) {
      if (auto s = c.ptr->Start(stage, scope); !s) return failure::Fail(s.error().Wrap(c.name));
    }
    for (auto& c : dns_comps) {
      if (auto s = c.ptr->Start(stage, scope); !s) return failure::Fail(s.error().Wrap(c.name));
    }
    if (auto s = dns_router->Start(stage, scope); !s) return failure::Fail(s.error().Wrap("dns"));
    for (std::size_t i : start_order) {
      if (auto s = outs[i].ptr->Start(stage, scope); !s) return failure::Fail(s.error().Wrap(outs[i].name));
    }
    for (auto& c : inbounds) {
      if (auto s = c.ptr->Start(stage, scope); !s) return failure::Fail(s.error().Wrap(c.name));
    }
  }
  return {};
}

// The one way down, also for an instance that was only built or failed partway through its start;
// hence the tests for parts that may not exist. A failing component does not stop the rest: the
// first error is kept and returned at the end.
failure::Status Instance::Impl::CloseAll() {
  // A repeated call does nothing and reports success, so Close followed by the destructor is fine.
  if (closed) return {};
  closed = true;
  // While the workers still run: no new client, and every client is closed
  // so that its coroutine ends where it runs, a process lookup on the
  // blocking pool included.
  if (!threads.empty()) {
    // One deadline for all inbounds together: a slow one uses up the time of those after it, so
    // many inbounds do not multiply the 500 ms.
    const auto until = std::chrono::steady_clock::now() + kDrainLimit;
    for (auto& i : inbound_objs) i->Drain(until);
  }
  // The work guards are still held, so only stop makes the workers return; the joins below would
  // wait forever without it.
  for (auto& c : contexts) c->stop();
  burst.Stop();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
  if (blocking) {
    blocking->stop();
    blocking->join();
  }
  scope.Close();
  if (rule_sets) rule_sets->Close();
  failure::Status first;
  // `first` starts as success and is replaced only while it still is one, so later errors do not
  // hide the earliest.
  auto note = [&](failure::Status s, const std::string& name) {
    if (!s && first) first = failure::Fail(s.error().Wrap(name));
  };
  // Reverse of the start order: inbounds go before the outbounds and DNS they use, and an outbound
  // before those it depends on.
  for (auto it = inbounds.rbegin(); it != inbounds.rend(); ++it) note(it->ptr->Close(), it->name);
  for (auto it = start_order.rbegin(); it != start_order.rend(); ++it) note(outs[*it].ptr->Close(), outs[*it].name);
  if (dns_router) note(dns_router->Close(), "dns");
  for (auto it = dns_comps.rbegin(); it != dns_comps.rend(); ++it) note(it->ptr->Close(), it->name);
  for (auto it = pre.rbegin(); it != pre.rend(); ++it) note(it->ptr->Close(), it->name);
  // A guard touches its context when it is destroyed, so the guards must go before the contexts
  // do.
  guards.clear();
  executors.clear();
  // Destroys every suspended coroutine and the sockets it held, while every
  // context still lives: a destroyed coroutine posts its frames to its own
  // executor and gives back work it counted on another one's (a process
  // lookup on the blocking pool holds its client's worker). The second pass
  // takes what the first posted to a context it had emptied already.
  for (int pass = 0; pass < 2; ++pass) {
    if (blocking) blocking->shutdown();
    for (auto& c : contexts) c->shutdown();
    burst.Shutdown();
    if (idle_context) idle_context->shutdown();
  }
  blocking.reset();
  contexts.clear();
  idle_context.reset();
  // Last: nothing is left that could still write to it.
  if (cache) note(cache->Close(), "cache file");
  // The log file (if any) is released with its writer.
  if (console) {
    // The factory is shared through log_factory() and can outlive the instance, so the writer is
    // taken off it explicitly.
    log->RemoveWriter(console.get());
    console.reset();
  }
  return first;
}

Instance::Instance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Instance::~Instance() {
  if (impl_) (void)impl_->CloseAll();
}

failure::Result<std::unique_ptr<Instance>> Instance::Create(const adapter::Registries& registries, Options options,
                                                            InstanceOptions io) {
  auto impl = std::make_unique<Impl>();
  impl->regs = registries;
  impl->options = std::move(options);
  impl->io = std::move(io);
  // The Impl has no destructor that closes it, and no Instance exists yet to do so, hence the
  // explicit close before the error is returned.
  if (auto s = impl->Build(); !s) {
    (void)impl->CloseAll();
    return std::unexpected(s.error());
  }
  // The outbounds and endpoints made copy what they read of their options;
  // for thousands of them the options would double what the instance holds.
  std::vector<TypedOptions>().swap(impl->options.outbounds);
  // Swapping with an empty temporary also frees the vector's storage, which clear() would keep.
  std::vector<TypedOptions>().swap(impl->options.endpoints);
  return std::unique_ptr<Instance>(new Instance(std::move(impl)));
}

failure::Status Instance::Start() {
  Impl& m = *impl_;
  if (m.closed) return failure::Fail("instance is closed");
  if (m.started) return failure::Fail("instance is already started");
  // Whichever program runs the engine (the service, the helper, the runner).
  adapter::RaiseDescriptorLimit();
  adapter::SetRelayBudget(m.io.relay_budget);
  if (!m.options.log.output.empty() && m.io.console_log && !m.options.log.disabled) {
    // "a" keeps what the file already holds; "e" sets close-on-exec, so programs started by this
    // process do not inherit the descriptor.
    std::FILE* f = std::fopen(m.options.log.output.c_str(), "ae");
    if (f == nullptr) {
      (void)m.CloseAll();
      return failure::Fail(strfmt::Sprintf("log.output: open %s: %s", m.options.log.output, std::strerror(errno)));
    }
    m.console = std::make_shared<ConsoleWriter>(f, true, m.options.log.timestamp);
    m.log->AddWriter(m.console);
  }
  if (auto s = m.StartWorkers(); !s) {
    (void)m.CloseAll();
    return s;
  }
  // The workers already run at this point, so components can post work to them from their first
  // stage on. A failure closes the instance for good: another attempt needs a new one from Create.
  if (auto s = m.RunStages(); !s) {
    (void)m.CloseAll();
    return s;
  }
  m.started = true;
  m.log->NewLogger("").Info("{} {} started", kName, Version());
  return {};
}

// True when all inbounds have a listen key and none insists on being taken over. An instance
// without inbounds qualifies.
bool Instance::CanHandOver() const {
  return std::all_of(impl_->inbound_objs.begin(), impl_->inbound_objs.end(), [](const adapter::InboundPtr& i) {
    return !i->ListenKey().empty() && !i->MustTakeOver();
  });
}

// Needs a listen key from all inbounds on both sides. A running inbound that must be taken over
// also needs a counterpart here with the same key; the others may simply stop, as when a port
// moves.
bool Instance::CanReplace(const Instance& running) const {
  std::set<std::string> mine;
  for (const auto& i : impl_->inbound_objs) {
    auto key = i->ListenKey();
    if (key.empty()) return false;
    mine.insert(std::move(key));
  }
  return std::all_of(running.impl_->inbound_objs.begin(), running.impl_->inbound_objs.end(),
                     [&](const adapter::InboundPtr& i) {
                       auto key = i->ListenKey();
                       return !key.empty() && (!i->MustTakeOver() || mine.contains(key));
                     });
}

// Starts this instance while `running` still accepts. Inbounds with the same listen key get
// duplicates of the old listening descriptors, which share the kernel's socket and its queue of
// waiting connections. The old instance stops accepting only after Start succeeds, so a failure at
// any step leaves it serving. It is not closed here: its clients stay on it, and the caller closes
// it once open_clients() is 0.
failure::Status Instance::StartReplacing(Instance& running) {
  Impl& m = *impl_;
  if (m.closed) return failure::Fail("instance is closed");
  if (m.started) return failure::Fail("instance is already started");
  if (!running.running()) return Start();
  if (!CanReplace(running)) return failure::Fail("an inbound of the running instance cannot be taken over");
  std::map<std::string, adapter::Inbound*> listening;
  for (auto& i : running.impl_->inbound_objs) listening.emplace(i->ListenKey(), i.get());
  std::set<adapter::Inbound*> taken;
  for (auto& i : m.inbound_objs) {
    auto it = listening.find(i->ListenKey());
    // No match means the inbound binds its own address. A listener is handed over once, so a
    // second new inbound with the same key does not adopt it again.
    if (it == listening.end() || taken.contains(it->second)) continue;
    std::vector<int> dups;
    for (int fd : it->second->ListenerDescriptors()) {
      // A duplicate gives this instance a descriptor of its own: the old one can close its copy
      // and the socket goes on listening.
      int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (d < 0) {
        for (int x : dups) ::close(x);
        return failure::Fail(strfmt::Sprintf("%s: take over the listener: %s", it->first, std::strerror(errno)));
      }
      dups.push_back(d);
    }
    // Must happen before Start, where the inbounds go through their stages and need to know they
    // already have a socket.
    i->Adopt(std::move(dups));
    i->AdoptState(it->second->SharedState());
    taken.insert(it->second);
  }
  if (auto s = Start(); !s) return s;
  // Tells each old inbound whether its listener lives on in the new instance.
  for (auto& i : running.impl_->inbound_objs) i->StopAccepting(taken.contains(i.get()));
  return {};
}

// Swaps the route rules of a live instance, built against the rule sets it already has. The
// dispatcher is touched last, so a route that does not build or names an unknown outbound leaves
// the current rules in force.
failure::Status Instance::ReplaceRoute(const tree::Tree& route) {
  Impl& m = *impl_;
  OSTREL_TRY_ASSIGN(auto rules, route::RuleList::Build(route, *m.rule_sets));
  // CheckRoute reads options.route, so the new tree goes in first and the old one is kept to be
  // put back.
  tree::Tree was = std::exchange(m.options.route, route);
  if (auto s = m.CheckRoute(); !s) {
    m.options.route = std::move(was);
    return s;
  }
  m.dispatcher->SwapRules(std::move(rules));
  return {};
}

void Instance::StopAccepting() {
  if (!running()) return;
  for (auto& i : impl_->inbound_objs) i->StopAccepting(false);
}

// Makes the outbounds and endpoints of `options` in a set of their own, against this instance's
// context and dispatcher, then closes them. They are never started and do not enter the instance's
// own lists, so tags may repeat those in use.
failure::Status Instance::CheckOutbounds(const Options& options, std::shared_ptr<adapter::LogWriter> log_writer) {
  Impl& m = *impl_;
  auto log = std::make_shared<adapter::LogFactory>(options.log.level);
  if (log_writer) log->AddWriter(std::move(log_writer));
  OutboundSet set;
  failure::Status made = set.Make(m, *m.dispatcher, *log, options);
  if (made) made = set.Order();
  // As CloseAll closes them: what was ordered, in reverse, the first failure kept.
  failure::Status closed;
  for (auto it = set.start_order.rbegin(); it != set.start_order.rend(); ++it) {
    auto s = set.outs[*it].ptr->Close();
    if (!s && closed) closed = failure::Fail(s.error().Wrap(set.outs[*it].name));
  }
  // A failure to make or order them wins over a failure to close.
  return made ? closed : made;
}

failure::Status Instance::Close() { return impl_->CloseAll(); }
std::size_t Instance::open_clients() const {
  std::size_t n = 0;
  for (const auto& i : impl_->inbound_objs) n += i->OpenClients();
  return n;
}
bool Instance::running() const { return impl_->started && !impl_->closed; }
tree::Tree Instance::TakeRoute() {
  // A live instance gives a copy and keeps its route; a closed one gives the tree itself away, so
  // a second call returns an empty object.
  if (!impl_->closed) return impl_->options.route;
  return std::exchange(impl_->options.route, tree::Tree::object());
}
adapter::Router& Instance::router() { return *impl_->dispatcher; }
adapter::OutboundManager& Instance::outbounds() { return *impl_; }
adapter::URLTestHistory& Instance::urltest_history() { return impl_->history; }
const std::shared_ptr<adapter::LogFactory>& Instance::log_factory() { return impl_->log; }
adapter::Context& Instance::context() { return *impl_; }
// Borrowed pointers, valid only while the instance exists.
std::vector<adapter::Inbound*> Instance::inbounds() {
  std::vector<adapter::Inbound*> v;
  for (auto& i : impl_->inbound_objs) v.push_back(i.get());
  return v;
}
dns::Router& Instance::dns_router() { return *impl_->dns_router; }
cache::CacheFile* Instance::cache_file() { return impl_->cache.get(); }

namespace {

using ExchangeResult = failure::Result<std::vector<std::uint8_t>>;

// The query is taken by value so that its bytes live in the coroutine's frame while the exchange
// is suspended.
Awaitable<ExchangeResult> TimedExchange(dns::Router& router, Executor ex, std::vector<std::uint8_t> query,
                                        dns::ExchangeOptions options, std::chrono::steady_clock::duration limit) {
  // Two layers of result: the outer is empty when the limit passed, the inner holds the answer or
  // the exchange's own error.
  auto r = co_await WithTimeout(router.Exchange(ex, query, options), limit);
  if (!r) co_return std::unexpected(adapter::TimeoutError("dns exchange"));
  co_return std::move(*r);
}

}  // namespace

// Runs the exchange on a worker and blocks the calling thread until it ends. It must not be called
// from a worker: the exchange could be dealt to that same thread, which would then wait for
// itself.
ExchangeResult Instance::ExchangeDNS(std::span<const std::uint8_t> query, dns::ExchangeOptions options,
                                     std::chrono::steady_clock::duration limit) {
  Impl& m = *impl_;
  if (!running() || m.executors.empty()) return failure::Fail("instance is not running");
  // Only the handler holds the promise: when the instance closes and drops
  // the handler, the wait below ends with a broken promise.
  auto done = std::make_shared<std::promise<ExchangeResult>>();
  // Taken before `done` is moved into the handler below, which leaves the local pointer empty.
  auto result = done->get_future();
  Executor ex = m.NextExecutor();
  asio::co_spawn(ex, TimedExchange(*m.dns_router, ex, std::vector<std::uint8_t>(query.begin(), query.end()), options, limit),
                 [done = std::move(done)](std::exception_ptr e, ExchangeResult r) {
                   if (e) {
                     done->set_value(failure::Fail("dns exchange: unexpected failure"));
                   } else {
                     done->set_value(std::move(r));
                   }
                 });
  try {
    return result.get();
  } catch (const std::future_error&) {
    // The instance closed under the exchange: its handler was dropped.
    return failure::Fail("instance is not running");
  }
}

// Parses and builds the document, then closes it without starting, so unknown tags, duplicates and
// dependency loops are reported while no port is bound by a start stage. Console logging is off,
// and the result is the first error found.
failure::Status Check(const adapter::Registries& registries, std::string_view json) {
  OSTREL_TRY_ASSIGN(auto opts, Parse(registries, json));
  InstanceOptions io;
  io.console_log = false;
  OSTREL_TRY_ASSIGN(auto inst, Instance::Create(registries, std::move(opts), io));
  return inst->Close();
}

}  // namespace ostrel::proxycore::instance
