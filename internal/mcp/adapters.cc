#include "internal/mcp/adapters.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

#include "internal/failure/try.h"
#include "internal/netaddr/url.h"
#include "internal/strfmt/format.h"

namespace ostrel::mcp::adapt {

namespace {

api::Error Bad(std::string message, std::string suggestion = {}) {
  return api::NewError(api::kBadRequest, std::move(message), std::move(suggestion));
}

bool IsTrue(const Json& args, std::string_view key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::string TextOf(const Json& args, std::string_view key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A number truncated toward zero, in decimal.
std::string WholeNumber(const Json& v) {
  if (v.is_number_integer()) return v.dump();
  const double d = std::trunc(v.get<double>());
  if (!(d > static_cast<double>(std::numeric_limits<std::int64_t>::min()))) return std::to_string(INT64_MIN);
  if (!(d < static_cast<double>(std::numeric_limits<std::int64_t>::max()))) return std::to_string(INT64_MAX);
  return std::to_string(static_cast<std::int64_t>(d));
}

std::string WithQuery(const api::Route& route, const netaddr::Values& query) {
  if (query.empty()) return std::string(route.path);
  return route.Target("?" + netaddr::EncodeQuery(query));
}

api::Result<std::string> Send(const core::Context& ctx, const Caller& call, std::string_view method,
                              const std::string& path, const Json* body) {
  return call(ctx, method, path, body);
}

// The route's own path, with no query.
api::Result<std::string> Send(const core::Context& ctx, const Caller& call, const api::Route& route, const Json* body) {
  return Send(ctx, call, route.method, std::string(route.path), body);
}

Json Pick(const Json& args, const Keys& keys) {
  Json body = Json::object();
  for (const auto& k : keys) {
    if (auto it = args.find(k); it != args.end()) body[k] = *it;
  }
  return body;
}

// The text elements of a list argument, or null.
Json TextList(const Json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return nullptr;
  Json out = Json::array();
  for (const auto& e : *it) {
    if (e.is_string()) out.push_back(e);
  }
  return out.empty() ? Json(nullptr) : out;
}

// `check` before `inner`: its refusal, or a failed look-up it made, ends
// the call before the tool's own call is made.
using Check = std::function<api::Result<void>(const core::Context&, const Caller&, Json& args)>;

ToolCall Guarded(Check check, ToolCall inner) {
  return [check = std::move(check), inner = std::move(inner)](const core::Context& ctx, const Caller& call,
                                                              Json& args) -> api::Result<std::string> {
    OSTREL_RETURN_IF_ERROR(check(ctx, call, args));
    return inner(ctx, call, args);
  };
}

}  // namespace

bool LoopbackListen(std::string_view listen) {
  const auto colon = listen.rfind(':');
  std::string host(colon == std::string_view::npos ? listen : listen.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

ToolCall Get(const api::Route& route, std::string_view query) {
  return [method = route.method, target = route.Target(query)](const core::Context& ctx, const Caller& call, Json&) {
    return Send(ctx, call, method, target, nullptr);
  };
}

ToolCall WithArgs(const api::Route& route) {
  return [route](const core::Context& ctx, const Caller& call, Json& args) {
    return Send(ctx, call, route, &args);
  };
}

ToolCall Query(const api::Route& route, Keys keys) {
  return [route, keys = std::move(keys)](const core::Context& ctx, const Caller& call, Json& args) {
    netaddr::Values q;
    for (const auto& [k, v] : args.items()) {
      if (!keys.empty() && std::ranges::find(keys, k) == keys.end()) continue;
      if (v.is_number()) {
        q[k].push_back(WholeNumber(v));
      } else if (v.is_string() && !v.get_ref<const std::string&>().empty()) {
        q[k].push_back(v.get<std::string>());
      } else if (v.is_boolean() && v.get<bool>()) {
        q[k].push_back("true");
      }
    }
    return Send(ctx, call, route.method, WithQuery(route, q), nullptr);
  };
}

ToolCall WithKeys(const api::Route& route, Keys keys) {
  return [route, keys = std::move(keys)](const core::Context& ctx, const Caller& call, Json& args) {
    const Json body = Pick(args, keys);
    return Send(ctx, call, route, &body);
  };
}

ToolCall Wrapped(std::string key, const api::Route& route) {
  return [key = std::move(key), route](const core::Context& ctx, const Caller& call, Json& args) {
    Json inner = Json::object();
    Json body = Json::object();
    for (const auto& [k, v] : args.items()) {
      if (k == "dry_run") {
        body["dry_run"] = v;
      } else {
        inner[k] = v;
      }
    }
    body[key] = std::move(inner);
    return Send(ctx, call, route, &body);
  };
}

ToolCall IfExists(ToolCall inner) {
  return
      [inner = std::move(inner)](const core::Context& ctx, const Caller& call, Json& args) -> api::Result<std::string> {
        const bool if_exists = IsTrue(args, "if_exists");
        args.erase("if_exists");
        auto r = inner(ctx, call, args);
        if (r || !if_exists || r.error().code != api::kNotFound) return r;
        nlohmann::ordered_json change = {{"dry_run", IsTrue(args, "dry_run")},
                                         {"applied", false},
                                         {"revision", ""},
                                         {"reloaded", false},
                                         {"changed", false},
                                         {"summary", "nothing to remove: " + r.error().message}};
        return change.dump(-1, ' ', false, Json::error_handler_t::replace);
      };
}

ToolCall NetPolicy(bool remove) {
  return [remove](const core::Context& ctx, const Caller& call, Json& args) {
    Json body = {{"dry_run", IsTrue(args, "dry_run")}};
    if (remove) {
      body["remove"] = TextOf(args, "name");
    } else {
      body["here"] = IsTrue(args, "here");
      Json match = Json::object();
      for (const char* k : {"router", "gateway", "cidr", "ssid", "type"}) match[k] = TextList(args, k);
      auto select = args.find("select");
      body["policy"] = {{"name", TextOf(args, "name")},
                        {"mode", TextOf(args, "mode")},
                        {"select", select == args.end() ? Json(nullptr) : *select},
                        {"match", std::move(match)}};
    }
    return Send(ctx, call, api::routes::kPostNetworkPolicies, &body);
  };
}

ToolCall PreviewOverride() {
  return [](const core::Context& ctx, const Caller& call, Json& args) {
    args["dry_run"] = true;
    return Send(ctx, call, api::routes::kPostOverridesSet, &args);
  };
}

ToolCall AuditNetwork() {
  return [](const core::Context& ctx, const Caller& call, Json& args) -> api::Result<std::string> {
    bool redact = true;
    if (auto it = args.find("redact"); it != args.end()) {
      if (!it->is_boolean()) return std::unexpected(Bad("redact must be boolean"));
      redact = it->get<bool>();
    }
    netaddr::Values q = {{"redact", {redact ? "true" : "false"}}};
    if (auto it = args.find("targets"); it != args.end()) {
      if (!it->is_array()) return std::unexpected(Bad("targets must be an array"));
      for (const auto& t : *it) {
        if (!t.is_string()) return std::unexpected(Bad("targets must contain IP strings"));
        q["target"].push_back(t.get<std::string>());
      }
    }
    return Send(ctx, call, api::routes::kGetNetAudit.method, WithQuery(api::routes::kGetNetAudit, q), nullptr);
  };
}

ToolCall SetModuleEnabled() {
  return [](const core::Context& ctx, const Caller& call, Json& args) -> api::Result<std::string> {
    // Only a JSON boolean chooses: the text "true" must not disable.
    auto it = args.find("enabled");
    if (it == args.end() || !it->is_boolean()) {
      return std::unexpected(Bad("enabled must be boolean (true or false)"));
    }
    const api::Route& route = it->get<bool>() ? api::routes::kPostModulesEnable : api::routes::kPostModulesDisable;
    args.erase("enabled");
    return Send(ctx, call, route, &args);
  };
}

ToolCall ShareNode() {
  return [](const core::Context& ctx, const Caller& call, Json& args) {
    std::string name;
    if (auto it = args.find("name"); it != args.end()) {
      name = it->is_string() ? it->get<std::string>() : it->is_null() ? std::string() : it->dump();
    }
    netaddr::Values q = {{"name", {name}}};
    if (IsTrue(args, "secrets")) q["secrets"] = {"true"};
    return Send(ctx, call, api::routes::kGetNodesShare.method, WithQuery(api::routes::kGetNodesShare, q), nullptr);
  };
}

ToolCall ExportNodes() {
  return [](const core::Context& ctx, const Caller& call, Json& args) {
    const auto& route = api::routes::kPostNodesExport;
    const std::string target = route.Target(IsTrue(args, "secrets") ? "?secrets=true" : "");
    auto format = args.find("format");
    auto names = args.find("names");
    const Json body = {{"format", format == args.end() ? Json(nullptr) : *format},
                       {"names", names == args.end() ? Json(nullptr) : *names}};
    return Send(ctx, call, route.method, target, &body);
  };
}

ToolCall InstallUpdate() {
  return [](const core::Context& ctx, const Caller& call, Json& args) -> api::Result<std::string> {
    if (!IsTrue(args, "confirm")) {
      return std::unexpected(Bad("install_update restarts Ostrel into the new version",
                                 "call it only when the user asked to update, with confirm=true; check_update tells "
                                 "what is available"));
    }
    return Send(ctx, call, api::routes::kPostUpdateInstall, nullptr);
  };
}

ToolCall NeedsConfirm(std::string secret, ToolCall inner) {
  return Guarded(
      [secret = std::move(secret)](const core::Context&, const Caller&, Json& args) -> api::Result<void> {
        const bool confirmed = IsTrue(args, "confirm");
        args.erase("confirm");
        if (IsTrue(args, secret) && !confirmed) {
          return std::unexpected(
              Bad(secret + " hands out credentials: it needs confirm=true",
                  "set " + secret + " and confirm only when the user explicitly asked for the secrets"));
        }
        return {};
      },
      std::move(inner));
}

ToolCall ListenerGuard(ToolCall inner) {
  return Guarded(
      [](const core::Context&, const Caller&, Json& args) -> api::Result<void> {
        auto listen = args.find("listen");
        auto users = args.find("users");
        const bool has_users = users != args.end() && users->is_array() && !users->empty();
        if (listen != args.end() && listen->is_string() && !has_users &&
            !LoopbackListen(listen->get_ref<const std::string&>())) {
          return std::unexpected(
              Bad("listener " + TextOf(args, "name") + ": listen " + listen->get<std::string>() +
                      " is open to other devices and needs users",
                  "give users (username and password), or listen on 127.0.0.1 for this computer only"));
        }
        return {};
      },
      std::move(inner));
}

ToolCall SettingsGuard(ToolCall inner) {
  return Guarded(
      [](const core::Context& ctx, const Caller& call, Json& args) -> api::Result<void> {
        static constexpr const char* kExtra[] = {"socks_listen", "http_listen"};
        const std::string suggestion =
            "the extra ports take no password: keep them on 127.0.0.1 without allow_lan, or use set_listener with "
            "users "
            "for a port other devices may use";
        bool lan_asked = IsTrue(args, "allow_lan");
        bool port_asked = false;
        for (const char* k : kExtra) {
          const std::string v = TextOf(args, k);
          if (v.empty()) continue;
          port_asked = true;
          if (!LoopbackListen(v)) {
            return std::unexpected(
                Bad(std::string(k) + " " + v + " would be open to other devices without a password", suggestion));
          }
        }
        if (lan_asked || port_asked) {
          // What the settings become: the given fields over the current ones.
          Json now = Json::object();
          const bool need_current =
              !args.contains("allow_lan") || !args.contains("socks_listen") || !args.contains("http_listen");
          if (need_current) {
            OSTREL_TRY_ASSIGN(auto got, Send(ctx, call, api::routes::kGetSettings, nullptr));
            now = Json::parse(got, nullptr, false);
            if (!now.is_object()) now = Json::object();
          }
          const bool lan = args.contains("allow_lan") ? IsTrue(args, "allow_lan") : IsTrue(now, "allow_lan");
          for (const char* k : kExtra) {
            const std::string v = args.contains(k) ? TextOf(args, k) : TextOf(now, k);
            if (lan && !v.empty()) {
              return std::unexpected(Bad(
                  std::string("allow_lan would open ") + k + " " + v + " to the LAN without a password", suggestion));
            }
          }
        }
        return {};
      },
      std::move(inner));
}

ToolCall RemoveRuleGuard(ToolCall inner) {
  return Guarded(
      [](const core::Context& ctx, const Caller& call, Json& args) -> api::Result<void> {
        auto rule = args.find("rule");
        auto index = args.find("index");
        if (rule != args.end() && rule->is_string() && index != args.end() && index->is_number()) {
          OSTREL_TRY_ASSIGN(auto got, Send(ctx, call, api::routes::kGetRules, nullptr));
          const Json list = Json::parse(got, nullptr, false);
          const double i = index->get<double>();
          if (list.is_object() && list.contains("rules") && list["rules"].is_array() && i >= 0 &&
              i < static_cast<double>(list["rules"].size())) {
            const Json& at = list["rules"][static_cast<std::size_t>(i)];
            const std::string line = at.is_object() ? at.value("line", "") : "";
            if (line != rule->get_ref<const std::string&>()) {
              return std::unexpected(Bad(
                  strfmt::Sprintf("rule %d is %q, not %q", static_cast<long long>(i), line, rule->get<std::string>()),
                  "list_rules gives each rule's index; pass the rule or its index"));
            }
          }
        }
        return {};
      },
      std::move(inner));
}

}  // namespace ostrel::mcp::adapt
