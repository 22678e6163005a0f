/*
 * Checks a proxy configuration against a graph of permitted shapes, then rewrites the parts the
 * sender may not choose. BuildShape lays out the graph once, with its nodes owned by a
 * ShapeBuilder, and ConfigShape::Check walks document and graph side by side, stopping at the
 * first mismatch. SanitizeConfig fixes the order: parse, validate, rebuild the experimental
 * section, set the TUN numbers, then resolve file paths. The steps after validation rely on it,
 * since they search lists and objects whose kinds it has already settled. The shape graph is the
 * one lasting state and is not changed after it is built.
 */
#include "internal/helper/policy.h"

#include <deque>
#include <initializer_list>
#include <utility>
#include <vector>

#include "internal/failure/try.h"
#include "internal/helper/paths.h"
#include "internal/netaddr/addr.h"
#include "internal/strfmt/format.h"

namespace ostrel::helper {

namespace {

using tree::Tree;

// Marks the failure kInvalid, so a refused configuration carries the same kind as one that does
// not parse.
std::unexpected<failure::Error> Violation(std::string message) {
  return failure::Fail(std::move(message), failure::kInvalid);
}

// --- the allow-list ---

class ShapeBuilder {
 public:
  // The returned pointer stays good while more shapes are added, because a deque does not move its
  // elements when it grows at the end. A vector would break the links between shapes.
  ConfigShape* New() { return &store_.emplace_back(); }
  const ConfigShape* Scalar() { return &scalar_; }

  // An object whose space-separated `names` are scalars, plus `more`.
  ConfigShape* Object(std::string_view names,
                      std::initializer_list<std::pair<const char*, const ConfigShape*>> more = {}) {
    ConfigShape* s = New();
    AddNames(*s, names);
    // Runs after AddNames, so a name given in both places ends up with the shape from `more`, not
    // the scalar.
    for (const auto& [name, shape] : more) s->fields[name] = shape;
    return s;
  }
  void AddNames(ConfigShape& s, std::string_view names) {
    while (!names.empty()) {
      auto sp = names.find(' ');
      std::string_view n = names.substr(0, sp);
      // An empty piece, as from two spaces in a row, is skipped and does not become a permitted
      // field with an empty name.
      if (!n.empty()) s.fields[std::string(n)] = &scalar_;
      // Needed before the prefix is cut: npos + 1 wraps to 0, so nothing would be removed and the
      // loop would not end.
      if (sp == std::string_view::npos) break;
      names.remove_prefix(sp + 1);
    }
  }
  ConfigShape* Array(const ConfigShape* item) {
    ConfigShape* s = New();
    s->item = item;
    return s;
  }
  // For objects whose member names cannot be listed ahead, such as HTTP headers. The values are
  // still held to scalars or flat lists of scalars.
  ConfigShape* Data() {
    ConfigShape* s = New();
    s->data = true;
    return s;
  }

 private:
  std::deque<ConfigShape> store_;
  // One shared leaf for the plain fields. It has no member set, which is what Check reads as
  // "scalar or list of scalars".
  ConfigShape scalar_;
};

// Shapes used in several places, such as `tls` and `rules`, are single nodes that many parents
// point to, so a field added to one is permitted wherever it is used. To permit a new field, add
// its name here; a name missing from the graph makes the whole configuration fail.
ConfigShape BuildShape(ShapeBuilder& b) {
  auto* headers = b.Data();
  auto* tls = b.Object(
      "enabled server_name insecure alpn min_version max_version cipher_suites certificate certificate_path "
      "client_certificate client_certificate_path client_key client_key_path key key_path",
      {{"utls", b.Object("enabled fingerprint")},
       {"reality", b.Object("enabled public_key short_id")},
       {"ech", b.Object("enabled config config_path key key_path query_server_name")}});

  // A transport has variants and no entry for an empty type, so one that omits "type" is refused.
  auto* transport = b.New();
  transport->variants["ws"] = b.Object("type path max_early_data early_data_header_name", {{"headers", headers}});
  transport->variants["http"] = b.Object("type host path", {{"headers", headers}});
  transport->variants["httpupgrade"] = b.Object("type host path", {{"headers", headers}});
  transport->variants["grpc"] = b.Object("type service_name");

  auto* outbound = b.New();
  outbound->variants["direct"] = b.Object("type tag detour");
  outbound->variants["block"] = b.Object("type tag");
  outbound->variants["dns"] = b.Object("type tag");
  outbound->variants["ostrel-tailscale-direct"] = b.Object("type tag resolve");
  const std::pair<const char*, const char*> servers[] = {
      {"socks", "version username password"},
      {"http", "username password"},
      {"shadowsocks", "method password plugin plugin_opts udp_over_tcp"},
      {"shadowtls", "version password"},
      {"vmess", "uuid security alter_id packet_encoding global_padding authenticated_length"},
      {"vless", "uuid flow packet_encoding"},
      {"trojan", "password"},
      {"hysteria", "auth_str up_mbps down_mbps obfs server_ports hop_interval"},
      {"hysteria2", "password up_mbps down_mbps server_ports hop_interval"},
      {"tuic", "uuid password congestion_control udp_relay_mode zero_rtt_handshake heartbeat"},
      {"anytls", "password idle_session_check_interval idle_session_timeout min_idle_session"},
      {"ssh", "user password private_key private_key_path private_key_passphrase host_key host_key_algorithms"},
      {"snell", "psk version obfs_mode obfs_host"},
  };
  for (const auto& [type, names] : servers) {
    // The fields common to server outbounds come from this list, and the table above adds those of
    // the single protocol. `domain_resolver` is a scalar here, while `plain_server` below also
    // takes an object.
    auto* s = b.Object("type tag server server_port detour domain_resolver", {{"tls", tls}, {"transport", transport}});
    b.AddNames(*s, names);
    outbound->variants[type] = s;
  }
  auto* hy2 = b.Object("type tag server server_port detour domain_resolver", {{"tls", tls}, {"transport", transport}});
  b.AddNames(*hy2, "password up_mbps down_mbps server_ports hop_interval");
  // Here `obfs` is an object, while plain hysteria takes it as a scalar. The block must stay after
  // the loop, or the loop's flat shape would be the one left under "hysteria2".
  hy2->fields["obfs"] = b.Object("type password");
  outbound->variants["hysteria2"] = hy2;
  for (const char* group : {"selector", "urltest", "ostrel-fallback", "ostrel-load-balance", "ostrel-smart"}) {
    outbound->variants[group] = b.Object(
        "type tag outbounds default url interval idle_timeout tolerance timeout strategy interrupt_exist_connections");
  }

  auto* users = b.Array(b.Object("username password"));
  auto* inbound = b.New();
  inbound->variants["shadowsocks"] = b.Object("type tag listen listen_port method password");
  inbound->variants["mixed"] = b.Object("type tag listen listen_port set_system_proxy", {{"users", users}});
  inbound->variants["socks"] = b.Object("type tag listen listen_port", {{"users", users}});
  inbound->variants["http"] = b.Object("type tag listen listen_port", {{"users", users}});
  inbound->variants["direct"] = b.Object("type tag listen listen_port network");
  inbound->variants["tun"] = b.Object(
      "type tag interface_name address mtu auto_route strict_route stack route_address route_exclude_address "
      "auto_redirect include_interface exclude_interface include_package exclude_package iproute2_table_index "
      "iproute2_rule_index");

  auto* endpoint = b.New();
  endpoint->variants["wireguard"] = b.Object(
      "type tag address private_key mtu detour",
      {{"peers", b.Array(b.Object("address port public_key pre_shared_key allowed_ips reserved"))}});

  auto* rule = b.Object(
      "type mode invert inbound ip_version network protocol domain domain_suffix domain_keyword domain_regex ip_cidr "
      "ip_is_private source_ip_cidr source_ip_is_private source_mac_address port port_range source_port "
      "source_port_range process_name process_path process_path_regex package_name auth_user rule_set "
      "rule_set_ip_cidr_match_source action outbound override_address override_port server strategy query_type "
      "rewrite_ttl answer authority additional rcode match_response disable_cache disable_optimistic_cache");
  auto* rules = b.Array(rule);
  // Closes a cycle: a rule may hold a list of rules of the same shape. The graph sets no end to
  // this nesting, so the depth limit in Check is what bounds it.
  rule->fields["rules"] = rules;

  auto* rule_set = b.New();
  // Check looks up an empty type when "type" is absent, so this entry lets a rule set without a
  // type pass with the same fields as an inline one.
  rule_set->variants[""] = b.Object("type tag", {{"rules", rules}});
  rule_set->variants["inline"] = b.Object("type tag", {{"rules", rules}});
  rule_set->variants["local"] = b.Object("type tag format path");
  rule_set->variants["remote"] = b.Object("type tag format url download_detour update_interval initial_path");

  auto* resolver = b.Object("server strategy disable_cache disable_optimistic_cache");
  auto* resolver_or_name = b.New();
  *resolver_or_name = *resolver;
  // Set on the copy alone. A DNS server may name its resolver by a bare string, while the route's
  // default resolver, which uses the uncopied shape, must be an object.
  resolver_or_name->string_shorthand = true;
  auto* dns_server = b.New();
  dns_server->variants["ostrel-tailscale-dns"] = b.Object("type tag server server_port network");
  auto* plain_server = b.Object("type tag server server_port path detour inet4_range inet6_range interface",
                                {{"tls", tls}, {"domain_resolver", resolver_or_name}});
  for (const char* t : {"udp", "tcp", "tls", "https", "quic", "h3", "local", "dhcp", "fakeip"}) {
    dns_server->variants[t] = plain_server;
  }

  // Returned by value, but its pointers lead into the builder's store, so the builder must outlive
  // the result.
  ConfigShape top;
  ShapeBuilder& s = b;
  top.fields["$schema"] = s.Scalar();
  top.fields["log"] = s.Object("disabled level output timestamp");
  top.fields["certificate"] = s.Object("store certificate certificate_path");
  top.fields["dns"] = s.Object("final strategy independent_cache reverse_mapping cache_capacity disable_cache "
                               "disable_expire",
                               {{"servers", s.Array(dns_server)}, {"rules", rules}});
  top.fields["inbounds"] = s.Array(inbound);
  top.fields["outbounds"] = s.Array(outbound);
  top.fields["endpoints"] = s.Array(endpoint);
  top.fields["route"] = s.Object("final auto_detect_interface find_process find_neighbor",
                                 {{"default_domain_resolver", resolver}, {"rules", rules}, {"rule_set", s.Array(rule_set)}});
  top.fields["experimental"] = s.Object(
      "", {{"cache_file", s.Object("enabled path store_fakeip")},
           {"clash_api", s.Object("external_controller secret external_ui external_ui_download_url "
                                  "external_ui_download_detour")}});
  return top;
}

// Null is not a scalar here, so a null value is refused even for a permitted field.
bool IsScalar(const Tree& v) { return v.is_boolean() || v.is_number() || v.is_string(); }

// A numeric loopback address (127.0.0.0/8, ::1) with a port.
bool LoopbackController(std::string_view addr) {
  // A host name such as "localhost" does not count: the host must parse as a numeric address. An
  // address that cannot be split into host and port is not loopback either.
  auto hp = netaddr::SplitHostPort(addr);
  if (!hp) return false;
  auto ip = netaddr::Addr::Parse(hp->host);
  return ip && ip->IsLoopback();
}

// The value must be a string; callers test that first so they can give their own message.
failure::Result<std::string> Resolve(const PathResolver& resolve, const Tree& v) { return resolve(v.get<std::string>()); }

// Every "*_path" member but "process_path", anywhere but inside "headers".
failure::Status RewritePaths(Tree& node, const PathResolver& resolve) {
  // Walks the tree depth first and changes it in place. Scalars end the descent. A failure leaves
  // earlier paths already replaced, so the caller must drop the tree.
  if (node.is_array()) {
    for (auto& e : node) OSTREL_RETURN_IF_ERROR(RewritePaths(e, resolve));
    return {};
  }
  if (!node.is_object()) return {};
  for (auto& [key, value] : node.items()) {
    // Header names are free text, so a header called "x_path" holds a header value and not a file
    // name.
    if (key == "headers") continue;
    // A member named plainly "path" does not match, which leaves a transport's URL path and the
    // cache file's path alone. "process_path" is a pattern to match against, not a file to open.
    if (key.size() > 5 && key.ends_with("_path") && key != "process_path") {
      if (value.is_string()) {
        OSTREL_TRY_ASSIGN(std::string p, Resolve(resolve, value));
        value = std::move(p);
      } else if (value.is_array()) {
        Tree out = Tree::array();
        for (const auto& e : value) {
          if (!e.is_string()) return Violation("file path array must contain only strings");
          OSTREL_TRY_ASSIGN(std::string p, Resolve(resolve, e));
          out.push_back(std::move(p));
        }
        value = std::move(out);
      } else {
        return Violation("file path must be a string or an array of strings");
      }
    }
    // Also runs on a value just rewritten, with no effect: it is now a string or a list of
    // strings, and neither holds a member to match.
    OSTREL_RETURN_IF_ERROR(RewritePaths(value, resolve));
  }
  return {};
}

}  // namespace

// Tests the kinds in a fixed order: shorthand, list, object, scalar. Messages name the kind of
// violation but not the field or value.
failure::Status ConfigShape::Check(const Tree& value, int depth) const {
  // Depth 64 is accepted and 65 refused. The test comes before the value is looked at, so it also
  // bounds the recursion through nested rules.
  if (depth > kMaxConfigDepth) return Violation("helper: config nesting exceeds policy limit");
  if (string_shorthand && value.is_string()) return {};
  if (item != nullptr) {
    if (!value.is_array()) return Violation("helper: expected config array");
    for (const auto& e : value) OSTREL_RETURN_IF_ERROR(item->Check(e, depth + 1));
    return {};
  }
  if (!fields.empty() || !variants.empty() || data) {
    if (!value.is_object()) return Violation("helper: expected config object");
    if (!variants.empty()) {
      // A missing or non-string "type" is looked up as the empty string, which passes just where
      // the shape has a variant of that name.
      std::string type;
      if (auto it = value.find("type"); it != value.end() && it->is_string()) type = it->get<std::string>();
      auto v = variants.find(type);
      if (v == variants.end()) return Violation("helper: unsupported config type");
      // The same object is checked again by the chosen variant, so each variant must list "type"
      // among its own fields. Choosing costs one level: for an outbound, the list is at depth 1,
      // the element at 2 and its variant at 3.
      return v->second->Check(value, depth + 1);
    }
    static const ConfigShape scalar;
    for (const auto& [key, member] : value.items()) {
      const ConfigShape* shape = &scalar;
      if (!data) {
        auto f = fields.find(key);
        // An unlisted name refuses the document; it is not silently dropped.
        if (f == fields.end()) return Violation("helper: unsupported config field");
        shape = f->second;
      }
      OSTREL_RETURN_IF_ERROR(shape->Check(member, depth + 1));
    }
    return {};
  }
  if (IsScalar(value)) return {};
  // A leaf also takes a flat list, so "address" may be one string or several. An empty list
  // passes, while a list inside a list does not.
  if (value.is_array()) {
    for (const auto& e : value) {
      if (!IsScalar(e)) return Violation("helper: invalid config data list");
    }
    return {};
  }
  return Violation("helper: invalid config scalar");
}

const ConfigShape& HelperConfigShape() {
  // Both objects are left allocated for the life of the process, so the pointers from the shape
  // into the builder stay valid, even during shutdown. The builder must come first. Static
  // initialisation runs once, also with several threads.
  static ShapeBuilder* builder = new ShapeBuilder();
  static const ConfigShape* shape = new ConfigShape(BuildShape(*builder));
  return *shape;
}

// Splits options at unescaped ";" and compares each key with the plugin's list. Values are skipped
// without being judged, so the list must hold just the keys whose values need no check.
failure::Status ValidatePluginOptions(std::string_view plugin, std::string_view options) {
  if (options.size() > 65536) return Violation("helper: plugin options exceed the size limit");
  std::vector<std::string_view> allowed;
  if (plugin.empty()) {
    // The usual case for an entry that has no plugin at all.
    if (options.empty()) return {};
    return Violation("helper: plugin options require a supported plugin");
  }
  if (plugin == "obfs-local") {
    allowed = {"obfs", "obfs-host"};
  } else if (plugin == "v2ray-plugin") {
    allowed = {"tls", "certRaw", "mode", "host", "path", "mux"};
  } else {
    return Violation("helper: unsupported plugin");
  }
  std::size_t i = 0;
  while (i < options.size()) {
    std::string key;
    bool in_key = true;
    for (; i < options.size(); ++i) {
      char c = options[i];
      if (c == '\\') {
        if (i + 1 == options.size()) return Violation("helper: incomplete plugin option escape");
        // Keys are compared in unescaped form, so a backslash cannot hide or alter a name. In a
        // value, the escaped character is passed over, so "a\;b" does not end the option.
        if (in_key) key += options[i + 1];
        ++i;
        continue;
      }
      if (c == ';') break;
      // The first unescaped "=" ends the key; later ones belong to the value. A key without "=",
      // such as "tls", runs to the ";".
      if (c == '=' && in_key) {
        in_key = false;
        continue;
      }
      if (in_key) key += c;
    }
    // Stepping past the separator lets one trailing ";" pass: "obfs=tls;" ends the loop here. In
    // "a;;b" the next round reads an empty key and is refused.
    if (i < options.size()) ++i;  // the ';'
    bool ok = false;
    for (auto a : allowed) ok = ok || a == key;
    if (key.empty() || !ok) return Violation("helper: unsupported plugin option (file options are not permitted)");
  }
  return {};
}

failure::Status ValidateHelperConfig(const Tree& doc) {
  // Must come first: the loop below relies on both sections being lists of objects.
  OSTREL_RETURN_IF_ERROR(HelperConfigShape().Check(doc, 0));
  for (const char* section : {"inbounds", "outbounds"}) {
    auto list = doc.find(section);
    if (list == doc.end()) continue;
    for (const auto& e : *list) {
      // Passes when the member is absent or is the boolean false. A string or a number is refused
      // as well, so nothing is left for the core to interpret.
      if (auto sp = e.find("set_system_proxy"); sp != e.end() && !(sp->is_boolean() && !sp->get<bool>())) {
        return Violation("helper: core-managed system proxy is forbidden");
      }
      std::string plugin, opts;
      if (auto p = e.find("plugin"); p != e.end()) {
        if (!p->is_string()) return Violation("helper: invalid plugin");
        plugin = p->get<std::string>();
      }
      if (auto p = e.find("plugin_opts"); p != e.end()) {
        if (!p->is_string()) return Violation("helper: invalid plugin options");
        opts = p->get<std::string>();
      }
      OSTREL_RETURN_IF_ERROR(ValidatePluginOptions(plugin, opts));
    }
  }
  return {};
}

RouteRange RouteRangeFor(std::string_view dir) {
  // Different spellings of one folder must give the same numbers, so the path is normalised before
  // it is hashed.
  const std::string clean = CleanPath(dir);
  // 32-bit FNV-1a over the path's bytes. The unsigned product wraps by definition, and the result
  // does not depend on the platform or the run, so a folder keeps its numbers across restarts.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : clean) {
    h ^= c;
    h *= 16777619u;
  }
  const int r = static_cast<int>(h % 200);
  // With r from 0 to 199, tables run from 24000 to 24199 and priorities start from 20000 to 23980.
  // The step of 20 matches kRulePriorities, so blocks for different r do not overlap. For r = 80
  // the result is table 24080 and priority 21600.
  return RouteRange{24000 + r, 20000 + 20 * r};
}

failure::Result<std::string> SanitizeConfig(std::string_view config, std::string_view dir,
                                            const PathResolver& resolve) {
  auto parsed = tree::ReadJSON(config);
  if (!parsed) return failure::Fail("config: " + parsed.error().message, failure::kInvalid);
  Tree doc = std::move(*parsed);
  if (!doc.is_object()) return failure::Fail("config: the document is not a JSON object", failure::kInvalid);
  OSTREL_RETURN_IF_ERROR(ValidateHelperConfig(doc));

  if (auto log = doc.find("log"); log != doc.end() && log->is_object()) log->erase("output");
  if (!doc.contains("experimental") || !doc["experimental"].is_object()) doc["experimental"] = Tree::object();
  Tree& exp = doc["experimental"];
  // Built afresh, so a sender's path or "enabled": false has no effect. Of the old settings, just
  // a true `store_fakeip` is carried over.
  Tree cache = {{"enabled", true}, {"path", JoinPath(dir, "cache.db")}};
  if (auto old = exp.find("cache_file"); old != exp.end() && old->is_object()) {
    if (auto f = old->find("store_fakeip"); f != old->end() && f->is_boolean() && f->get<bool>()) {
      cache["store_fakeip"] = true;
    }
  }
  if (auto api = exp.find("clash_api"); api != exp.end() && api->is_object()) {
    // An empty address counts as no controller. A non-loopback one is refused outright, though the
    // section is dropped below in either case.
    if (auto c = api->find("external_controller"); c != api->end() && c->is_string() && !c->get<std::string>().empty()) {
      const std::string addr = c->get<std::string>();
      if (!LoopbackController(addr)) {
        return failure::Fail(strfmt::Sprintf("controller %q: the Ostrel Helper only listens on loopback", addr),
                             failure::kInvalid);
      }
    }
  }
  // The root core runs no controller at all: on loopback any local user
  // could reach it, and its secret travels in the owner's configuration.
  Tree kept = Tree::object();
  kept["cache_file"] = std::move(cache);
  // Has to follow the reads above, because `old` and `api` point into the tree replaced here.
  // Anything else in the section goes too.
  exp = std::move(kept);

  const RouteRange range = RouteRangeFor(dir);
  if (auto in = doc.find("inbounds"); in != doc.end()) {
    for (auto& e : *in) {
      if (auto t = e.find("type"); t != e.end() && t->is_string() && t->get<std::string>() == "tun") {
        // Overwrites whatever the sender wrote. Several TUN inbounds in one document get the same
        // pair.
        e["iproute2_table_index"] = range.table;
        e["iproute2_rule_index"] = range.priority;
      }
    }
  }
  if (auto route = doc.find("route"); route != doc.end() && route->is_object()) {
    // Rule sets need their own pass because their member is called "path", which RewritePaths does
    // not match. For the same reason the copy's name is not resolved a second time below.
    if (auto sets = route->find("rule_set"); sets != route->end()) {
      for (auto& rs : *sets) {
        auto t = rs.find("type");
        auto p = rs.find("path");
        if (t == rs.end() || !t->is_string() || t->get<std::string>() != "local" || p == rs.end()) continue;
        if (!p->is_string()) return Violation("local rule-set path must be a string");
        OSTREL_TRY_ASSIGN(std::string copy, Resolve(resolve, *p));
        *p = std::move(copy);
      }
    }
  }
  // Runs last, over the finished tree. `resolve` is called for each occurrence, repeated paths
  // included, and may already have run for some paths when a later one fails.
  OSTREL_RETURN_IF_ERROR(RewritePaths(doc, resolve));
  return tree::WriteJSON(doc);
}

}  // namespace ostrel::helper
