// Groups, selection and latency tests of the running instance.

#include <algorithm>
#include <atomic>
#include <future>
#include <utility>
#include <optional>

#include "internal/core/inproc/engine.h"
#include "internal/core/inproc/fallback.h"
#include "internal/core/inproc/loadbalance.h"
#include "internal/core/inproc/run.h"
#include "internal/core/inproc/smart_group.h"
#include "internal/failure/try.h"
#include "internal/proxycore/adapter/group.h"
#include "internal/proxycore/group/urltest.h"
#include "internal/strfmt/format.h"

namespace ostrel::core::inproc {

namespace adapter = proxycore::adapter;
namespace group = proxycore::group;

namespace {

constexpr int kMaxOwnGroupSteps = 8;
constexpr std::size_t kTestSlots = 16;

// The member the program's own group (smart, fallback, load-balance)
// would use for an unspecified network; nullopt for every other outbound.
// The own group types register here as they come.
std::optional<std::string> OwnGroupSelected(adapter::Outbound& o) {
  if (auto* sm = AsSmart(o)) return sm->Selected(std::nullopt);
  return std::nullopt;
}

std::string TypeWord(std::string_view core_type) {
  if (core_type == "selector") return "select";
  if (core_type == "urltest") return "url-test";
  if (core_type == "ostrel-smart") return "smart";
  if (core_type == "ostrel-fallback") return "fallback";
  if (core_type == "ostrel-load-balance") return "load-balance";
  return std::string(core_type);
}

// The tag of the outbound that finally carries traffic for `o`: core
// groups by their choice, then at most 8 steps through the program's own.
std::string NowOf(const adapter::OutboundManager& outbounds, adapter::Outbound& o) {
  std::string tag = adapter::RealTag(outbounds, o);
  for (int step = 0; step < kMaxOwnGroupSteps && !tag.empty(); ++step) {
    adapter::Outbound* cur = outbounds.Find(tag);
    if (cur == nullptr) break;
    auto member = OwnGroupSelected(*cur);
    if (!member) break;
    if (member->empty()) return {};
    adapter::Outbound* next = outbounds.Find(*member);
    if (next == nullptr) return *member;
    tag = adapter::RealTag(outbounds, *next);
  }
  return tag;
}

}  // namespace

failure::Result<std::vector<GroupState>> Core::Groups() {
  OSTREL_TRY_ASSIGN(auto run, running());
  std::shared_lock lock(run->gate);
  if (run->closed) return std::unexpected(ErrNotRunning());
  const adapter::OutboundManager& outbounds = run->inst->outbounds();
  std::vector<GroupState> out;
  for (adapter::Outbound* o : outbounds.All()) {
    adapter::Group* g = adapter::AsGroup(*o);
    if (g == nullptr) continue;
    GroupState s;
    s.name = o->Tag();
    s.type = TypeWord(o->Type());
    s.members = g->All();
    s.selected = g->Now(std::nullopt);
    if (!s.selected.empty()) s.now = NowOf(outbounds, *o);
    // Smart: its scores, last switch and destination moves.
    if (auto* sm = AsSmart(*o)) {
      auto view = sm->Scores();
      s.scores = std::move(view.scores);
      s.last_switch = std::move(view.last);
      s.site_moves = sm->SiteMoves();
    }
    // Fallback: its down members. Load balance: its strategy, and the
    // member used last or a fresh pick.
    if (auto* fb = dynamic_cast<Fallback*>(o)) s.unhealthy = fb->Unhealthy();
    if (auto* lb = dynamic_cast<LoadBalance*>(o)) {
      s.strategy = lb->hashing() ? "consistent-hashing" : "round-robin";
      s.selected = lb->Selected(std::nullopt);
      adapter::Outbound* m = s.selected.empty() ? nullptr : outbounds.Find(s.selected);
      s.now = m == nullptr ? std::string() : NowOf(outbounds, *m);
    }
    out.push_back(std::move(s));
  }
  return out;
}

failure::Status Core::Select(std::string_view group_tag, std::string_view member) {
  OSTREL_TRY_ASSIGN(auto run, running());
  std::shared_lock lock(run->gate);
  if (run->closed) return std::unexpected(ErrNotRunning());
  adapter::Outbound* o = run->inst->outbounds().Find(group_tag);
  if (o == nullptr) return failure::Fail(strfmt::Sprintf("group %q not found", group_tag));
  adapter::SelectorGroup* sel = adapter::AsSelector(*o);
  if (sel == nullptr) {
    return failure::Fail(
        strfmt::Sprintf("group %q is %s, only select groups can be switched", group_tag, o->Type()));
  }
  if (!sel->SelectOutbound(member)) {
    return failure::Fail(strfmt::Sprintf("group %q has no member %q", group_tag, member));
  }
  return {};
}

namespace {

// A Test call's shared state: the lanes take names in turn and write only
// their own result; the last lane to finish hands the list to the caller.
// When the instance closes under the lanes, the state goes with them and
// the caller's wait ends with a broken promise.
struct TestRun {
  Context ctx;
  std::shared_ptr<group::URLTester> tester;
  std::chrono::steady_clock::duration timeout;
  std::vector<std::pair<std::size_t, adapter::Outbound*>> todo;
  std::vector<Delay> out;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> lanes{0};
  std::promise<std::vector<Delay>> done;
};

proxycore::Awaitable<failure::Result<std::uint16_t>> TestOne(const TestRun& t, adapter::Outbound& o) {
  return t.tester->Test(o, t.timeout);
}

proxycore::Awaitable<void> Lane(std::shared_ptr<TestRun> t) {
  for (;;) {
    std::size_t k = t->next.fetch_add(1);
    if (k >= t->todo.size()) break;
    auto [i, o] = t->todo[k];
    auto r = co_await RunWithin(t->ctx, TestOne(*t, *o));
    if (r) {
      t->out[i].ms = std::max<std::int64_t>(*r, 1);
    } else {
      t->out[i].error = r.error().message;
    }
  }
  if (t->lanes.fetch_sub(1) == 1) t->done.set_value(std::move(t->out));
}

}  // namespace

failure::Result<std::vector<Delay>> Core::Test(const Context& ctx, const std::vector<std::string>& names,
                                               std::string_view url, std::chrono::nanoseconds timeout) {
  OSTREL_TRY_ASSIGN(auto run, running());
  auto t = std::make_shared<TestRun>();
  t->ctx = ctx;
  t->timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  t->out.resize(names.size());
  std::future<std::vector<Delay>> done = t->done.get_future();
  {
    std::shared_lock lock(run->gate);
    if (run->closed) return std::unexpected(ErrNotRunning());
    if (run->OnWorker()) return std::unexpected(WorkerCallError());
    for (std::size_t i = 0; i < names.size(); ++i) {
      t->out[i].name = names[i];
      adapter::Outbound* o = run->inst->outbounds().Find(names[i]);
      if (o == nullptr) {
        t->out[i].error = "not found";
      } else {
        t->todo.emplace_back(i, o);
      }
    }
    if (t->todo.empty()) return std::move(t->out);
    // One tester for the call: an https URL reads the trusted roots once.
    auto tester = group::URLTester::New(url.empty() ? group::kDefaultTestURL : url);
    if (!tester) {
      for (auto& [i, o] : t->todo) t->out[i].error = tester.error().message;
      return std::move(t->out);
    }
    t->tester = std::move(*tester);
    // At most 16 lanes: never more than 16 tests at once, however many names.
    std::size_t lanes = std::min(kTestSlots, t->todo.size());
    t->lanes = lanes;
    for (std::size_t l = 0; l < lanes; ++l) {
      asio::co_spawn(run->inst->context().NextExecutor(), Lane(t), asio::detached);
    }
  }
  t.reset();
  try {
    return done.get();
  } catch (const std::future_error&) {
    return std::unexpected(ErrNotRunning());
  }
}

}  // namespace ostrel::core::inproc
