// The dns noun: show, hosts entries and per-domain servers.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/api/network.h"
#include "internal/cli/call.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/commands/format.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/failure/try.h"
#include "internal/profile/dns.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::cli::commands {

namespace {

// The answer of `dns show`: its four keys always present, null where the
// service sent nothing.
struct DNSView {
  // HumanDNS decodes the answer of DNSShowRun into these members. A null in that answer reads as
  // an empty member, so the renderer needs no case of its own for settings that were not sent.
  std::vector<std::string> direct;
  std::vector<std::string> remote;
  std::map<std::string, profile::HostValue> hosts;  // byte order of the names
  std::vector<profile::DNSPolicy> policy;

  // These key names must stay equal to the ones DNSShowRun writes into its view, because this
  // table is how HumanDNS finds the values again.
  static constexpr auto kFields = std::tuple{
      tree::Omitempty("direct", &DNSView::direct),
      tree::Omitempty("remote", &DNSView::remote),
      tree::Omitempty("hosts", &DNSView::hosts),
      tree::Omitempty("policy", &DNSView::policy),
  };
};

// Copies four parts of the settings reply as raw JSON under shorter names and drops the rest, so a
// reply of {"listen":"x"} gives four nulls. The values are not decoded here, so they come out in
// the form the service sent.
api::Result<Value> DNSShowRun(const core::Context& ctx, Env& env) {
  tree::Tree settings;
  OSTREL_RETURN_IF_ERROR(Call(ctx, env, api::routes::kGetSettings, nullptr, &settings));
  // Gives a null tree both for a reply that is not an object and for a missing key; that is what
  // keeps all four keys in the view.
  auto pick = [&](const char* key) {
    if (!settings.is_object()) return tree::Tree();
    auto it = settings.find(key);
    return it == settings.end() ? tree::Tree() : *it;
  };
  tree::Tree view = tree::Tree::object();
  view["direct"] = pick("dns_direct");
  view["remote"] = pick("dns_remote");
  view["hosts"] = pick("dns_hosts");
  view["policy"] = pick("dns_policy");
  return Value::Json(std::move(view));
}

api::Result<Value> DNSHostSetRun(const core::Context& ctx, Env& env) {
  api::DNSHostSet req{.name = env.Str("name"), .addresses = {env.Strs("value")}, .dry_run = DryRun(env)};
  return Do<api::Change>(ctx, env, api::routes::kPostDnsHostsSet, req);
}

// The name is sent as typed; no normalizing happens here, whereas the policy commands normalize
// their match first.
api::Result<Value> DNSHostRemoveRun(const core::Context& ctx, Env& env) {
  api::DNSHostRemove req{.name = env.Str("name"), .dry_run = DryRun(env)};
  return Do<api::Change>(ctx, env, api::routes::kPostDnsHostsRemove, req);
}

using EditPolicy = std::function<api::Result<void>(std::vector<profile::DNSPolicy>&)>;

// Reads the settings, edits the per-domain list and sends it back. Only
// "dns_policy" goes into the patch: the hosts map is left to the service as
// it is, so a hosts edit made between the two calls stands.
api::Result<Value> EditDNS(const core::Context& ctx, Env& env, const EditPolicy& edit) {
  api::Settings settings;
  OSTREL_RETURN_IF_ERROR(Call(ctx, env, api::routes::kGetSettings, nullptr, &settings));
  // Settings without a policy list count as an empty list, so the first policy-add needs no
  // special case and a policy-remove ends in its own not-found error.
  std::vector<profile::DNSPolicy> policy = settings.dns_policy.value_or(std::vector<profile::DNSPolicy>{});
  // Must come before the patch is built and sent: on an error the GET has been made but no PATCH
  // follows.
  OSTREL_RETURN_IF_ERROR(edit(policy));
  tree::Tree patch = tree::Tree::object();
  // The array is created even if the loop adds nothing. Removing the last entry thus sends
  // "dns_policy":[], where a patch without the key would not mention the list at all.
  patch["dns_policy"] = tree::Tree::array();
  for (const profile::DNSPolicy& p : policy) patch["dns_policy"].push_back(tree::Encode(p, tree::Form::kJSON));
  // The key is added only for a dry run; the GET and the local edit happen either way, so a dry
  // run can still fail on an unknown match.
  if (DryRun(env)) patch["dry_run"] = true;
  return Do<api::Change>(ctx, env, api::routes::kPatchSettings, patch);
}

// Adds an entry or replaces the server of an existing one. The match is normalized first, so
// "+.CORP.example" finds the entry stored as "corp.example"; the server text is passed on
// untrimmed.
api::Result<Value> DNSPolicyAddRun(const core::Context& ctx, Env& env) {
  const std::string match = profile::NormalizeDNSMatch(env.Str("match"));
  const std::string& server = env.Str("server");
  // Capturing by reference is sound because EditDNS calls the lambda before it returns, while
  // match and server still exist.
  return EditDNS(ctx, env, [&](std::vector<profile::DNSPolicy>& policy) -> api::Result<void> {
    for (profile::DNSPolicy& p : policy) {
      // Stored matches are compared exactly as the service sent them. The entry found keeps its
      // place: with a.com, corp.example and z.com, a new server for corp.example leaves it second.
      if (p.match == match) {
        p.match = match;
        p.server = server;
        return {};
      }
    }
    // Reached only when no entry has this match; the new one goes to the end.
    policy.push_back({.match = match, .server = server});
    return {};
  });
}

api::Result<Value> DNSPolicyRemoveRun(const core::Context& ctx, Env& env) {
  const std::string match = profile::NormalizeDNSMatch(env.Str("match"));
  return EditDNS(ctx, env, [&](std::vector<profile::DNSPolicy>& policy) -> api::Result<void> {
    // Erasing invalidates the iterator, so the lambda returns at once, and one call removes at
    // most one entry.
    for (auto it = policy.begin(); it != policy.end(); ++it) {
      if (it->match == match) {
        policy.erase(it);
        return {};
      }
    }
    // The message quotes the normalized match, not the typed one: "+.B.com" is reported as
    // "b.com".
    return std::unexpected(
        api::NewError(api::kNotFound, strfmt::Sprintf("no dns policy for %q", match), "run `ostrel dns show`"));
  });
}

// The direct and remote lines are printed even when their lists are empty, while hosts and
// policies get one line per entry and none when empty.
void HumanDNS(std::string& out, const Value& v) {
  Render<DNSView>(out, v, [&](const DNSView& d) {
    out += "direct  " + text::Join(d.direct, " ") + "\n";
    out += "remote  " + text::Join(d.remote, " ") + "\n";
    // The map yields names in byte order, so "Alpha.lan" comes before "beta.lan". A hosts value
    // sent as a single string, such as "alias.lan", prints like a list of one.
    for (const auto& [name, value] : d.hosts) out += "host    " + name + " → " + text::Join(value.values, " ") + "\n";
    // Policies keep the order of the service's list and are not sorted.
    for (const profile::DNSPolicy& p : d.policy) out += "policy  " + p.match + " → " + p.server + "\n";
  });
}

// The type flag has the default "A" in its row, so a request without that flag still carries a
// type.
api::Result<Value> DNSQueryRun(const core::Context& ctx, Env& env) {
  api::DNSQuery req{.name = env.Str("name"), .type = env.Str("type")};
  return Do<api::DNSQueryResult>(ctx, env, api::routes::kPostDnsQuery, req);
}

// Joins two parts of one reply: the explanation of which server is chosen and why, and the live
// result if there was one. Labels are padded so that values start in the ninth column.
void HumanDNSQuery(std::string& out, const Value& v) {
  Render<api::DNSQueryResult>(out, v, [&](const api::DNSQueryResult& r) {
    const route::DNSExplanation& e = r.explanation;
    out += "query   " + e.name + " " + e.type + "\n";
    std::string server = e.server;
    if (!e.address.empty() && e.address != e.server) server += " (" + e.address + ")";
    if (!e.via.empty()) server += " via " + e.via;
    out += "server  " + server + "\n";
    if (!e.match.empty()) out += "match   " + e.match + "\n";
    out += "why     " + e.reason + "\n";
    // A live result wins over the hosts entries even when it has no records; then the response
    // code is shown, as in "none (NXDOMAIN)".
    if (r.live.live) {
      if (r.live.answers.empty()) out += "answer  none (" + r.live.rcode + ")\n";
      for (std::size_t i = 0; i < r.live.answers.size(); ++i) {
        const core::DNSRecord& a = r.live.answers[i];
        // Both labels are seven characters wide and the format adds a space, which lines up later
        // records under the first.
        out += strfmt::Sprintf("%s %s %s ttl %d\n", i == 0 ? "answer " : "       ", a.type, a.data, a.ttl);
      }
    } else if (!e.hosts.empty()) {
      // Without a live result the hosts values stand in, marked with their source. If there are
      // none either, no answer line is printed.
      out += "answer  " + text::Join(e.hosts, " ") + " (dns.hosts)\n";
    }
    out += e.fake_ip ? "fake ip yes: apps get an address Ostrel maps back to the name\n" : "fake ip no\n";
    if (!r.live.live_error.empty()) out += "note    " + r.live.live_error + "\n";
    for (const std::string& u : e.uncertain) out += "note    not checked offline: " + u + "\n";
  });
}

// --- the rows of these commands ---

using rows::Need;
using rows::Text;
using rows::Texts;

// The flag names here are the strings the handlers pass to env.Str and env.Strs, so a rename must
// be made in both places.
std::vector<Command> DNSRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "dns",
      .verb = "show",
      .summary = "DNS settings: direct and remote resolvers, hosts, per-domain servers",
  });
  r.push_back({
      .noun = "dns",
      .verb = "host-set",
      .summary = "map a name (or *.domain, +.domain) to IP addresses or to another domain",
      .flags =
          {
              Need(Text("name", "a name (router.lan), *. and a domain for its subdomains (*.corp.test), or +. and a "
                                "domain for the domain and its subdomains (+.corp.test)")),
              Need(Texts("value", "IP address (repeatable) or one domain")),
          },
      .dry_run = true,
      .example = "ostrel dns host-set --name router.lan --value 192.168.1.1",
      .human = HumanChange,
  });
  r.push_back({
      .noun = "dns",
      .verb = "host-remove",
      .summary = "remove a hosts mapping",
      .flags = {Need(Text("name", "the name as listed by `dns show`"))},
      .dry_run = true,
      .example = "ostrel dns host-remove --name router.lan",
      .human = HumanChange,
  });
  r.push_back({
      .noun = "dns",
      .verb = "policy-add",
      .summary = "send queries for a domain suffix, a wildcard, RULE-SET:<name> or GEOSITE:<category> to a DNS "
                 "server",
      .flags =
          {
              Need(Text("match", "a domain (corp.test, with its subdomains), a wildcard in which each * is one label "
                                 "(*.corp.test), RULE-SET:<name> or GEOSITE:<category> (GEOSITE:cn)")),
              Need(Text("server",
                        "the resolver: an IP address such as 10.0.0.53, tls://<address>, https://.../dns-query, or "
                        "one of system, direct, remote")),
          },
      .dry_run = true,
      .example = "ostrel dns policy-add --match corp.test --server 10.0.0.53",
      .human = HumanChange,
  });
  r.push_back({
      .noun = "dns",
      .verb = "policy-remove",
      .summary = "remove a per-domain DNS server",
      .flags = {Need(Text("match", "the match as listed by `dns show`"))},
      .dry_run = true,
      .example = "ostrel dns policy-remove --match corp.test",
      .human = HumanChange,
  });
  // Like the show row, this one sets no renderer; RegisterDNS supplies it along with the handler.
  r.push_back({
      .noun = "dns",
      .verb = "query",
      .summary = "show which DNS server answers a name, what it answers and whether it is a fake IP",
      .flags =
          {
              Need(Text("name", "domain to look up")),
              Text("type", "query type: A, AAAA, ...", "A"),
          },
      .example = "ostrel dns query --name router.lan",
  });
  return r;
}

}  // namespace

// Ties each row to its handler through the noun and verb joined by a space, so these strings must
// match DNSRows. The four changing commands pass no renderer because their rows already name
// HumanChange.
void RegisterDNS() {
  RegisterRows(DNSRows());
  Register("dns query", DNSQueryRun, HumanDNSQuery);
  Register("dns show", DNSShowRun, HumanDNS);
  Register("dns host-set", DNSHostSetRun);
  Register("dns host-remove", DNSHostRemoveRun);
  Register("dns policy-add", DNSPolicyAddRun);
  Register("dns policy-remove", DNSPolicyRemoveRun);
}

}  // namespace ostrel::cli::commands
