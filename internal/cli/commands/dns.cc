// The dns noun: show, hosts entries and per-domain servers.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/cli/call.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/commands/format.h"
#include "internal/cli/output.h"
#include "internal/failure/try.h"
#include "internal/profile/dns.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::cli::commands {

namespace {

// The answer of `dns show`: its four keys always present, null where the
// service sent nothing.
struct DNSView {
  std::vector<std::string> direct;
  std::vector<std::string> remote;
  std::map<std::string, profile::HostValue> hosts;  // byte order of the names
  std::vector<profile::DNSPolicy> policy;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("direct", &DNSView::direct),
      tree::Omitempty("remote", &DNSView::remote),
      tree::Omitempty("hosts", &DNSView::hosts),
      tree::Omitempty("policy", &DNSView::policy),
  };
};

api::Result<Value> DNSShowRun(const core::Context& ctx, Env& env) {
  tree::Tree settings;
  OSTREL_RETURN_IF_ERROR(Call(ctx, env, api::routes::kGetSettings, nullptr, &settings));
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
  std::vector<profile::DNSPolicy> policy = settings.dns_policy.value_or(std::vector<profile::DNSPolicy>{});
  OSTREL_RETURN_IF_ERROR(edit(policy));
  tree::Tree patch = tree::Tree::object();
  patch["dns_policy"] = tree::Tree::array();
  for (const profile::DNSPolicy& p : policy) patch["dns_policy"].push_back(tree::Encode(p, tree::Form::kJSON));
  if (DryRun(env)) patch["dry_run"] = true;
  return Do<api::Change>(ctx, env, api::routes::kPatchSettings, patch);
}

api::Result<Value> DNSPolicyAddRun(const core::Context& ctx, Env& env) {
  const std::string match = profile::NormalizeDNSMatch(env.Str("match"));
  const std::string& server = env.Str("server");
  return EditDNS(ctx, env, [&](std::vector<profile::DNSPolicy>& policy) -> api::Result<void> {
    for (profile::DNSPolicy& p : policy) {
      if (p.match == match) {
        p.match = match;
        p.server = server;
        return {};
      }
    }
    policy.push_back({.match = match, .server = server});
    return {};
  });
}

api::Result<Value> DNSPolicyRemoveRun(const core::Context& ctx, Env& env) {
  const std::string match = profile::NormalizeDNSMatch(env.Str("match"));
  return EditDNS(ctx, env, [&](std::vector<profile::DNSPolicy>& policy) -> api::Result<void> {
    for (auto it = policy.begin(); it != policy.end(); ++it) {
      if (it->match == match) {
        policy.erase(it);
        return {};
      }
    }
    return std::unexpected(
        api::NewError(api::kNotFound, strfmt::Sprintf("no dns policy for %q", match), "run `ostrel dns show`"));
  });
}

void HumanDNS(std::string& out, const Value& v) {
  Render<DNSView>(out, v, [&](const DNSView& d) {
    out += "direct  " + text::Join(d.direct, " ") + "\n";
    out += "remote  " + text::Join(d.remote, " ") + "\n";
    for (const auto& [name, value] : d.hosts) out += "host    " + name + " → " + text::Join(value.values, " ") + "\n";
    for (const profile::DNSPolicy& p : d.policy) out += "policy  " + p.match + " → " + p.server + "\n";
  });
}

}  // namespace

void RegisterDNS() {
  Register("dns show", DNSShowRun, HumanDNS);
  Register("dns host-set", DNSHostSetRun);
  Register("dns host-remove", DNSHostRemoveRun);
  Register("dns policy-add", DNSPolicyAddRun);
  Register("dns policy-remove", DNSPolicyRemoveRun);
}

}  // namespace ostrel::cli::commands
