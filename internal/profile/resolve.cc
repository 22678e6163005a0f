/*
 * Turns a parsed profile into the nodes, groups, chains, hosts and rules to be used, collecting
 * its problems along the way instead of stopping at the first. A Resolver does this in one run:
 * override edits come first, then nodes and groups claim their names in one registry, and chains,
 * rules and listeners look names up there afterwards. The order of the stages matters, because
 * each relies on what earlier ones have registered or counted. Any problem makes the whole run
 * fail, while warnings travel with the result. The functions after the class start such runs, or
 * offer the line limit and the loop check by themselves.
 */
#include "internal/profile/resolve.h"

#include <algorithm>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <re2/re2.h>
#include <re2/set.h>

#include "internal/duration/duration.h"
#include "internal/profile/choices.h"
#include "internal/profile/text.h"
#include "internal/strfmt/format.h"

namespace ostrel::profile {
namespace {

using strfmt::Sprintf;

// Starts the source of a subscription's node, as in "subscription:A". LimitLines compares sources
// as text, so both places must build them from this prefix.
constexpr std::string_view kSubscriptionScope = "subscription:";

using Graph = std::unordered_map<std::string_view, std::vector<std::string_view>>;

// Being transparent, it lets the registry look up a string_view without building a std::string for
// each query.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Walks the graph depth first and returns the first loop as text. It keeps its own stack, so a
// long chain cannot exhaust the call stack. The views point into the caller's strings, which must
// outlive the call.
failure::Status Cycle(const std::vector<std::string_view>& starts, const Graph& graph) {
  // kNew has to be 0, since looking up a name not seen before creates its state as zero.
  enum : char { kNew = 0, kOnPath = 1, kDone = 2 };
  std::unordered_map<std::string_view, char> state;
  state.reserve(graph.size());
  std::vector<std::string_view> path;
  struct Frame {
    std::string_view name;
    const std::vector<std::string_view>* edges;
    std::size_t next;
  };
  std::vector<Frame> stack;
  // Keeps state, path and stack in step: path holds the names of the open frames in the same
  // order, so a loop can be read straight from it.
  auto enter = [&](std::string_view name, const std::vector<std::string_view>* edges) {
    state[name] = kOnPath;
    path.push_back(name);
    stack.push_back(Frame{name, edges, 0});
  };
  for (std::string_view start : starts) {
    auto it = graph.find(start);
    // A start without edges of its own cannot be in a loop, and one already reached from an
    // earlier start needs no second walk.
    if (it == graph.end() || state[start] != kNew) continue;
    enter(start, &it->second);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.edges->size()) {
        state[top.name] = kDone;
        path.pop_back();
        stack.pop_back();
        continue;
      }
      // The counter moves on before the walk goes deeper, so it resumes at the following edge when
      // it returns. The name is copied out because enter() may reallocate the stack and leave
      // `top` dangling.
      const std::string_view next = (*top.edges)[top.next++];
      auto edges = graph.find(next);
      if (edges == graph.end()) continue;
      const char st = state[next];
      // Everything below a finished name has been walked without finding a loop. Skipping it keeps
      // the work linear even when many groups share members.
      if (st == kDone) continue;
      if (st == kOnPath) {
        // Cuts off the way into the loop. With a -> b -> c -> b the path is a, b, c and the text
        // becomes "b -> c -> b".
        auto first = std::find(path.begin(), path.end(), next);
        std::string text;
        for (auto p = first; p != path.end(); ++p) {
          text += *p;
          text += " -> ";
        }
        text += next;
        return failure::Fail(Sprintf("%s: %s", kCycleCode, text), std::string(kCycleCode));
      }
      enter(next, &edges->second);
    }
  }
  return failure::Ok();
}

// Good for one Run, which moves the result out. The source and country functions are held by
// reference, so they must live until Run returns; the functions below create and run it in one
// expression for that reason.
class Resolver {
 public:
  Resolver(const Profile& in, const SubscriptionNodes& subs, const CountryOf& country, bool groups_only = false)
      : in_(in), subs_(subs), country_(country), groups_only_(groups_only) {}
  // One that takes `in` over for the resolution's own copy.
  Resolver(Profile&& in, const SubscriptionNodes& subs, const CountryOf& country)
      : in_(in), owned_(&in), subs_(subs), country_(country) {}
  // One that also takes the rule lines as already read.
  Resolver(Profile&& in, std::vector<Rule>&& rules, const SubscriptionNodes& subs, const CountryOf& country)
      : in_(in), owned_(&in), subs_(subs), country_(country), given_(std::move(rules)) {}

  // Problems are reported in the order of the stages. A failed stage does not end the run, so one
  // call shows a user the mistakes of several sections.
  failure::Result<Resolved> Run() {
    // Mode.
    if (std::ranges::find(kModes, in_.mode) == kModes.end()) {
      Problem(Sprintf("mode %q: want rule, global or direct", in_.mode));
    }
    // Gateway.
    for (const failure::Error& e : CheckGateway(in_)) Problem(e.message);
    // Overrides.
    const std::vector<OverrideError> override_errors = CheckOverrides(in_);
    for (const OverrideError& e : override_errors) Problem(e.Text());
    const bool overrides_ok = override_errors.empty();
    // Override routes. A resolution that keeps no profile reads the
    // input where the pass would only copy it.
    if (groups_only_ && (!overrides_ok || !EditsRoutes(in_))) {
      // r_.profile stays empty on this path, which is why later stages read the profile through p_
      // only.
      p_ = &in_;
    } else if (overrides_ok) {
      // An owned profile is moved from here, so in_ must not be read after this step. The pass can
      // also hand back the rule lines it parsed, which Rules() then reuses.
      OverrideRoutes routes =
          owned_ != nullptr ? WithOverrideRoutes(std::move(*owned_), &parsed_) : WithOverrideRoutes(in_, &parsed_);
      r_.profile = std::move(routes.profile);
      r_.override_owner = std::move(routes.owner);
      for (OverrideWarning& w : routes.warnings) Keep(std::move(w));
    } else {
      // With broken overrides the profile is taken unedited, so the remaining stages still check
      // it and report their own problems.
      r_.profile = owned_ != nullptr ? std::move(*owned_) : in_;
    }
    // Override clashes.
    for (const OverrideWarning& c : r_.override_owner.clashes) {
      // A clash has the type of a warning but counts as a problem and fails the run.
      Problem(OverrideError{c.override, c.code, c.text}.Text());
    }
    // Node pass.
    WarningSink sink = [this](OverrideWarning w) { Keep(std::move(w)); };
    std::vector<Override> active;
    // With broken overrides the list stays empty, and the node pass then has no override to apply.
    if (overrides_ok) active = ActiveOverrides(*p_, sink);
    NodeOverrides pass(std::move(active), sink);

    // The positions must match kBuiltin, kProxy and kGroup below; Kind() adds further texts behind
    // them. DIRECT and REJECT are registered before anything else, so no node or group can take
    // those names.
    kinds_ = {"built-in", "proxy", "group"};
    Register("DIRECT", kBuiltin, false);
    Register("REJECT", kBuiltin, false);

    // The order decides who keeps a contested name: a hand-written node comes before a
    // subscription's, which is renamed, and a node added by an override comes last and is left
    // out.
    HandWritten(pass);
    Subscriptions(pass);
    Added(pass);
    // Unmatched patterns.
    if (subs_) pass.Unmatched();
    // Groups.
    GroupNames();
    GroupMembers();
    // Line limit.
    LimitLines(r_, *p_, declared_);
    // Node chains.
    Chains();
    // Cycles.
    if (auto s = CheckCycles(r_.groups, r_.chains); !s) {
      Problem(s.error().message);
      cycle_ = true;
    }
    // Global policy.
    if (!p_->global.empty() && !Registered(p_->global)) {
      Problem(Sprintf("global policy %q is not a proxy or group", p_->global));
    }
    // Must come before the DNS check and the rules, which both look up rule set names.
    RuleSets();
    // DNS.
    DNSCheck dns = CheckDNS(p_->dns, rule_sets_);
    r_.hosts = std::move(dns.hosts);
    for (const failure::Error& e : dns.failures) Problem(e.message);
    // Listener names.
    for (const Listener& l : p_->listeners) listeners_.insert(l.name);
    Rules();
    // Follows Rules(), which collects the sub-rule tables that the main rules call.
    SubRules();
    // Listeners.
    const auto known = [this](std::string_view name) { return Registered(name); };
    for (const failure::Error& e : CheckListeners(*p_, known)) Problem(e.message);
    // Network policies.
    for (const failure::Error& e : ValidatePolicies(p_->network_policies, r_.groups)) {
      Problem(e.message);
    }
    // Android.
    for (const failure::Error& e : ValidateAndroid(p_->android)) Problem(e.message);
    // Result.
    if (!problems_.empty()) {
      std::string text;
      for (const std::string& p : problems_) {
        if (!text.empty()) text += '\n';
        text += p;
      }
      return failure::Fail(failure::Error{cycle_ ? std::string(kCycleCode) : "invalid",
                                          std::move(text), std::move(problems_)});
    }
    r_.override_warnings = std::move(warnings_);
    r_.header_reach = pass.HeaderReach();
    return std::move(r_);
  }

 private:
  static constexpr std::size_t kBuiltin = 0;
  static constexpr std::size_t kProxy = 1;
  static constexpr std::size_t kGroup = 2;

  // What holds a registered name: `kind` is an index into kinds_ for messages, and `node` tells
  // whether the name may go via another policy.
  struct Holder {
    std::size_t kind = 0;
    bool node = false;
  };

  void Problem(std::string text) { problems_.push_back(std::move(text)); }

  // Keeps a warning once, at its first place, however often it is reported. The zero bytes keep
  // the fields apart: without them "ab" with "c" and "a" with "bc" would give the same key.
  void Keep(OverrideWarning w) {
    std::string key = w.override;
    key += '\0';
    key += w.code;
    key += '\0';
    key += w.text;
    key += '\0';
    key += w.node;
    if (warning_keys_.insert(std::move(key)).second) warnings_.push_back(std::move(w));
  }

  // Gives equal texts one shared index, so the registry holds a number per name instead of a
  // string. The size is read before the text is added, which makes it the index of the new entry.
  std::size_t Kind(std::string text) {
    auto [it, fresh] = kind_ids_.emplace(text, kinds_.size());
    if (fresh) kinds_.push_back(std::move(text));
    return it->second;
  }

  // Registers the name; false when it is taken.
  bool Register(const std::string& name, std::size_t kind, bool is_node) {
    // try_emplace leaves an existing entry alone, so the first holder keeps the name and is the
    // one named in messages.
    return registry_.try_emplace(name, Holder{kind, is_node}).second;
  }

  bool Registered(std::string_view name) const {
    return registry_.find(name) != registry_.end();
  }

  // The name must be registered, since at() throws otherwise. Callers come here after Registered()
  // was true or Register() refused.
  const std::string& HolderKind(const std::string& name) const {
    return kinds_[registry_.at(name).kind];
  }

  // Notes what overrides did to the node of this name. An empty `via` means none was set and
  // leaves an earlier one in place; changes are appended to those already marked.
  void Mark(const std::string& name, std::string via, std::vector<NodeChange>& changes) {
    if (!via.empty()) override_via_[name] = std::move(via);
    if (changes.empty()) return;
    NodeMark& mark = r_.node_marks[name];
    mark.changed.insert(mark.changed.end(), std::make_move_iterator(changes.begin()),
                        std::make_move_iterator(changes.end()));
  }

  void AddNode(node::Node&& n, std::string source) {
    // The source has to be stored first: after the move below, the name can no longer be read from
    // n.
    r_.sources[n.name] = std::move(source);
    r_.nodes.push_back(std::move(n));
  }

  // Hand-written nodes.
  void HandWritten(NodeOverrides& pass) {
    const std::vector<ProxyEntry>& proxies = p_->proxies;
    for (std::size_t i = 0; i < proxies.size(); ++i) {
      auto n = proxies[i].Resolve();
      if (!n) {
        Problem(Sprintf("proxies[%d]: %w", i, n.error()));
        continue;
      }
      // The empty subscription name marks a hand-written node; Subscriptions() passes the real
      // one.
      NodeOverrides::Outcome o = pass.Apply(*n, "");
      if (!o.keep) continue;
      Mark(n->name, std::move(o.via), o.changes);
      // A clash is a problem here, as the user chose the name. A subscription's node is renamed
      // instead.
      if (!Register(n->name, kProxy, true)) {
        Problem(Sprintf("%s %q: name already used by %s", "proxy", n->name, HolderKind(n->name)));
        continue;
      }
      AddNode(std::move(*n), "profile");
    }
  }

  // Subscriptions.
  void Subscriptions(NodeOverrides& pass) {
    // What the first loop gathers for the second. The nodes are only a view, so the memory behind
    // the spans must stay valid until the second loop has copied them.
    struct Fetched {
      const Subscription* sub;
      SubView view;
      std::span<const node::Node> nodes;
    };
    std::vector<Fetched> fetched;
    std::size_t total = r_.nodes.size();
    for (const Subscription& s : p_->subscriptions) {
      if (s.name.empty() || s.url.empty()) {
        Problem("subscription needs name and url");
        continue;
      }
      // Declared before the view is compiled and even when no nodes can be had, so a group that
      // uses this subscription does not add an "unknown subscription" problem.
      if (declared_.insert(s.name).second) declared_order_.push_back(s.name);
      sub_names_[s.name];
      auto view = CompileView(s);
      if (!view) {
        Problem(Sprintf("subscription %q %w", s.name, view.error()));
        continue;
      }
      // Without a source of nodes the subscriptions are still checked for their settings.
      if (!subs_) continue;
      fetched.push_back(Fetched{&s, std::move(*view), subs_(s.name)});
      total += fetched.back().nodes.size();
    }
    // Room for every node, so that each kept one is copied once, in place.
    r_.nodes.reserve(total);
    registry_.reserve(registry_.size() + total + p_->groups.size());
    for (const Fetched& f : fetched) {
      const Subscription& s = *f.sub;
      std::vector<std::string>& names = sub_names_[s.name];
      names.reserve(names.size() + f.nodes.size());
      const std::size_t kind = Kind("subscription " + s.name);
      const std::string source = std::string(kSubscriptionScope) + s.name;
      for (const node::Node& delivered : f.nodes) {
        // The filter sees the name as delivered; the shown name is worked out only for nodes that
        // stay.
        if (!f.view.Keeps(delivered.name)) continue;
        // The node is put in place first and edited there, so each path that drops it has to take
        // it off the end again.
        node::Node& n = r_.nodes.emplace_back(delivered);
        n.name = f.view.Show(delivered.name, country_);
        NodeOverrides::Outcome o = pass.Apply(n, s.name);
        if (!o.keep) {
          r_.nodes.pop_back();
          continue;
        }
        if (!Register(n.name, kind, true)) {
          // Example: if "HK" is taken, the node of subscription "A" becomes "A/HK". If that is
          // taken too, the node is left out with a warning, and the run does not fail for it.
          std::string renamed = s.name + "/" + n.name;
          if (!Register(renamed, kind, true)) {
            r_.warnings.push_back(
                Sprintf("subscription %q: node %q left out, the names %q and %q are already used",
                        s.name, n.name, n.name, renamed));
            r_.nodes.pop_back();
            continue;
          }
          n.name = std::move(renamed);
        }
        // Comes after the renaming, so marks, the subscription's names and the sources are all
        // stored under the registered name.
        Mark(n.name, std::move(o.via), o.changes);
        names.push_back(n.name);
        r_.sources.try_emplace(n.name, source);
      }
    }
  }

  // Nodes added by overrides.
  void Added(NodeOverrides& pass) {
    // Goes by the order of declaration rather than the sorted set, so added nodes follow the order
    // of the profile. Those tied to no subscription come last.
    for (const std::string& sub : declared_order_) {
      AddFrom(pass.Adds(sub), sub);
    }
    AddFrom(pass.Adds(""), "");
  }

  void AddFrom(const std::vector<AddedNode>& added, const std::string& sub) {
    for (const AddedNode& a : added) {
      auto n = a.entry.Resolve();
      if (!n) {
        Problem(OverrideError{a.override, std::string(kOverrideInvalid),
                              Sprintf("nodes.add: %v", n.error().message)}
                    .Text());
        continue;
      }
      // A taken name costs only this node and gives a warning, whereas a bad entry above is a
      // problem.
      if (Registered(n->name)) {
        Keep(OverrideWarning{a.override, std::string(kOverrideNameTaken),
                             Sprintf("nodes.add %q: left out, the name is used by %s", n->name,
                                     HolderKind(n->name)),
                             n->name});
        continue;
      }
      // Names the override in later clash messages, as in "subscription A (override o1)".
      const std::string kind =
          (sub.empty() ? std::string("proxy") : "subscription " + sub) + " (override " +
          a.override + ")";
      Register(n->name, Kind(kind), true);
      if (auto v = a.via.find(n->name); v != a.via.end()) override_via_[n->name] = v->second;
      r_.node_marks[n->name].added = a.override;
      // Makes the node a member of the groups that use the subscription, under their filters too.
      // It must happen before AddNode moves the node away.
      if (!sub.empty()) sub_names_[sub].push_back(n->name);
      AddNode(std::move(*n), sub.empty() ? std::string("profile")
                                         : std::string(kSubscriptionScope) + sub);
    }
  }

  // Group names and settings.
  void GroupNames() {
    // Settings are checked one by one, so a group can report several problems. It is registered
    // even with bad settings, which spares the lines that refer to it an "unknown" message; only a
    // group without a name is skipped.
    for (const Group& g : p_->groups) {
      if (g.name.empty()) {
        Problem("group without a name");
        continue;
      }
      static constexpr std::string_view kTypes[] = {"select", "url-test", "fallback",
                                                     "load-balance", "smart"};
      if (std::find(std::begin(kTypes), std::end(kTypes), g.type) == std::end(kTypes)) {
        Problem(Sprintf(
            "group %q: type %q, want select, url-test, fallback, load-balance or smart", g.name,
            g.type));
      }
      if (!g.strategy.empty()) {
        if (g.type == "load-balance") {
          if (g.strategy != "round-robin" && g.strategy != "consistent-hashing") {
            Problem(Sprintf("group %q: strategy %q, want round-robin or consistent-hashing",
                            g.name, g.strategy));
          }
        } else {
          Problem(Sprintf("group %q: strategy is for load-balance groups", g.name));
        }
      }
      if (g.timeout < 0) {
        Problem(Sprintf("group %q: timeout %d, want milliseconds (0 for the default)", g.name,
                        g.timeout));
      }
      if (!g.pick.empty() && g.pick != "speed") {
        Problem(Sprintf("group %q: pick %q, want speed or nothing", g.name, g.pick));
      }
      if (!Register(g.name, kGroup, false)) {
        const auto& added = r_.override_owner.groups;
        // When the clashing group came from an override, the message names that override and says
        // how to replace the existing group; otherwise it is the plain text.
        if (auto it = added.find(g.name); it != added.end()) {
          Problem(OverrideError{it->second, std::string(kOverrideGroupExists),
                                Sprintf("group %q: name already used by %s; delete it in the "
                                        "same override first",
                                        g.name, HolderKind(g.name))}
                      .Text());
        } else {
          Problem(Sprintf("%s %q: name already used by %s", "group", g.name, HolderKind(g.name)));
        }
      }
    }
  }

  // One compiled pattern with its results: for each subscription a flag per name, in the order of
  // sub_names_. The flags hold only while that list does not change, which is so once the nodes
  // are in.
  struct Filter {
    std::unique_ptr<RE2> re;
    std::unordered_map<std::string, std::vector<char>> found;  // per subscription
  };

  // Groups with the same pattern share one entry, so it is compiled once. References to entries
  // survive later insertions in an unordered_map, which lets MatchFilters keep pointers to them.
  // RE2 does not log a bad pattern here, as GroupMembers reports it.
  static Filter& Compiled(std::unordered_map<std::string, Filter>& filters,
                          const std::string& pattern) {
    auto [it, fresh] = filters.try_emplace(pattern);
    if (fresh) {
      RE2::Options opts;
      opts.set_log_errors(false);
      it->second.re = std::make_unique<RE2>(pattern, opts);
    }
    return it->second;
  }

  // Matches the names of each subscription against every group filter used
  // with it in one pass per name.
  void MatchFilters(std::unordered_map<std::string, Filter>& filters) {
    std::map<std::string, std::vector<Filter*>> by_sub;
    for (const Group& g : p_->groups) {
      if (g.filter.empty()) continue;
      Filter& f = Compiled(filters, g.filter);
      // Left out here without a word; GroupMembers reports the error under the name of the group.
      if (!f.re->ok()) continue;
      for (const std::string& use : g.use) {
        if (declared_.count(use) == 0) continue;
        std::vector<Filter*>& list = by_sub[use];
        if (std::find(list.begin(), list.end(), &f) == list.end()) list.push_back(&f);
      }
    }
    for (auto& [sub, list] : by_sub) {
      // A set pays off from two patterns on. A single one is matched in Found().
      if (list.size() < 2) continue;
      RE2::Options opts;
      opts.set_log_errors(false);
      RE2::Set set(opts, RE2::UNANCHORED);
      bool ok = true;
      // Set::Add numbers the patterns from 0 in the order added, so hit h belongs to list[h].
      // `found` below is filled in the same order for that reason.
      for (Filter* f : list) ok = ok && set.Add(f->re->pattern(), nullptr) >= 0;
      // Giving up is harmless to the result: the flags stay unfilled and Found() matches each name
      // itself.
      if (!ok || !set.Compile()) continue;
      const std::vector<std::string>& names = sub_names_[sub];
      std::vector<std::vector<char>*> found;
      for (Filter* f : list) {
        found.push_back(&f->found[sub]);
        found.back()->assign(names.size(), 0);
      }
      std::vector<int> hits;
      for (std::size_t i = 0; i < names.size(); ++i) {
        hits.clear();
        RE2::Set::ErrorInfo info{};
        // Match returns false both for "no pattern matched" and for a failure such as running out
        // of memory; only the error kind tells them apart.
        if (set.Match(names[i], &hits, &info)) {
          for (int h : hits) (*found[static_cast<std::size_t>(h)])[i] = 1;
        } else if (info.kind != RE2::Set::kNoError) {
          // Left to the filters one by one.
          for (std::vector<char>* f : found) f->clear();
          break;
        }
      }
    }
  }

  // Which names of the subscription the filter finds. Groups with the same
  // filter over the same subscription share the matching.
  const std::vector<char>& Found(Filter& filter, const std::string& use,
                                 const std::vector<std::string>& names) {
    std::vector<char>& found = filter.found[use];
    // A different size means the flags were not filled in, or were cleared after a failed set
    // match, so they are worked out here.
    if (found.size() != names.size()) {
      found.resize(names.size());
      for (std::size_t i = 0; i < names.size(); ++i) {
        found[i] = RE2::PartialMatch(names[i], *filter.re) ? 1 : 0;
      }
    }
    return found;
  }

  // Group members.
  void GroupMembers() {
    std::unordered_map<std::string, Filter> filters;
    MatchFilters(filters);
    r_.groups.reserve(p_->groups.size());
    for (const Group& g : p_->groups) {
      ResolvedGroup rg;
      static_cast<Group&>(rg) = g;
      // Read from `g` below; the members hold them.
      if (groups_only_) std::vector<std::string>().swap(rg.proxies);
      Filter* filter = nullptr;
      if (!g.filter.empty()) {
        Filter& f = Compiled(filters, g.filter);
        if (f.re->ok()) {
          // With a bad filter the pointer stays null and the group is built as if it had none, so
          // its members are still checked; the problem fails the run anyway.
          filter = &f;
        } else {
          Problem(Sprintf("group %q filter: %s", g.name, f.re->error()));
        }
      }
      // First count, then fill, so the members are reserved in one go. The flags worked out for
      // counting are reused below.
      std::size_t size = g.proxies.size();
      for (const std::string& use : g.use) {
        if (declared_.count(use) == 0) continue;
        const std::vector<std::string>& names = sub_names_[use];
        if (filter == nullptr) {
          size += names.size();
        } else {
          const std::vector<char>& found = Found(*filter, use, names);
          size += static_cast<std::size_t>(std::count(found.begin(), found.end(), 1));
        }
      }
      rg.members.reserve(size);
      // Members stand in a fixed order: the written ones, then those of each used subscription,
      // then include_all or country matches. The check at the end relies on the written ones
      // filling the first g.proxies.size() places.
      rg.members.assign(g.proxies.begin(), g.proxies.end());
      for (const std::string& use : g.use) {
        if (declared_.count(use) == 0) {
          Problem(Sprintf("group %q uses unknown subscription %q", g.name, use));
          continue;
        }
        const std::vector<std::string>& names = sub_names_[use];
        if (filter == nullptr) {
          rg.members.insert(rg.members.end(), names.begin(), names.end());
          continue;
        }
        const std::vector<char>& found = Found(*filter, use, names);
        for (std::size_t i = 0; i < names.size(); ++i) {
          if (found[i] != 0) rg.members.push_back(names[i]);
        }
      }
      if (g.include_all || !g.country.empty()) {
        // These views point into rg.members. New names are gathered in `more` because growing
        // rg.members inside the loop could move the strings and leave the views dangling.
        std::unordered_set<std::string_view> present(rg.members.begin(), rg.members.end());
        std::vector<std::string> more;
        for (const node::Node& n : r_.nodes) {
          if (present.count(n.name) != 0) continue;
          // A country narrows the choice even when include_all is set. Without a country function
          // no node matches.
          if (!g.country.empty() && !(country_ && text::EqualFold(country_(n.name), g.country))) {
            continue;
          }
          present.insert(n.name);
          more.push_back(n.name);
        }
        rg.members.insert(rg.members.end(), more.begin(), more.end());
        // No node of the wanted country must not end in the DIRECT fallback further down, so the
        // group rejects instead.
        if (!g.country.empty() && rg.members.empty()) {
          rg.members = {"REJECT"};
          rg.type = "select";
        }
      }
      // The same for a group whose subscriptions gave nothing, for example because its filter
      // matched no name.
      if (rg.members.empty() && !g.use.empty()) {
        rg.members = {"REJECT"};
        rg.type = "select";
      }
      // A group with no source of members left (its last proxies removed)
      // must not fall back to DIRECT: its traffic would leave unproxied.
      if (g.proxies.empty() && g.use.empty() && !g.include_all && g.country.empty()) {
        rg.members = {"REJECT"};
        rg.type = "select";
        r_.warnings.push_back(
            Sprintf("group %q lost all its members; it rejects until you add some", g.name));
      }
      // Picking by speed overrides the written type, so a url-test group comes out as select.
      if (g.pick == "speed") rg.type = "select";
      // Only the written members can be unknown: the others are registered
      // nodes, or REJECT in place of none.
      for (std::size_t i = 0; i < rg.members.size(); ++i) {
        const std::string& m = rg.members[i];
        if (i < g.proxies.size() && !Registered(m)) {
          Problem(Sprintf("group %q: unknown member %q", g.name, m));
        } else if (m == g.name) {
          Problem(Sprintf("group %q contains itself", g.name));
        }
      }
      // Of the groups still empty here, only one with include_all and no nodes at all is left; the
      // other cases became REJECT above.
      if (rg.members.empty()) rg.members = {"DIRECT"};
      r_.groups.push_back(std::move(rg));
    }
  }

  // Node chains.
  void Chains() {
    // An override's entry replaces the profile's for the same name. The map is sorted, so problems
    // come out in a steady order.
    std::map<std::string, std::string> table = p_->via;
    for (auto& [name, policy] : override_via_) table[name] = policy;
    for (const auto& [name, policy] : table) {
      // An empty policy means no chain, so an override can clear one the profile sets.
      if (policy.empty()) continue;
      auto holder = registry_.find(name);
      // An entry for a name that is not registered is passed over without a problem, so one
      // written for a subscription's node does not break the profile when that node is gone.
      if (holder == registry_.end()) continue;
      if (!holder->second.node) {
        Problem(Sprintf("via %q: only nodes can go via another policy", name));
      } else if (policy == "DIRECT" || policy == "REJECT") {
        Problem(Sprintf("via %q: %s is not a proxy; remove the entry to connect directly", name,
                        policy));
      } else if (policy == name) {
        Problem(Sprintf("via %q: a node cannot go via itself", name));
      } else if (Registered(policy)) {
        r_.chains[name] = policy;
      } else {
        Problem(Sprintf("via %q: unknown node or group %q", name, policy));
      }
    }
  }

  // Rule sets.
  void RuleSets() {
    for (const RuleSet& rs : p_->rule_sets) {
      if (rs.name.starts_with(kASNRuleSetPrefix)) {
        Problem(Sprintf("rule set %q: name prefix %s is reserved for IP-ASN", rs.name,
                        kASNRuleSetPrefix));
      }
      if (rs.name.empty() || rs.url.empty()) Problem("rule set needs name and url");
      if (!rs.format.empty() && rs.format != "list" && rs.format != "binary" &&
          rs.format != "source") {
        Problem(Sprintf("rule set %q: format %q, want list, binary or source", rs.name, rs.format));
      }
      // The comma separates the fields of a rule line, so a name holding one could not be referred
      // to.
      if (rs.name.find_first_of(",/\\") != std::string::npos) {
        Problem(Sprintf("rule set %q: a name cannot hold a comma or slash", rs.name));
      }
      if (!rs.interval.empty()) {
        auto d = duration::Parse(rs.interval);
        // Text that is no duration is refused, and so are zero and negative ones such as "0s".
        if (!d || d->count() <= 0) {
          Problem(Sprintf("rule set %q: interval %q, want a duration such as 24h", rs.name,
                          rs.interval));
        }
      }
      // Entered even after a problem, so rules that name this set are not reported as unknown on
      // top.
      rule_sets_.insert(rs.name);
    }
  }

  // The line check: the parsed rule, or none with the problem reported.
  bool CheckLine(const std::string& path, std::size_t i, const std::string& line, bool final,
                 Rule& out, std::optional<ParsedLine>* read = nullptr, Rule* given = nullptr) {
    // The rule comes from one of three places: one handed in by the caller, taken as already
    // valid; one the override pass parsed, with its status; or else the text, parsed here. In each
    // case the names it uses are still checked below.
    failure::Status s;
    if (given != nullptr) {
      out = std::move(*given);
    } else if (read != nullptr && read->has_value()) {
      out = std::move((*read)->rule);
      s = std::move((*read)->status);
    } else {
      s = ParseRule(line, out);
    }
    if (!s) {
      Problem(Sprintf("%s[%d] %q: %w", path, i, line, s.error()));
      return false;
    }
    std::string why;
    out.Walk([&](const Rule& c) {
      // A line gets one message, so the first unknown name stands and later ones are ignored.
      if (!why.empty()) return;
      if (c.type == "RULE-SET" && rule_sets_.count(c.value) == 0) {
        why = Sprintf("unknown rule set %q", c.value);
      } else if (c.type == "IN-NAME" && listeners_.count(c.value) == 0) {
        why = Sprintf("unknown listener %q", c.value);
      }
    });
    if (why.empty()) {
      // MATCH takes whatever reaches it, so lines after it could never apply.
      if (out.type == "MATCH" && !final) {
        // A SUB-RULE line points to a table instead of a policy, so the table must exist; its name
        // is not looked up in the registry.
        why = "MATCH must be the last rule";
      } else if (out.type == "SUB-RULE") {
        if (p_->sub_rules.count(out.sub) == 0) {
          why = Sprintf("unknown sub-rule table %q", out.sub);
        }
      } else if (!Registered(out.policy)) {
        why = Sprintf("unknown policy %q", out.policy);
      }
    }
    if (!why.empty()) {
      Problem(Sprintf("%s[%d] %q: %s", path, i, line, why));
      return false;
    }
    return true;
  }

  // Rules.
  void Rules() {
    const std::vector<std::string>& lines = p_->rules;
    if (!groups_only_) r_.rules.reserve(lines.size());
    const std::string path = "rules";
    std::size_t next_given = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      Rule rule;
      // parsed_ runs parallel to the lines but may be shorter or have gaps, hence the range check
      // here and the has_value() test below.
      std::optional<ParsedLine>* read = i < parsed_.size() ? &parsed_[i] : nullptr;
      // A line the caller read stands where the override pass left it.
      Rule* given = nullptr;
      // Example: given A and B, an override puts X in front, so the lines are X, A, B. X differs
      // from A, so the counter waits, then A and B take their given rules. If an override removed
      // A, the texts no longer meet and the rest is parsed from the text.
      if ((read == nullptr || !read->has_value()) && next_given < given_.size() && given_[next_given].line == lines[i]) {
        given = &given_[next_given++];
      }
      // A resolution for groups only still checks each line; it just does not keep the rules.
      if (!CheckLine(path, i, lines[i], i + 1 == lines.size(), rule, read, given)) continue;
      if (rule.type == "SUB-RULE") sub_roots_.push_back(rule.sub);
      if (!groups_only_) r_.rules.push_back(std::move(rule));
    }
    // Frees the caller's rules now instead of when the Resolver goes.
    std::vector<Rule>().swap(given_);
  }

  // Sub-rule tables and their nesting.
  void SubRules() {
    if (p_->sub_rules.empty()) return;
    std::map<std::string, std::vector<std::string>> edges;
    for (const auto& [name, lines] : p_->sub_rules) {
      if (!RE2::FullMatch(name, NamePattern())) {
        Problem(Sprintf(
            "sub_rules %q: name must be 1-64 letters, digits, - or _, starting with a letter or "
            "digit",
            name));
        continue;
      }
      // Checked against the registry, so a table cannot share its name with a node, a group or a
      // built-in policy.
      if (Registered(name)) {
        Problem(Sprintf("sub_rules %q: name already used by %s", name, HolderKind(name)));
        continue;
      }
      // Looking the name up creates the table, so one without lines still appears in the result.
      std::vector<Rule>* table = groups_only_ ? nullptr : &r_.sub_rules[name];
      const std::string path = "sub_rules." + name;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        Rule rule;
        // "Last" is counted per table, so each one may end in its own MATCH.
        if (!CheckLine(path, i, lines[i], i + 1 == lines.size(), rule)) continue;
        // Only lines that passed add an edge, so each edge leads to a table that exists.
        if (rule.type == "SUB-RULE") edges[name].push_back(rule.sub);
        if (table != nullptr) table->push_back(std::move(rule));
      }
    }
    if (auto s = SubRuleCycle(sub_roots_, edges); !s) Problem(s.error().message);
  }

  const Profile& in_;
  Profile* owned_ = nullptr;  // in_, when it may be moved from
  const SubscriptionNodes& subs_;
  const CountryOf& country_;
  const bool groups_only_ = false;

  Resolved r_;
  // The profile resolved: r_.profile, or in_ when that is not kept.
  const Profile* p_ = &r_.profile;
  // The rule lines read before the resolution.
  std::vector<Rule> given_;
  // The parsed form of the rule lines, where the route pass or the caller
  // read them.
  std::vector<std::optional<ParsedLine>> parsed_;
  std::vector<std::string> problems_;
  bool cycle_ = false;
  std::vector<OverrideWarning> warnings_;
  std::unordered_set<std::string> warning_keys_;

  // Built-ins, nodes and groups share one set of names, because members, chains and rules refer to
  // them by name alone.
  std::unordered_map<std::string, Holder, StringHash, std::equal_to<>> registry_;
  std::vector<std::string> kinds_;
  std::unordered_map<std::string, std::size_t> kind_ids_;

  std::map<std::string, std::string> override_via_;
  std::set<std::string, std::less<>> declared_;
  std::vector<std::string> declared_order_;
  // Names by subscription as finally registered, after renaming and with the nodes added by
  // overrides. Groups draw their members from here.
  std::unordered_map<std::string, std::vector<std::string>> sub_names_;
  std::set<std::string, std::less<>> rule_sets_;
  std::set<std::string, std::less<>> listeners_;
  std::vector<std::string> sub_roots_;
};

}  // namespace

// Scans in order and gives null when the name is missing. The pointer leads into this object's
// list, so it ends with the object or when the list grows.
const node::Node* Resolved::Node(std::string_view name) const {
  for (const node::Node& n : nodes) {
    if (n.name == name) return &n;
  }
  return nullptr;
}

const ResolvedGroup* Resolved::Group(std::string_view name) const {
  for (const ResolvedGroup& g : groups) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

failure::Result<Resolved> ResolveWith(const Profile& p, const SubscriptionNodes& subscriptions,
                                      const CountryOf& country) {
  return Resolver(p, subscriptions, country).Run();
}

// Runs the same checks but leaves out what groups do not need: rules and sub-rule tables stay
// empty, the groups' written proxies are cleared, and the profile may be empty. Do not read the
// profile from such a result.
failure::Result<Resolved> ResolveGroupsWith(const Profile& p, const SubscriptionNodes& subscriptions,
                                            const CountryOf& country) {
  return Resolver(p, subscriptions, country, true).Run();
}

failure::Result<Resolved> Resolve(const Profile& p, const SubscriptionNodes& subscriptions) {
  // Without a country function, a group that asks for a country gets no members from it and
  // rejects if it has no others.
  return ResolveWith(p, subscriptions, CountryOf());
}

// Consumes the profile even when resolving fails, as its content is moved out before most checks
// run.
failure::Result<Resolved> Resolve(Profile&& p, const SubscriptionNodes& subscriptions) {
  return Resolver(std::move(p), subscriptions, CountryOf()).Run();
}

// The rules must be in the order of p.rules. They are matched to the lines by their text, and a
// line without a match is parsed as usual.
failure::Result<Resolved> Resolve(Profile&& p, std::vector<Rule>&& rules, const SubscriptionNodes& subscriptions) {
  return Resolver(std::move(p), std::move(rules), subscriptions, CountryOf()).Run();
}

// Falls back step by step: the policy set in the profile, the first group, the first node, and
// DIRECT when there is nothing else.
std::string GlobalPolicy(const Resolved& r) {
  if (!r.profile.global.empty()) return r.profile.global;
  if (!r.groups.empty()) return r.groups.front().name;
  if (r.nodes.empty()) return "DIRECT";
  return r.nodes.front().name;
}

// Reads the settings from r.profile, so it suits a result that kept its profile; the overload
// below takes the profile separately.
void LimitLines(Resolved& r, const std::set<std::string, std::less<>>& declared) {
  LimitLines(r, r.profile, declared);
}

// Limits the main group and the url-test groups in it to nodes from one source. Both "A" and
// "subscription:A" in lines_from end as "subscription:A", and "profile" means the profile's own
// nodes.
void LimitLines(Resolved& r, const Profile& p, const std::set<std::string, std::less<>>& declared) {
  const std::string& from = p.lines_from;
  if (from.empty()) return;
  std::string want;
  if (from == "profile") {
    want = from;
  } else {
    std::string_view name = from;
    if (name.starts_with(kSubscriptionScope)) name.remove_prefix(kSubscriptionScope.size());
    // A subscription that is not declared turns the limit off; otherwise each node would be
    // removed.
    if (declared.find(name) == declared.end()) return;
    // A bare subscription name counts as that subscription.
    want = std::string(kSubscriptionScope) + std::string(name);
  }
  const std::string main = p.MainGroup();
  if (main.empty()) return;
  const ResolvedGroup* main_group = r.Group(main);
  if (main_group == nullptr) return;
  // Reaches one level down from the main group. The types are the resolved ones, so a group that
  // was turned into select earlier is not limited.
  std::set<std::string, std::less<>> limited = {main};
  for (const std::string& m : main_group->members) {
    if (const ResolvedGroup* g = r.Group(m); g != nullptr && g->type == "url-test") limited.insert(m);
  }
  for (ResolvedGroup& g : r.groups) {
    if (limited.count(g.name) == 0) continue;
    std::vector<std::string> kept;
    for (std::string& m : g.members) {
      auto src = r.sources.find(m);
      // Groups and built-in policies have no source and always stay; a node stays only if its
      // source is the wanted one.
      if (src == r.sources.end() || src->second == want) kept.push_back(std::move(m));
    }
    g.members = std::move(kept);
    // An empty group must not be left behind, so it rejects, as in GroupMembers().
    if (g.members.empty()) {
      g.members = {"REJECT"};
      g.type = "select";
    }
  }
}

// Puts group members and node chains into one graph, since a loop can run through both: group G
// holds node n, and n goes via G, which gives "G -> n -> G".
failure::Status CheckCycles(const std::vector<ResolvedGroup>& groups,
                            const std::map<std::string, std::string>& chains) {
  Graph graph;
  graph.reserve(groups.size() + chains.size());
  std::vector<std::string_view> starts;
  starts.reserve(groups.size() + chains.size());
  for (const ResolvedGroup& g : groups) {
    std::vector<std::string_view>& edges = graph[g.name];
    edges.insert(edges.end(), g.members.begin(), g.members.end());
    starts.push_back(g.name);
  }
  for (const auto& [name, via] : chains) {
    graph[name].push_back(via);
    // Starts are listed groups first, then chains by name, so the same input reports the same loop
    // although the graph itself has no order.
    starts.push_back(name);
  }
  return Cycle(starts, graph);
}

// The same walk for any graph of named lists. The copies hold views only, so both arguments must
// stay unchanged until it returns.
failure::Status FindCycle(const std::vector<std::string>& starts,
                          const std::map<std::string, std::vector<std::string>>& graph) {
  Graph g;
  for (const auto& [name, edges] : graph) {
    g[name] = std::vector<std::string_view>(edges.begin(), edges.end());
  }
  return Cycle(std::vector<std::string_view>(starts.begin(), starts.end()), g);
}

}  // namespace ostrel::profile
