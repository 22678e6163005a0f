#include "internal/core/inproc/engine.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/core/inproc/boxcontext.h"
#include "internal/core/inproc/outbound_check.h"
#include "internal/core/inproc/rulesets.h"
#include "internal/core/inproc/run.h"
#include "internal/core/inproc/smart_group.h"
#include "internal/failure/try.h"
#include "internal/proxycore/adapter/group.h"
#include "internal/proxycore/adapter/lifecycle.h"
#include "internal/proxycore/instance/config.h"
#include "internal/strfmt/format.h"

namespace ostrel::core::inproc {

namespace adapter = proxycore::adapter;
namespace instance = proxycore::instance;
namespace stat = proxycore::stat;

namespace {

// The hooks are set by this library itself, before main: every program
// that links the engine writes the core's binary rule sets, and its
// compiles stand in for nodes the engine cannot run.
const bool kHooksInstalled = [] {
  InstallRuleSetHooks();
  InstallOutboundCheckHook();
  return true;
}();

failure::Error Wrapped(const failure::Error& e, std::string_view step) {
  return e.Wrap(std::string(instance::kName) + std::string(step));
}

// The sections whose options the outbounds and endpoints are built from:
// their own lists, and "experimental" for the cache file they may use.
constexpr std::array<std::string_view, 3> kOutboundSections = {"outbounds", "endpoints", "experimental"};

// The type a stand-in registers under, in the registries of a check only.
constexpr std::string_view kStandInType = "ostrel-checked";

struct StandInOptions {
  std::string type;
  // The dependencies as places in the list of stand-ins, which holds their
  // tags: a group's thousands of members are not kept as names twice.
  std::vector<std::uint32_t> deps;
};

// An outbound or endpoint a check built before from the same options: it
// answers for its tag, type and dependencies and is never started.
class StandIn final : public adapter::OutboundBase {
 public:
  StandIn(const std::string& tag, const std::string& type, std::vector<std::string> deps)
      : OutboundBase(type, tag, adapter::Networks::Both(), std::move(deps)) {}
  proxycore::Awaitable<failure::Result<adapter::StreamPtr>> DialStream(adapter::ConnContext&,
                                                                       const adapter::Destination&) override {
    co_return failure::Fail("a checked outbound does not dial");
  }
};

const tree::Tree& Section(const tree::Tree& doc, std::string_view key) {
  static const tree::Tree kNone;
  auto it = doc.find(key);
  return it == doc.end() ? kNone : *it;
}

// The section moved out of `doc` (null when absent).
tree::Tree TakeSection(tree::Tree& doc, std::string_view key) {
  auto it = doc.find(key);
  return it == doc.end() ? tree::Tree() : std::move(*it);
}

std::vector<std::string> RuleTexts(instance::Instance& inst) {
  std::vector<std::string> rules = inst.router().RuleTexts();
  for (std::string& text : rules) CleanRuleIn(text);
  return rules;
}

// The rules of a route section not in a list checked before: the equal
// head and tail of the two lists are left out.
struct Unseen {
  const tree::Tree* rules = nullptr;
  std::size_t head = 0;
  std::size_t tail = 0;
};

// Equal and of the same kinds throughout: 443 and 443.0 compare equal
// but need not decode alike.
bool Same(const tree::Tree& a, const tree::Tree& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !Same(*i, *j)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!Same(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// Unseen rules of `route` against `seen`, when both are objects whose
// members are the same in order, but for "rules", a list in both.
std::optional<Unseen> UnseenRules(const tree::Tree& route, const tree::Tree& seen) {
  if (!route.is_object() || !seen.is_object() || route.size() != seen.size()) return std::nullopt;
  Unseen out;
  const tree::Tree* before = nullptr;
  for (auto it = route.begin(), was = seen.begin(); it != route.end(); ++it, ++was) {
    if (it.key() != was.key()) return std::nullopt;
    if (it.key() == "rules") {
      if (!it->is_array() || !was->is_array()) return std::nullopt;
      out.rules = &*it;
      before = &*was;
    } else if (!Same(*it, *was)) {
      return std::nullopt;
    }
  }
  if (out.rules == nullptr) return std::nullopt;
  const std::size_t n = out.rules->size(), m = before->size(), common = std::min(n, m);
  while (out.head < common && Same((*out.rules)[out.head], (*before)[out.head])) ++out.head;
  while (out.tail < common - out.head && Same((*out.rules)[n - 1 - out.tail], (*before)[m - 1 - out.tail])) {
    ++out.tail;
  }
  return out;
}

}  // namespace

struct Core::RoutesSeen {
  std::shared_ptr<const Built> built;  // the stand-ins the rules were checked with
  tree::Tree route;
  std::vector<std::string> texts;  // one per rule of route["rules"]
};

struct Core::Built {
  // The sections as that document had them (null when absent).
  std::array<tree::Tree, kOutboundSections.size()> sections;
  // One per outbound, then one per endpoint, in document order.
  std::vector<instance::TypedOptions> stand_ins;

  bool Matches(const tree::Tree& doc) const {
    if (!doc.is_object()) return false;
    for (std::size_t i = 0; i < kOutboundSections.size(); ++i) {
      if (Section(doc, kOutboundSections[i]) != sections[i]) return false;
    }
    return true;
  }
};

adapter::Registries BoxRegistries() {
  // Both programs run the engine without a platform.
  return BoxContext(nullptr);
}

Core::Run::~Run() { (void)Close(); }

failure::Status Core::Run::Close() {
  std::unique_lock lock(gate);
  if (closed) return {};
  closed = true;
  auto s = inst->Close();
#ifndef NDEBUG
  // Every connection goes with its instance: none left in the tracker, no
  // accepted socket left open.
  const std::size_t tracked = tracker && sole ? tracker->LiveCount() : 0, open = inst->open_clients();
  if (tracked != 0 || open != 0) {
    std::fprintf(stderr, "ostrel-core: %zu tracked and %zu accepted connections outlived their instance\n", tracked,
                 open);
    std::abort();
  }
#endif
  return s;
}

bool Core::Run::OnWorker() const {
  for (const auto& ex : inst->context().Workers()) {
    if (const auto* io = ex.target<asio::io_context::executor_type>(); io != nullptr && io->running_in_this_thread()) {
      return true;
    }
  }
  return false;
}

Core::Core() : log_(std::make_shared<LogTarget>()) { (void)kHooksInstalled; }

Core::~Core() {
  {
    std::lock_guard lock(mu_);
    reaper_stop_ = true;
  }
  reaper_cv_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  std::lock_guard control(control_mu_);
  for (Draining& d : TakeDraining()) (void)d.run->Close();
  if (auto run = TakeRun()) (void)run->Close();
}

void Core::SetPublicTargetsOnly(bool on) {
  std::lock_guard lock(mu_);
  public_only_ = on;
}

bool Core::public_targets_only() const {
  std::lock_guard lock(mu_);
  return public_only_;
}

void Core::SetWorkers(int workers) {
  std::lock_guard lock(mu_);
  workers_ = workers;
}

void Core::SetSmartClock(std::function<std::chrono::system_clock::time_point()> now) {
  std::lock_guard lock(mu_);
  smart_clock_ = std::move(now);
}

std::string Core::Name() { return std::string(instance::kName); }
std::string Core::Version() { return std::string(instance::Version()); }

failure::Result<std::shared_ptr<Core::Run>> Core::running() const {
  std::lock_guard lock(mu_);
  if (!box_) return std::unexpected(ErrNotRunning());
  return box_;
}

std::optional<Core::Last> Core::last() const {
  std::lock_guard lock(mu_);
  if (!last_.totals) return std::nullopt;
  return last_;
}

bool Core::Running() { return running_.load(std::memory_order_acquire); }

std::shared_ptr<Core::Run> Core::TakeRun() {
  std::lock_guard lock(mu_);
  return std::exchange(box_, nullptr);
}

failure::Status Core::Stop() {
  std::lock_guard control(control_mu_);
  running_.store(false, std::memory_order_release);
  auto run = TakeRun();
  // The instances draining after reloads go first: the running one closes last.
  for (Draining& d : TakeDraining()) (void)d.run->Close();
  return run ? run->Close() : failure::Status{};
}

std::unique_ptr<instance::Instance> Core::TakeChecked(std::string_view config) {
  std::optional<Checked> kept;
  {
    std::lock_guard lock(mu_);
    kept = std::exchange(checked_, std::nullopt);
    if (kept && kept->doc == config && kept->workers == workers_) return std::move(kept->inst);
  }
  return nullptr;  // `kept` closes here, outside the lock
}

void Core::KeepChecked(bool on) {
  std::optional<Checked> dropped;
  std::lock_guard lock(mu_);
  keep_checked_ = on;
  if (!on) dropped = std::exchange(checked_, std::nullopt);
}

namespace {

// Every tag of a document's outbounds and endpoints, with its object.
std::map<std::string_view, const tree::Tree*> OutboundObjects(const tree::Tree& doc) {
  std::map<std::string_view, const tree::Tree*> out;
  for (std::string_view key : {"outbounds", "endpoints"}) {
    const tree::Tree& list = Section(doc, key);
    if (!list.is_array()) continue;
    for (const tree::Tree& o : list) {
      if (auto tag = o.find("tag"); o.is_object() && tag != o.end() && tag->is_string()) {
        out.emplace(tag->get_ref<const std::string&>(), &o);
      }
    }
  }
  return out;
}

// Whether the documents differ only in "route"."rules" and "route"."final".
bool OnlyRoutesDiffer(const tree::Tree& a, const tree::Tree& b) {
  if (!a.is_object() || !b.is_object() || a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i.key() != j.key()) return false;
    if (i.key() != "route") {
      if (!Same(*i, *j)) return false;
      continue;
    }
    if (!i->is_object() || !j->is_object()) return false;
    for (const auto& [k, v] : i->items()) {
      if (k == "rules" || k == "final") continue;
      auto w = j->find(k);
      if (w == j->end() || !Same(v, *w)) return false;
    }
    for (const auto& [k, v] : j->items()) {
      if (k != "rules" && k != "final" && !i->contains(k)) return false;
    }
  }
  return true;
}

}  // namespace

failure::Status Core::Start(std::string_view config) {
  auto regs = BoxRegistries();
  auto doc = tree::ReadJSON(config);
  if (!doc) return failure::Fail(Wrapped(doc.error(), " config"));
  {
    // A change of the rules alone needs no decoding of the rest: the
    // running instance decoded it. One that fails goes the whole way, for
    // the error a full start gives.
    std::lock_guard control(control_mu_);
    std::shared_ptr<Run> run;
    {
      std::lock_guard lock(mu_);
      run = box_;
    }
    if (run && SwapRoutes(*run, *doc)) {
      const auto live = static_cast<int>(run->tracker->LiveCount());
      std::lock_guard lock(mu_);
      run->doc = std::move(*doc);
      last_reload_ = ReloadOutcome{.reloaded = true, .router_only = true, .kept = live};
      return {};
    }
  }
  // Built by a check from these very bytes: it decoded and built then.
  std::unique_ptr<instance::Instance> inst = TakeChecked(config);
  std::optional<instance::Options> opts;
  if (!inst) {
    // Decoded before the lock: a bad document leaves the running instance alone.
    auto parsed = instance::Decode(regs, *doc);
    if (!parsed) return failure::Fail(Wrapped(parsed.error(), " config"));
    opts = std::move(*parsed);
  }

  std::lock_guard control(control_mu_);
  std::shared_ptr<Run> old;
  {
    std::lock_guard lock(mu_);
    old = box_;
  }
  int workers = 0;
  std::function<std::chrono::system_clock::time_point()> smart_clock;
  {
    std::lock_guard lock(mu_);
    workers = workers_;
    smart_clock = smart_clock_;
  }
  if (!inst) {
    instance::InstanceOptions io;
    io.workers = workers;
    io.console_log = false;
    io.log_writer = std::make_shared<LogBridge>(log_);
    auto created = instance::Instance::Create(regs, std::move(*opts), std::move(io));
    if (!created) return failure::Fail(Wrapped(created.error(), ""));
    inst = std::move(*created);
  }
  // Beside the old instance, taking over its listeners; otherwise the old
  // one closes first, so that the new one can bind the same ports, and from
  // there on a failure leaves the engine stopped.
  const bool beside = old && inst->CanReplace(*old->inst);
  ReloadOutcome reload{.reloaded = old != nullptr, .restarted = old && !beside};
  if (old && !beside) {
    reload.closed = static_cast<int>(old->tracker->LiveCount());
    // It closes outside mu_: queries answer meanwhile. The draining ones
    // go too: they may share the running one's TUN device, which must go.
    old = TakeRun();
    running_.store(false, std::memory_order_release);
    (void)old->Close();
    old.reset();
    for (Draining& d : TakeDraining()) (void)d.run->Close();
  }

  auto run = std::make_shared<Run>();
  run->inst = std::move(inst);
  run->doc = std::move(*doc);
  if (smart_clock) {
    for (adapter::Outbound* o : run->inst->outbounds().All()) {
      if (Smart* sm = AsSmart(*o)) sm->SetClock(smart_clock);
    }
  }
  // A reload keeps the statistics: the old connections and the new ones
  // are counted, listed and closed as one.
  std::optional<Last> kept_stats;
  if (old) kept_stats = last();
  auto tracker = kept_stats ? kept_stats->totals : std::make_shared<stat::Tracker>();
  auto notes = kept_stats ? kept_stats->notes : std::make_shared<ConnNotes>();
  run->tracker = tracker;
  run->sole = !old;
  run->inst->router().AppendTracker(tracker);
  // After the core's tracker: it only wraps connections that one took in.
  run->inst->router().AppendTracker(std::make_shared<NoteTracker>(notes, run->inst->outbounds()));

  // Connections routed before the new instance takes any.
  std::unordered_set<stat::UUID, stat::UUIDHash> before;
  if (old) {
    tracker->VisitLive([&](const stat::Connection& c, std::int64_t, std::int64_t) { before.insert(c.id); });
  }
  auto started = old ? run->inst->StartReplacing(*old->inst) : run->inst->Start();
  if (!started) {
    (void)run->Close();
    // Beside a running instance, that one goes on as it was.
    return failure::Fail(Wrapped(started.error(), " start"));
  }
  {
    std::lock_guard lock(mu_);
    box_ = run;
    if (!kept_stats) last_ = Last{std::move(tracker), std::make_shared<ClosedLog>(), std::move(notes)};
    running_.store(true, std::memory_order_release);
  }
  if (old) {
    old->sole = false;
    const int live = static_cast<int>(run->tracker->LiveCount());
    reload.closed = CloseGone(*run, old->doc, before);
    Retire(std::move(old), reload.closed);
    reload.kept = std::max(0, live - reload.closed);
  }
  std::lock_guard lock(mu_);
  last_reload_ = reload;
  return {};
}

int Core::CloseGone(const Run& now, const tree::Tree& doc_before, const std::unordered_set<stat::UUID, stat::UUIDHash>& routed_before) {
  const auto was = OutboundObjects(doc_before), is = OutboundObjects(now.doc);
  const adapter::OutboundManager& outbounds = now.inst->outbounds();
  // A hop the new document lacks, a last hop whose options changed, or a
  // group that no longer lists the next hop.
  auto gone = [&](const std::vector<std::string>& chain, bool old_options) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
      auto b = was.find(chain[i]), n = is.find(chain[i]);
      if (b == was.end()) continue;  // one the instance made itself
      if (n == is.end()) return true;
      if (i + 1 == chain.size()) return old_options && !Same(*b->second, *n->second);
      adapter::Outbound* o = outbounds.Find(chain[i]);
      adapter::Group* g = o == nullptr ? nullptr : adapter::AsGroup(*o);
      if (g == nullptr) continue;
      const auto members = g->All();
      if (std::find(members.begin(), members.end(), chain[i + 1]) == members.end()) return true;
    }
    return false;
  };
  std::vector<std::pair<stat::UUID, std::vector<std::string>>> live;
  now.tracker->VisitLive(
      [&](const stat::Connection& c, std::int64_t, std::int64_t) { live.emplace_back(c.id, c.chain); });
  std::vector<stat::UUID> doomed;
  for (const auto& [id, chain] : live) {
    // One routed during the swap may be either instance's: only the
    // certain cases close it.
    if (gone(chain, routed_before.contains(id))) doomed.push_back(id);
  }
  (void)now.tracker->Close(doomed);
  return static_cast<int>(doomed.size());
}

bool Core::SwapRoutes(Run& run, const tree::Tree& doc) {
  // The same document again is a full reload: it may be asked for to read
  // files the document names.
  if (run.doc.is_null() || Same(run.doc, doc) || !OnlyRoutesDiffer(run.doc, doc)) return false;
  const tree::Tree& route = Section(doc, "route");
  if (!route.is_object()) return false;
  return run.inst->ReplaceRoute(route).has_value();
}

void Core::Retire(std::shared_ptr<Run> old, int& closed) {
  std::vector<Draining> over;  // closed after the lock
  {
    std::lock_guard lock(mu_);
    const auto now = drain_clock_ ? drain_clock_() : std::chrono::steady_clock::now();
    draining_.push_back(Draining{std::move(old), now});
    while (draining_.size() > kept_instances_) {
      over.push_back(std::move(draining_.front()));
      draining_.erase(draining_.begin());
    }
    if (!reaper_.joinable()) reaper_ = std::thread([this] { Reap(); });
  }
  for (Draining& d : over) {
    closed += static_cast<int>(d.run->inst->open_clients());
    (void)d.run->Close();
  }
}

void Core::Reap() {
  std::unique_lock lock(mu_);
  while (!reaper_stop_) {
    reaper_cv_.wait_for(lock, std::chrono::milliseconds(100));
    const auto now = drain_clock_ ? drain_clock_() : std::chrono::steady_clock::now();
    std::vector<Draining> done;
    std::erase_if(draining_, [&](Draining& d) {
      if (d.run->inst->open_clients() != 0 && now - d.since < drain_limit_) return false;
      done.push_back(std::move(d));
      return true;
    });
    if (done.empty()) continue;
    lock.unlock();
    for (Draining& d : done) (void)d.run->Close();
    done.clear();
    lock.lock();
  }
}

std::vector<Core::Draining> Core::TakeDraining() {
  std::lock_guard lock(mu_);
  return std::exchange(draining_, {});
}

void Core::SetKeptInstances(std::size_t n) {
  std::lock_guard lock(mu_);
  kept_instances_ = n;
}

void Core::SetDrainClock(std::function<std::chrono::steady_clock::time_point()> now) {
  std::lock_guard lock(mu_);
  drain_clock_ = std::move(now);
}

void Core::SetDrainTime(std::chrono::nanoseconds limit) {
  std::lock_guard lock(mu_);
  drain_limit_ = limit;
}

std::size_t Core::DrainingInstances() const {
  std::lock_guard lock(mu_);
  return draining_.size();
}

ReloadOutcome Core::LastReload() {
  std::lock_guard lock(mu_);
  return last_reload_;
}

failure::Result<int> Core::StopKeepingConnections() {
  std::lock_guard control(control_mu_);
  running_.store(false, std::memory_order_release);
  auto run = TakeRun();
  if (!run) return 0;
  if (!run->inst->CanHandOver()) {
    OSTREL_RETURN_IF_ERROR(run->Close());
    return 0;
  }
  run->inst->StopAccepting();
  const auto open = static_cast<int>(run->inst->open_clients());
  int closed = 0;
  Retire(std::move(run), closed);
  return open - closed;
}

failure::Result<std::vector<std::string>> Core::CheckRules(std::string_view config) {
  auto doc = tree::ReadJSON(config);
  if (!doc) return failure::Fail(Wrapped(doc.error(), " config"));
  return CheckRulesOf(*doc, config);
}

std::optional<failure::Result<std::vector<std::string>>> Core::CheckAgainst(
    const tree::Tree& doc, const std::shared_ptr<const Built>& built) {
  if (!built->Matches(doc)) return std::nullopt;
  // Taken, so that it is changed in place; a check beside this one builds
  // every rule.
  std::shared_ptr<RoutesSeen> seen;
  {
    std::lock_guard lock(mu_);
    seen = std::move(routes_seen_);
  }
  const tree::Tree& route = Section(doc, "route");
  std::optional<Unseen> unseen;
  if (seen && seen->built == built) unseen = UnseenRules(route, seen->route);
  if (unseen) {
    const tree::Tree& rules = *unseen->rules;
    const auto head = static_cast<std::ptrdiff_t>(unseen->head), tail = static_cast<std::ptrdiff_t>(unseen->tail);
    const auto n = static_cast<std::ptrdiff_t>(rules.size());
    tree::Tree middle = tree::Tree::array();
    for (std::ptrdiff_t i = head; i < n - tail; ++i) middle.push_back(rules[static_cast<std::size_t>(i)]);
    auto checked = StandInCheck(doc, *built, &middle);
    // A failure is checked again with every rule, for the error's key path.
    if (checked && checked->size() == middle.size()) {
      // The remembered rules and texts become these.
      auto& was = seen->route["rules"].get_ref<tree::Tree::array_t&>();
      auto& now = middle.get_ref<tree::Tree::array_t&>();
      const auto m = static_cast<std::ptrdiff_t>(was.size());
      was.erase(was.begin() + head, was.begin() + (m - tail));
      was.insert(was.begin() + head, std::make_move_iterator(now.begin()), std::make_move_iterator(now.end()));
      auto& texts = seen->texts;
      texts.erase(texts.begin() + head, texts.begin() + (m - tail));
      texts.insert(texts.begin() + head, checked->begin(), checked->end());
      std::vector<std::string> out = texts;
      PutBack(std::move(seen));
      return out;
    }
  }
  auto checked = StandInCheck(doc, *built, nullptr);
  if (checked) {
    SeeRoutes(built, route, *checked);
    seen.reset();
  }
  // Still good for its own rules, while the outbounds stay those of `built`.
  if (seen && seen->built == built) PutBack(std::move(seen));
  return checked;
}

void Core::PutBack(std::shared_ptr<RoutesSeen> seen) {
  // A newer one stays; `seen` then goes after the lock.
  std::lock_guard lock(mu_);
  if (!routes_seen_) routes_seen_ = std::move(seen);
}

failure::Result<std::vector<std::string>> Core::StandInCheck(const tree::Tree& doc, const Built& built,
                                                             const tree::Tree* rules) {
  // The rest of the document, decoded and built as ever.
  tree::Tree rest = tree::Tree::object();
  for (const auto& [key, value] : doc.items()) {
    if (key == "outbounds" || key == "endpoints") continue;
    if (key != "route" || rules == nullptr) {
      rest[key] = value;
      continue;
    }
    tree::Tree& route = rest[key] = tree::Tree::object();
    for (const auto& [k, v] : value.items()) route[k] = k == "rules" ? *rules : v;
  }
  auto regs = BoxRegistries();
  regs.outbound.Register<StandInOptions>(
      std::string(kStandInType),
      [](const tree::Tree&, std::string_view path) -> failure::Result<StandInOptions> {
        return failure::Fail(std::string(path) + ": not a document type");
      },
      [&built](adapter::Context&, adapter::Router&, adapter::Logger, const std::string& tag,
               const StandInOptions& o) -> failure::Result<adapter::OutboundPtr> {
        std::vector<std::string> deps;
        deps.reserve(o.deps.size());
        for (std::uint32_t d : o.deps) deps.push_back(built.stand_ins[d].tag);
        return std::make_unique<StandIn>(tag, o.type, std::move(deps));
      });
  auto opts = instance::Decode(regs, rest);
  if (!opts) return failure::Fail(Wrapped(opts.error(), " config"));
  opts->outbounds = built.stand_ins;
  instance::InstanceOptions io;
  io.console_log = false;
  auto created = instance::Instance::Create(regs, std::move(*opts), std::move(io));
  if (!created) return failure::Fail(Wrapped(created.error(), ""));
  auto texts = RuleTexts(**created);
  OSTREL_RETURN_IF_ERROR((*created)->Close());
  return texts;
}

void Core::SeeRoutes(const std::shared_ptr<const Built>& built, tree::Tree route,
                     const std::vector<std::string>& texts) {
  auto it = route.is_object() ? route.find("rules") : route.end();
  if (it == route.end() || !it->is_array() || it->size() != texts.size()) return;
  auto seen = std::make_shared<RoutesSeen>(RoutesSeen{built, std::move(route), texts});
  std::shared_ptr<RoutesSeen> old;  // freed after the lock
  std::lock_guard lock(mu_);
  old = std::exchange(routes_seen_, std::move(seen));
}

failure::Result<std::vector<std::string>> Core::CheckRulesOf(const tree::Tree& doc, std::string_view config) {
  return CheckDocument(doc, nullptr, config);
}

failure::Result<std::vector<std::string>> Core::CheckRulesTaking(tree::Tree doc, std::string_view config) {
  return CheckDocument(doc, &doc, config);
}

failure::Result<std::vector<std::string>> Core::CheckDocument(const tree::Tree& doc, tree::Tree* owned,
                                                              std::string_view config) {
  bool keep = false;
  std::shared_ptr<const Built> built;
  {
    std::lock_guard lock(mu_);
    keep = keep_checked_;
    built = built_;
  }
  // A kept instance is started: it needs its real outbounds.
  if (!keep && built) {
    if (auto r = CheckAgainst(doc, built)) return std::move(*r);
  }

  // A kept instance holds its route section; one closed here hands it back
  // for the routes remembered below.
  auto regs = BoxRegistries();
  auto opts = owned != nullptr && !keep ? instance::Decode(regs, std::move(*owned)) : instance::Decode(regs, doc);
  if (!opts) return failure::Fail(Wrapped(opts.error(), " config"));
  // Where each outbound and endpoint came from, for the stand-ins.
  auto next = std::make_shared<Built>();
  for (const auto* list : {&opts->outbounds, &opts->endpoints}) {
    for (const auto& item : *list) next->stand_ins.push_back({std::string(kStandInType), item.tag, item.path, {}});
  }
  instance::InstanceOptions io;
  io.console_log = false;
  int workers = 0;
  {
    std::lock_guard lock(mu_);
    if (keep) {
      // As Start builds it, so that a start can take it as it is.
      io.workers = workers_;
      io.log_writer = std::make_shared<LogBridge>(log_);
    }
    workers = io.workers;
  }
  auto created = instance::Instance::Create(regs, std::move(*opts), std::move(io));
  if (!created) return failure::Fail(Wrapped(created.error(), ""));
  auto& inst = **created;
  auto rules = RuleTexts(inst);
  const auto outbounds = inst.outbounds().All();
  const bool wireguard =
      std::any_of(outbounds.begin(), outbounds.end(), [](adapter::Outbound* o) { return o->Type() == "wireguard"; });

  // Remembered unless the instance filled in an outbound of its own.
  bool same = !wireguard && outbounds.size() == next->stand_ins.size();
  std::unordered_map<std::string_view, std::uint32_t> place;
  if (same) {
    place.reserve(outbounds.size());
    for (std::size_t i = 0; i < outbounds.size(); ++i) place.emplace(next->stand_ins[i].tag, i);
  }
  for (std::size_t i = 0; same && i < outbounds.size(); ++i) {
    same = outbounds[i]->Tag() == next->stand_ins[i].tag;
    StandInOptions o{outbounds[i]->Type(), {}};
    for (const std::string& dep : outbounds[i]->Dependencies()) {
      auto it = place.find(dep);
      if (it == place.end()) {
        same = false;
        break;
      }
      o.deps.push_back(it->second);
    }
    next->stand_ins[i].options = std::move(o);
  }
  bool kept = false;
  if (keep && !wireguard) {
    std::optional<Checked> dropped;
    std::lock_guard lock(mu_);
    if (keep_checked_) {
      dropped = std::exchange(checked_, Checked{std::string(config), workers, std::move(*created)});
      kept = true;
    }
  }
  failure::Status closed;
  tree::Tree route;
  if (!kept) {
    // Endpoints whose check happens at their first start stage (a start
    // cannot take such an instance: the stage would run twice).
    adapter::StartScope scope;
    for (adapter::Outbound* o : outbounds) {
      if (o->Type() == "wireguard") (void)o->Start(adapter::StartStage::kInitialize, scope);
    }
    closed = inst.Close();
    scope.Close();
    route = inst.TakeRoute();
    // Freed before the copies below, which a large document makes as
    // large as the instance.
    created->reset();
  }

  bool matches = same && built && built->Matches(doc);
  if (same && !matches) {
    for (std::size_t i = 0; i < kOutboundSections.size(); ++i) {
      next->sections[i] =
          owned != nullptr ? TakeSection(*owned, kOutboundSections[i]) : Section(doc, kOutboundSections[i]);
    }
    built = std::move(next);
    matches = true;
    std::lock_guard lock(mu_);
    built_ = built;
  }
  // The rules the next stand-in check need not build again.
  if (matches) SeeRoutes(built, kept ? Section(doc, "route") : std::move(route), rules);
  if (!closed) return std::unexpected(closed.error());
  return rules;
}

failure::Status Core::Check(std::string_view config) {
  OSTREL_RETURN_IF_ERROR(CheckRules(config));
  return {};
}

URLTestState Core::URLTestAlive(std::string_view tag) {
  auto run = running();
  if (!run) return {};
  std::shared_lock lock((*run)->gate);
  if ((*run)->closed) return {};
  return URLTestState{(*run)->inst->urltest_history().Load(tag).has_value(), true};
}

// --- log bridge ---

void Core::SetLogSink(LogSink sink) {
  if (!sink) {
    log_->sink.store(nullptr, std::memory_order_release);
    return;
  }
  log_->sink.store(std::make_shared<const LogSink>(std::move(sink)), std::memory_order_release);
}

void Core::SetLogLevel(std::string_view level) { log_->rank.store(LevelRank(level), std::memory_order_relaxed); }

// --- statistics ---

failure::Result<Traffic> Core::Totals() {
  auto l = last();
  if (!l) return std::unexpected(ErrNotRunning());
  auto t = l->totals->GetTotals();
  return Traffic{t.upload, t.download};
}

failure::Result<std::int64_t> Core::ConnectionCount() {
  auto l = last();
  if (!l) return std::unexpected(ErrNotRunning());
  return static_cast<std::int64_t>(l->totals->LiveCount());
}

failure::Result<std::vector<Connection>> Core::Connections() {
  auto l = last();
  if (!l) return std::unexpected(ErrNotRunning());
  // The running instance names the outbounds' types (a stopped one cannot).
  auto run = running();
  const adapter::OutboundManager* outbounds = run ? &(*run)->inst->outbounds() : nullptr;
  std::vector<Connection> out;
  std::vector<stat::UUID> ids;
  out.reserve(l->totals->LiveCount() + 16);
  ids.reserve(out.capacity());
  // Straight from the tracker's records: one copy per connection.
  l->totals->VisitLive([&](const stat::Connection& c, std::int64_t up, std::int64_t down) {
    out.push_back(TrackerConnection(c, false, outbounds));
    out.back().upload = up;
    out.back().download = down;
    ids.push_back(c.id);
  });
  l->notes->ApplyAll(out, ids);
  SmartHops(out);
  return out;
}

void Core::SmartHops(std::vector<Connection>& conns) const {
  // Only a smart group knows which member carries a connection, by the
  // connection's client address.
  auto run = running();
  if (!run) return;
  std::shared_lock lock((*run)->gate);
  if ((*run)->closed) return;
  const adapter::OutboundManager& outbounds = (*run)->inst->outbounds();
  for (Connection& c : conns) {
    if (c.chain.empty() || c.source_ip.empty() || c.source_port.empty()) continue;
    adapter::Outbound* o = outbounds.Find(c.chain.back());
    Smart* sm = o == nullptr ? nullptr : AsSmart(*o);
    if (sm == nullptr) continue;
    auto addr = netaddr::Addr::Parse(c.source_ip);
    auto port = netaddr::ParsePort(c.source_port);
    if (!addr || !port) continue;
    if (auto member = sm->MemberFor(SmartSourceKey(*addr, *port))) {
      std::vector<std::string> chain = c.chain;
      chain.push_back(*member);
      c.chain = std::move(chain);
    }
  }
}

failure::Status Core::CloseConnection(std::string_view id) {
  auto l = last();
  if (!l) return std::unexpected(ErrNotRunning());
  if (id.empty()) {
    l->totals->CloseAll();
    return {};
  }
  auto uuid = stat::UUID::Parse(id);
  if (!uuid) return failure::Fail(strfmt::Sprintf("no connection %q", id));
  // An id that is not open is refused as a malformed one is: closing it did nothing.
  if (!l->totals->Close(*uuid)) return failure::Fail(strfmt::Sprintf("no connection %q", id));
  return {};
}

failure::Result<int> Core::CloseThrough(std::string_view through, std::string_view except) {
  auto l = last();
  if (!l) return std::unexpected(ErrNotRunning());
  auto run = running();
  const adapter::OutboundManager* outbounds = run ? &(*run)->inst->outbounds() : nullptr;
  // Chains are read as Connections() shows them, without making records.
  // One that ends in a smart group gets its last hop, the member the group
  // chose, only after the tracker's lock, as SmartHops does.
  struct SmartEnded {
    stat::UUID id;
    bool through = false;
    std::string group;
    std::string source_key;
  };
  std::vector<stat::UUID> doomed;
  std::vector<SmartEnded> smart_ended;
  l->totals->VisitLive([&](const stat::Connection& c, std::int64_t, std::int64_t) {
    const std::vector<std::string>& chain = c.chain;
    if (chain.empty()) return;
    const std::string_view shown_last = ShownLastHop(chain.back(), outbounds);
    auto has = [&](std::string_view tag) {
      return shown_last == tag || std::find(chain.begin(), chain.end() - 1, tag) != chain.end() - 1;
    };
    if (has(except)) return;
    const bool through_it = has(through);
    adapter::Outbound* o = outbounds != nullptr && c.metadata.source.IsValid() && c.metadata.source_port != 0
                               ? outbounds->Find(chain.back())
                               : nullptr;
    if (o != nullptr && AsSmart(*o) != nullptr) {
      smart_ended.push_back(
          {c.id, through_it, chain.back(), SmartSourceKey(c.metadata.source, c.metadata.source_port)});
    } else if (through_it) {
      doomed.push_back(c.id);
    }
  });
  if (!smart_ended.empty()) {
    std::shared_lock lock((*run)->gate);
    for (const SmartEnded& e : smart_ended) {
      std::optional<std::string> member;
      if (!(*run)->closed) {
        adapter::Outbound* o = (*run)->inst->outbounds().Find(e.group);
        if (Smart* sm = o == nullptr ? nullptr : AsSmart(*o)) member = sm->MemberFor(e.source_key);
      }
      if (member && *member == except) continue;
      if (e.through || (member && *member == through)) doomed.push_back(e.id);
    }
  }
  (void)l->totals->Close(doomed);
  return static_cast<int>(doomed.size());
}

failure::Result<ClosedPage> Core::ClosedConnections(std::uint64_t since) {
  auto l = last();
  if (!l) return std::unexpected(ErrNotRunning());
  auto run = running();
  auto [conns, next] =
      l->closed->Since(*l->totals, l->notes.get(), since, run ? &(*run)->inst->outbounds() : nullptr);
  return ClosedPage{std::move(conns), next};
}

}  // namespace ostrel::core::inproc
