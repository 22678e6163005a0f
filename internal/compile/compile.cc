#include "internal/compile/compile.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/compile/build.h"
#include "internal/compile/compiler.h"
#include "internal/compile/nodes.h"
#include "internal/cores/cores.h"
#include "internal/netaddr/addr.h"
#include "internal/profile/network.h"

namespace ostrel::compile {

using namespace std::string_view_literals;

using tree::Tree;

namespace {

// What the engine refuses in any node's objects, checked here as well: a
// node stands in for these whether or not the engine's own check is hooked
// in. Empty when none applies.
std::string ServerFault(const NodeObjects& o) {
  auto address = [](const Tree& t, std::string_view host_key, std::string_view port_key) -> std::string {
    if (!t.contains(host_key) && !t.contains(port_key)) return {};
    const Tree* host = t.contains(host_key) ? &t[std::string(host_key)] : nullptr;
    if (host == nullptr || !host->is_string() || host->get_ref<const std::string&>().empty()) {
      return strfmt::Sprintf("%s: missing server address", host_key);
    }
    const std::string& h = host->get_ref<const std::string&>();
    if (std::ranges::any_of(h, [](unsigned char c) { return c <= ' ' || c == 0x7f; })) {
      return strfmt::Sprintf("%s: %q is no address", host_key, h);
    }
    const Tree* port = t.contains(port_key) ? &t[std::string(port_key)] : nullptr;
    // Hopping QUIC nodes may go by their port list alone.
    const bool hops = t.contains("server_ports") && !t["server_ports"].empty();
    if (hops && (port == nullptr || (port->is_number_integer() && port->get<std::int64_t>() == 0))) return {};
    if (port == nullptr || !port->is_number_integer() || port->get<std::int64_t>() < 1 ||
        port->get<std::int64_t>() > 65535) {
      return strfmt::Sprintf("%s: expected a port from 1 to 65535", port_key);
    }
    return {};
  };
  auto named = [](const Tree& t) { return t.contains("tag") && t["tag"].is_string() && !t["tag"].empty(); };
  for (const Tree& out : o.outbounds) {
    if (!out.is_object()) continue;
    if (!named(out)) return "no name";
    if (auto f = address(out, "server", "server_port"); !f.empty()) return f;
  }
  if (o.endpoint && o.endpoint->is_object()) {
    if (!named(*o.endpoint)) return "no name";
    if (o.endpoint->contains("peers")) {
      for (const Tree& peer : (*o.endpoint)["peers"]) {
        if (auto f = address(peer, "address", "port"); !f.empty()) return "peer " + f;
      }
    }
  }
  return {};
}

}  // namespace

bool Mobile(std::string_view platform) { return platform == "ios" || platform == "android"; }

failure::Result<ListenAddress> SplitListen(std::string_view address) {
  auto hp = netaddr::SplitHostPort(address);
  if (!hp) return std::unexpected(strfmt::Errorf("listen address %q: %w", address, hp.error()));
  auto port = netaddr::ParsePort(hp->port);
  if (!port || *port == 0) return failure::Fail(strfmt::Sprintf("listen address %q: bad port", address));
  return ListenAddress{std::move(hp->host), *port};
}

failure::Result<Result> CoreConfig(const profile::Resolved& resolved, CoreConfigOptions options) {
  if (auto bad = profile::CheckNetwork(resolved.profile)) return failure::Fail(bad->ToError());
  if (Mobile(options.platform)) {
    profile::Resolved copy = resolved;
    copy.profile.tun = true;
    options.dns_listen.clear();
    options.controller_address.clear();
    options.controller_secret.clear();
    return Compiler(copy, std::move(options)).Run();
  }
  return Compiler(resolved, std::move(options)).Run();
}

Compiler::Compiler(const profile::Resolved& resolved, CoreConfigOptions options)
    : resolved_(resolved), profile_(resolved.profile), options_(std::move(options)) {}

bool Compiler::mobile() const { return Mobile(options_.platform); }

// Each node's objects and the engine's check of them, in node order (an
// empty refusal: none, or the engine runs it). A large profile spreads the
// nodes over a few threads; the calling thread runs `beside` meanwhile, then
// takes nodes too. A node answered from the kept answers is only compared
// on those threads: its objects are built by the caller, on its own thread,
// as it lays them out, since objects a worker thread builds and the caller
// frees cost both heaps more than the building saves.
std::vector<std::string> Compiler::CheckNodes(std::vector<failure::Result<NodeObjects>>& objects,
                                              std::vector<char>& unbuilt, const std::function<void()>& beside) const {
  const auto& nodes = resolved_.nodes;
  objects.assign(nodes.size(), NodeObjects{});
  unbuilt.assign(nodes.size(), 0);
  std::vector<std::string> refusals(nodes.size());
  // Made on the first node not checked before: making it loads the trust store.
  const bool checking = static_cast<bool>(NewOutboundCheck());
  OutboundCheck check;
  std::once_flag made;
  NodeChecks* memo = checking ? options_.node_checks.get() : nullptr;
  const std::shared_ptr<const NodeChecks::Map> known = memo != nullptr ? memo->Load() : nullptr;
  // The held answers still true, pointing into `known`, which outlives the
  // compile's use of them: no count of the answers is touched per node.
  std::vector<const NodeChecks::Map::value_type*> held(known ? nodes.size() : 0);
  // The new answers to keep. Their records are copied once every node is
  // done, so that the copies, which outlive the compile, lie together in the
  // heap instead of between the objects it frees (a heap full of small holes
  // slows every later compile).
  std::vector<char> fresh(memo != nullptr ? nodes.size() : 0);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> new_answers{false};  // an answer not held, or one no longer true
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < nodes.size();) {
      // The same record builds the same objects, which passed the server
      // test when the answer was kept.
      if (known && !nodes[i].missing_credentials) {
        if (auto it = known->find(nodes[i].name); it != known->end() && it->second->node == nodes[i]) {
          held[i] = &*it;
          unbuilt[i] = 1;
          if (!it->second->refusal.empty()) refusals[i] = it->second->refusal;
          continue;
        }
      }
      objects[i] = NodeConfig(nodes[i]);
      if (!objects[i] || nodes[i].missing_credentials) continue;
      const NodeObjects& o = *objects[i];
      if (std::string fault = ServerFault(o); !fault.empty()) {
        refusals[i] = std::move(fault);
        continue;
      }
      if (!checking) continue;
      new_answers.store(true, std::memory_order_relaxed);
      std::call_once(made, [&check] { check = NewOutboundCheck()(); });
      if (!check) continue;
      auto s = check(o);
      if (!s) refusals[i] = s.error().message;
      // A refusal of what the objects hold stays true while they do.
      if (memo != nullptr && (s || s.error().Is(failure::kInvalid))) fresh[i] = true;
    }
  };
  constexpr std::size_t kNodesPerThread = 128;
  const std::size_t threads = std::min<std::size_t>({8, cores::Usable(), nodes.size() / kNodesPerThread});
  {
    std::vector<std::jthread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    if (beside) beside();
    work();
  }
  // Each node answered from the memo, and each answer held used: it stays.
  const bool same =
      known && !new_answers.load() &&
      static_cast<std::size_t>(std::ranges::count_if(held, [](const auto* h) { return h != nullptr; })) ==
          known->size();
  if (memo != nullptr && !same) {
    std::vector<std::shared_ptr<const NodeChecks::Checked>> answers(nodes.size());
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      if (!fresh[i]) continue;
      answers[i] = std::make_shared<const NodeChecks::Checked>(NodeChecks::Checked{nodes[i], refusals[i]});
    }
    auto kept = std::make_shared<NodeChecks::Map>();
    kept->reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (answers[i]) {
        kept->emplace(nodes[i].name, std::move(answers[i]));
      } else if (!held.empty() && held[i] != nullptr) {
        kept->emplace(nodes[i].name, held[i]->second);
      }
    }
    memo->Store(std::move(kept));
  }
  return refusals;
}

failure::Result<Result> Compiler::Run() {
  Tree outbounds = Tree::array();
  outbounds.get_ref<Tree::array_t&>().reserve(resolved_.nodes.size() + resolved_.groups.size() + 8);
  Tree endpoints = Tree::array();

  const auto& nodes = resolved_.nodes;
  // The inbounds, route and DNS sections need nothing of the nodes but the
  // tailnet outbounds' tags: without those they compile while the nodes are
  // checked, and their warnings follow those of the nodes and groups.
  const bool tailnet = options_.platform == "darwin" && profile_.tun_preserve_tailscale;
  std::optional<failure::Result<Tree>> inbounds_r, route_r, dns_r;
  auto sections = [&] {
    if (!(inbounds_r = Inbounds())->has_value()) return;
    if (!(route_r = Route())->has_value()) return;
    dns_r = DNS();
  };
  std::vector<failure::Result<NodeObjects>> node_objects;
  std::vector<char> unbuilt;
  std::vector<std::string> refusals = CheckNodes(node_objects, unbuilt, tailnet ? std::function<void()>() : sections);
  std::vector<std::string> section_warnings = std::exchange(result_.warnings, {});

  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const node::Node& n = nodes[i];
    // Taken out of the list, so each node's leftovers are freed as soon as
    // it is laid out.
    failure::Result<NodeObjects> objects = std::move(node_objects[i]);
    // A node the engine cannot run stands in as a "block" outbound of its
    // name: the document still starts, groups keep the member, and the
    // node comes back once the engine learns its form.
    std::string refusal = std::move(refusals[i]);
    if (unbuilt[i] && refusal.empty()) objects = NodeConfig(n);
    if (!objects) {
      refusal = objects.error().message;
      if (std::string prefix = strfmt::Sprintf("node %q: ", n.name); refusal.starts_with(prefix)) {
        refusal.erase(0, prefix.size());
      }
    }
    if (!refusal.empty() || !objects) {
      Warn("node %q: the engine cannot run it: %s; it refuses connections", n.name, refusal);
      outbounds.push_back(build::Obj("type", "block", "tag", n.name));
      continue;
    }
    for (const auto& w : objects->warnings) Warn("node %q: %s", n.name, w);
    if (auto via = resolved_.chains.find(n.name);
        via != resolved_.chains.end() && !via->second.empty() && !n.missing_credentials) {
      if (objects->endpoint) {
        (*objects->endpoint)["detour"] = via->second;
      } else if (!objects->outbounds.empty()) {
        objects->outbounds.back()["detour"] = via->second;
      }
    }
    for (auto& o : objects->outbounds) outbounds.push_back(std::move(o));
    if (objects->endpoint) endpoints.push_back(std::move(*objects->endpoint));
  }

  bool reject_member = false;
  for (const auto& g : resolved_.groups) {
    if (std::find(g.members.begin(), g.members.end(), "REJECT") != g.members.end()) reject_member = true;
    outbounds.push_back(Group(g));
  }
  outbounds.push_back(Tree{{"type", "direct"}, {"tag", "DIRECT"}});
  if (options_.platform == "darwin" && profile_.tun_preserve_tailscale) {
    AddTailnetOutbounds(outbounds, endpoints);
  }
  if (reject_member) outbounds.push_back(Tree{{"type", "block"}, {"tag", "REJECT"}});

  if (tailnet) sections();
  for (auto& w : section_warnings) result_.warnings.push_back(std::move(w));
  failure::Result<Tree>& inbounds = *inbounds_r;
  if (!inbounds) return std::unexpected(std::move(inbounds.error()));
  failure::Result<Tree>& route = *route_r;
  if (!route) return std::unexpected(std::move(route.error()));

  const std::size_t n = route->contains("rules") ? (*route)["rules"].size() : 0;
  if (n > 0) {
    result_.rule_origin = std::move(rule_origins_);
    result_.rule_origin.resize(n, -1);
    if (!rule_tables_.empty()) {
      result_.rule_layer.assign(n, std::string());
      for (const auto& [i, t] : rule_tables_) {
        if (i < n) result_.rule_layer[i] = "sub_rules:" + t;
      }
    }
  }

  failure::Result<Tree>& dns = *dns_r;
  if (!dns) return std::unexpected(std::move(dns.error()));
  ConfigureQuad100Caching(*dns, *route);

  if (!rule_sets_.empty()) (*route)["rule_set"] = std::move(rule_sets_);

  Tree doc(Tree::value_t::object);
  build::Reserve(doc, 8);
  doc["log"] =
      Tree{{"level", options_.log_level.empty() ? std::string("warn") : options_.log_level}, {"timestamp", true}};
  doc["dns"] = std::move(*dns);
  doc["inbounds"] = std::move(*inbounds);
  doc["outbounds"] = std::move(outbounds);
  doc["route"] = std::move(*route);
  if (!endpoints.empty()) doc["endpoints"] = std::move(endpoints);

  Tree experimental = Tree::object();
  if (!options_.cache_file.empty()) {
    Tree cache = {{"enabled", true}, {"path", options_.cache_file}};
    if (profile_.UsesFakeIP()) cache["store_fakeip"] = true;
    experimental["cache_file"] = std::move(cache);
  }
  if (!options_.controller_address.empty()) {
    experimental["clash_api"] =
        Tree{{"external_controller", options_.controller_address}, {"secret", options_.controller_secret}};
    doc["route"]["find_process"] = true;
  }
  if (!experimental.empty()) doc["experimental"] = std::move(experimental);

  result_.config = std::move(doc);
  return std::move(result_);
}

void Compiler::AddTailnetOutbounds(Tree& outbounds, const Tree& endpoints) {
  std::set<std::string, std::less<>> taken;
  for (const Tree* list : std::initializer_list<const Tree*>{&outbounds, &endpoints}) {
    for (const auto& o : *list) {
      if (o.contains("tag") && o["tag"].is_string()) taken.insert(o["tag"].template get<std::string>());
    }
  }
  auto free_tag = [&](std::string_view base) {
    std::string tag(base);
    for (int i = 1; taken.contains(tag); ++i) tag = strfmt::Sprintf("%s-%d", base, i);
    taken.insert(tag);
    return tag;
  };
  tailnet_direct_tag_ = free_tag("tailscale-direct");
  outbounds.push_back(Tree{{"type", "ostrel-tailscale-direct"}, {"tag", tailnet_direct_tag_}});
  if (profile_.mode != "rule") return;
  bool sensitive = false;
  for (const profile::Rule* r : AllRules()) {
    if (AddressSensitiveDirect(*r)) {
      sensitive = true;
      break;
    }
  }
  if (!sensitive) return;
  tailnet_resolve_tag_ = free_tag("tailscale-direct-resolve");
  outbounds.push_back(Tree{{"type", "ostrel-tailscale-direct"}, {"tag", tailnet_resolve_tag_}, {"resolve", "direct"}});
  const bool policy = std::any_of(profile_.dns.policy.begin(), profile_.dns.policy.end(),
                                  [](const profile::DNSPolicy& p) { return p.server != "direct"; });
  if (!policy) return;
  tailnet_policy_tag_ = free_tag("tailscale-direct-policy");
  outbounds.push_back(Tree{{"type", "ostrel-tailscale-direct"}, {"tag", tailnet_policy_tag_}, {"resolve", "policy"}});
}

std::string Compiler::GeoSite(std::string_view name) {
  std::string tag = "geosite-" + std::string(name);
  AddGeoSet(tag, (options_.geosite_base.empty() ? std::string(kGeoSiteBaseURL) : options_.geosite_base) + tag +
                     ".srs");
  return tag;
}

std::string Compiler::GeoIP(std::string_view name) {
  std::string tag = "geoip-" + std::string(name);
  AddGeoSet(tag, (options_.geoip_base.empty() ? std::string(kGeoIPBaseURL) : options_.geoip_base) + tag + ".srs");
  return tag;
}

namespace {

Tree Placeholder(const std::string& tag) {
  return Tree{
      {"type", "inline"}, {"tag", tag}, {"rules", Tree::array({Tree{{"domain", Tree::array({kNeverDomain})}}})}};
}

Tree LocalSet(const std::string& tag, const LocalRuleSet& local) {
  return Tree{{"type", "local"},
              {"tag", tag},
              {"format", local.format.empty() ? std::string("binary") : local.format},
              {"path", local.path}};
}

}  // namespace

void Compiler::AddGeoSet(const std::string& tag, std::string url) {
  if (rule_set_tags_.contains(tag)) return;
  result_.geo_sets.push_back(GeoSet{tag, std::move(url)});
  rule_set_tags_.insert(tag);
  std::string key = std::string(kLocalGeoPrefix) + tag;
  auto local = options_.local_rule_sets.find(key);
  if (local != options_.local_rule_sets.end() && !local->second.path.empty()) {
    rule_sets_.push_back(LocalSet(tag, local->second));
    return;
  }
  rule_sets_.push_back(Placeholder(tag));
  result_.pending.push_back(std::move(key));
}

std::string Compiler::UserRuleSet(std::string_view name) {
  std::string tag = "set-" + std::string(name);
  if (rule_set_tags_.contains(tag)) return tag;
  const bool declared = std::any_of(profile_.rule_sets.begin(), profile_.rule_sets.end(),
                                    [&](const profile::RuleSet& s) { return s.name == name; });
  if (!declared) return tag;
  rule_set_tags_.insert(tag);
  // A local entry without a file counts as missing, and one without a
  // format is the binary form, as for the geo sets: the core refuses a
  // local set with an empty path or format.
  auto local = options_.local_rule_sets.find(std::string(name));
  if (local != options_.local_rule_sets.end() && !local->second.path.empty()) {
    rule_sets_.push_back(LocalSet(tag, local->second));
    return tag;
  }
  rule_sets_.push_back(Placeholder(tag));
  result_.pending.emplace_back(name);
  return tag;
}

bool Compiler::HasLocalASN(std::string_view value) const {
  auto it = options_.local_rule_sets.find(std::string(kLocalASNPrefix) + std::string(value));
  return it != options_.local_rule_sets.end() && !it->second.path.empty();
}

bool Compiler::HasASNData(const profile::Rule& rule) {
  bool ok = true;
  rule.Walk([&](const profile::Rule& r) {
    if (r.type != "IP-ASN"sv || HasLocalASN(r.value)) return;
    Warn("IP-ASN %s: rule skipped until rule-list data is downloaded; run ostrel rulelist update", r.value);
    ok = false;
  });
  return ok;
}

}  // namespace ostrel::compile
