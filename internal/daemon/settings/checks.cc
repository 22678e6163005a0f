/*
 * Checks a settings request and carries it over to a profile and a saved state, and builds the
 * settings record back from those two. The functions take no lock and get the profile and state as
 * arguments, so the caller decides whether they work on copies. CheckSettingsRequest looks at the
 * request's own values and comes first. ApplySettingsToProfile then merges them into a clone and
 * checks the combined result, SameSettingsPart tells whether the clone differs, and
 * ApplyPreferences does the state's part. A patch is first widened by PatchedRecord, so it takes
 * the same path as a full record.
 */
#include "internal/daemon/settings/checks.h"

#include <algorithm>
#include <map>

#include "internal/core/records.h"
#include "internal/daemon/base/summary.h"
#include "internal/daemon/settings/settings.h"
#include "internal/failure/try.h"
#include "internal/netaddr/addr.h"
#include "internal/netaddr/url.h"
#include "internal/profile/network.h"
#include "internal/quickaction/confirm.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::daemon::settings {

namespace {

using strfmt::Sprintf;

template <std::size_t N>
std::string JoinWords(const std::array<std::string_view, N>& words) {
  return text::Join(std::vector<std::string>(words.begin(), words.end()), ", ");
}

template <class List>
bool Contains(const List& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool IsIP(std::string_view host) { return netaddr::Addr::Parse(host).has_value(); }

// Returns a failed result, so a check can return it directly; the reason names both the setting
// and the refused address.
api::Result<void> ListenInvalid(std::string_view name, std::string_view addr, std::string message) {
  return std::unexpected(
      Reason(api::NewError(api::kBadRequest, std::move(message)), kReasonListenInvalid, "setting", name, "addr", addr));
}

// The reason of a failed network check, by the field it names.
api::Error NetworkReason(const profile::NetworkError& ne) {
  api::Error e = api::NewError(api::kInvalid, ne.msg);
  // A missing argument becomes an empty string, so a reason can be built even from an error that
  // carries fewer details.
  auto arg = [&](const std::string& k) {
    auto it = ne.args.find(k);
    return it == ne.args.end() ? std::string() : it->second;
  };
  if (ne.field == "tun_stack") {
    e.reason_code = kReasonTunStack;
    e.reason_args = {{"value", arg("value")}};
  } else if (ne.field == "tun_mtu") {
    e.reason_code = kReasonTunMTU;
    e.reason_args = {{"value", arg("value")},
                     {"min", std::to_string(profile::kMinTunMTU)},
                     {"max", std::to_string(profile::kMaxTunMTU)}};
  } else if (ne.field == "fake_ip_filter") {
    // One field has three possible failures, told apart by the arguments present: a count means
    // too many entries, a name means a rule set, and otherwise the entry itself is at fault.
    if (ne.args.contains("count")) {
      e.reason_code = kReasonFakeIPTooMany;
      e.reason_args = {{"count", arg("count")}, {"max", std::to_string(profile::kMaxFakeIPFilter)}};
    } else if (ne.args.contains("name")) {
      e.reason_code = kReasonFakeIPRuleSet;
      e.reason_args = {{"entry", arg("entry")}, {"name", arg("name")}};
    } else {
      e.reason_code = kReasonFakeIPEntry;
      e.reason_args = {{"entry", arg("entry")}};
    }
  }
  // A field not handled above still gives an error with its message, just without a reason code.
  return e;
}

std::string RemoteJoined(const profile::Profile& p) { return text::Join(p.dns.remote, ","); }

}  // namespace

// Accepts an empty host, as in ":7890", and "localhost"; other host names are refused. Port 0 is
// refused although it parses as a number.
failure::Status CheckListen(std::string_view name, std::string_view addr) {
  auto hp = netaddr::SplitHostPort(addr);
  if (!hp) return failure::Fail(Sprintf("%s %q: want host:port, e.g. 127.0.0.1:7890", name, addr));
  auto port = netaddr::ParsePort(hp->port);
  if (!port || *port == 0) return failure::Fail(Sprintf("%s %q: port must be 1-65535", name, addr));
  if (!hp->host.empty() && hp->host != "localhost" && !IsIP(hp->host)) {
    return failure::Fail(Sprintf("%s %q: host must be an IP address", name, addr));
  }
  return failure::Ok();
}

api::Result<void> CheckPortsApart(const profile::Profile& p) {
  const std::pair<std::string_view, const std::string*> settings[] = {
      {"listen", &p.listen},
      {"browser_listen", &p.browser_listen},
      {"socks_listen", &p.socks_listen},
      {"http_listen", &p.http_listen},
  };
  std::map<std::string, std::string_view> used;  // port -> the setting that last used it
  for (const auto& [name, addr] : settings) {
    if (addr->empty()) continue;
    auto hp = netaddr::SplitHostPort(*addr);
    // An address that does not split is passed over here; its form is CheckListen's concern.
    if (!hp) continue;
    if (auto it = used.find(hp->port); it != used.end()) {
      // The browser listener may share the main one's port, and the test relies on "listen" coming
      // just before it in the table. With both on 7890 the map then holds "browser_listen", so a
      // SOCKS address on 7890 is refused and the message names browser_listen.
      if (!(it->second == "listen" && name == "browser_listen")) {
        return std::unexpected(Reason(api::NewError(api::kBadRequest,
                                                  Sprintf("%s %s uses the same port as %s", name, *addr, it->second),
                                                  "choose another port for " + std::string(name)),
                                      kReasonListenConflict, "setting", name, "other", it->second, "port",
                                      hp->port));
      }
    }
    used[hp->port] = name;
  }
  return {};
}

// Covers the SOCKS and HTTP listeners; the main and browser ones are not limited here. With
// allow_lan on there is nothing to check.
api::Result<void> CheckExtraPortsLocal(const profile::Profile& p) {
  if (p.allow_lan) return {};
  const std::pair<std::string_view, const std::string*> settings[] = {
      {"socks_listen", &p.socks_listen},
      {"http_listen", &p.http_listen},
  };
  for (const auto& [name, addr] : settings) {
    if (addr->empty()) continue;
    auto hp = netaddr::SplitHostPort(*addr);
    if (!hp) continue;
    auto ip = netaddr::Addr::Parse(hp->host);
    // An empty host means all interfaces, so it counts as not local. A name such as "localhost"
    // does not parse as an address and is refused as well.
    if (hp->host.empty() || !ip || !ip->IsLoopback()) {
      return std::unexpected(Reason(
          api::NewError(api::kBadRequest,
                      Sprintf("%s %s is not on this computer only while access for devices on your network is off",
                              name, *addr),
                      "use 127.0.0.1, or turn on access for devices on your network"),
          kReasonListenNotLocal, "setting", name, "addr", *addr));
    }
  }
  return {};
}

std::string LoopbackDefault(std::string_view addr) {
  std::string out(text::TrimSpace(addr));
  if (out.starts_with(':')) out.insert(0, "127.0.0.1");
  return out;
}

api::Result<void> CheckAccent(std::string_view accent) {
  if (Contains(kAccents, accent)) return {};
  return std::unexpected(api::NewError(api::kBadRequest, Sprintf("unknown accent colour %q", accent),
                                     "accent is one of " + JoinWords(kAccents)));
}

// Trims the entries and drops blank ones, keeping order and duplicates: {" a ", "", "a"} gives
// {"a", "a"}.
std::vector<std::string> Clean(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& item : list) {
    std::string_view t = text::TrimSpace(item);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Fills in the defaults that the profile leaves out: an unset ipv6 or strict route reads as true,
// an empty stack as "mixed". ApplySettingsToProfile turns these back into absent values, so the
// two must agree on the defaults.
api::Settings ReadSettings(const profile::Profile& p, const State& st, std::string_view log_level, bool in_app) {
  api::Settings s;
  s.tun_preserve_tailscale = p.tun_preserve_tailscale;
  s.listen = p.listen;
  s.allow_lan = p.allow_lan;
  s.browser_listen = p.browser_listen;
  s.socks_listen = p.socks_listen;
  s.http_listen = p.http_listen;
  s.ipv6 = p.ipv6.value_or(true);
  s.tun_stack = p.tun_stack.empty() ? std::string("mixed") : p.tun_stack;
  s.tun_mtu = p.tun_mtu;
  s.tun_strict_route = p.tun_strict_route.value_or(true);
  s.fake_ip_filter = p.fake_ip_filter;
  s.test_url = p.test_url;
  s.dns_remote = p.dns.remote;
  s.dns_direct = p.dns.direct;
  s.dns_hosts = p.dns.hosts;
  s.dns_policy = p.dns.policy;
  // Outside the app these stay unset. CheckSettingsRequest refuses them there, so a record that is
  // read and sent back must not contain them.
  if (in_app) {
    s.menu_bar_speed = !st.hide_menu_bar_speed;
    s.quick_links_trusted = st.quick_links_trusted;
    s.launch_silently = !st.show_at_login;
    s.lightweight_window = st.lightweight_window;
  }
  // The state stores several switches as their opposite, so its false means that the setting is
  // on.
  s.update_reminders = !st.no_update_reminders;
  s.log_level = std::string(log_level);
  s.android = p.android;
  s.accent = st.accent.empty() ? std::string(kDefaultAccent) : st.accent;
  // Tells a default accent from the same colour picked by the user, which the accent field alone
  // cannot show.
  s.accent_chosen = !st.accent.empty();
  return s;
}

api::Settings PatchedRecord(const api::Settings& read, const api::SettingsPatch& patch) {
  api::Settings s;
  s.launch_at_login = patch.launch_at_login;
  s.menu_bar_speed = patch.menu_bar_speed;
  s.quick_links_trusted = patch.quick_links_trusted;
  s.launch_silently = patch.launch_silently;
  s.lightweight_window = patch.lightweight_window;
  s.update_reminders = patch.update_reminders;
  s.android = patch.android;
  s.ipv6 = patch.ipv6;
  s.tun_stack = patch.tun_stack;
  s.tun_mtu = patch.tun_mtu;
  s.tun_strict_route = patch.tun_strict_route;
  s.fake_ip_filter = patch.fake_ip_filter;
  s.dns_hosts = patch.dns_hosts;
  s.dns_policy = patch.dns_policy;
  s.log_level = patch.log_level.value_or("");
  s.accent = patch.accent.value_or("");
  s.dry_run = patch.dry_run;
  // Stored again as they are, these change nothing; carrying them keeps the
  // current listeners under the listen checks.
  s.listen = patch.listen.value_or(read.listen);
  s.browser_listen = patch.browser_listen.value_or(read.browser_listen);
  s.test_url = patch.test_url.value_or(read.test_url);
  // Must be carried: ApplySettingsToProfile stores this flag without asking whether it was sent,
  // so a default false would turn network access off with an unrelated patch.
  s.allow_lan = patch.allow_lan.value_or(read.allow_lan);
  // These would be rewritten if carried (trimmed, given a host, cleaned, or
  // an empty direct list made ["system"]), so they travel only when sent.
  s.tun_preserve_tailscale = patch.tun_preserve_tailscale;
  s.socks_listen = patch.socks_listen;
  s.http_listen = patch.http_listen;
  s.dns_remote = patch.dns_remote;
  s.dns_direct = patch.dns_direct;
  return s;
}

// Writes nothing and returns the first problem found. `trusted` is the list of link kinds trusted
// at present.
api::Result<void> CheckSettingsRequest(const api::Settings& in, bool in_app,
                                       const std::vector<std::string>& trusted) {
  // An absent SOCKS or HTTP address counts as empty.
  const std::pair<std::string_view, std::string_view> listens[] = {
      {"listen", in.listen},
      {"browser_listen", in.browser_listen},
      {"socks_listen", in.socks_listen ? std::string_view(*in.socks_listen) : std::string_view()},
      {"http_listen", in.http_listen ? std::string_view(*in.http_listen) : std::string_view()},
  };
  for (const auto& [name, addr] : listens) {
    if (addr.empty()) continue;
    if (auto s = CheckListen(name, addr); !s) return ListenInvalid(name, addr, s.error().message);
    // CheckListen lets "localhost" through, but for these two the later loopback check needs a
    // real address, so it is refused here with a clearer message.
    if (name == "socks_listen" || name == "http_listen") {
      auto hp = netaddr::SplitHostPort(text::TrimSpace(addr));
      if (hp && hp->host == "localhost") {
        return ListenInvalid(name, addr, Sprintf("%s %q: host must be an IP address, e.g. 127.0.0.1", name, addr));
      }
    }
  }

  if (!in.test_url.empty()) {
    auto u = netaddr::ParseURLQuiet(in.test_url);
    // The scheme is tested as well, because a URL can parse and still not be one for http or
    // https.
    if (!u || (u->scheme != "http" && u->scheme != "https")) {
      return std::unexpected(api::NewError(api::kBadRequest, "test_url must be an http(s) URL"));
    }
  }

  // An empty level means it was not sent.
  if (!in.log_level.empty()) {
    const auto levels = core::LogLevels();
    if (!Contains(levels, in.log_level)) {
      std::vector<std::string> words(levels.begin(), levels.end());
      return std::unexpected(api::NewError(api::kBadRequest, Sprintf("log level %q", in.log_level),
                                         "log_level is " + text::Join(words, ", ")));
    }
  }

  if (!in.accent.empty()) {
    if (auto s = CheckAccent(in.accent); !s) return s;
  }

  // Being present is enough to be refused, even with the value false, since the app owns these
  // settings.
  if (!in_app) {
    auto outside = [](std::string suggestion) {
      return std::unexpected(api::NewError(api::kUnsupported, "not running inside the Ostrel app", std::move(suggestion)));
    };
    if (in.launch_at_login) return outside("launch at login is set from the Ostrel app");
    if (in.menu_bar_speed) return outside("the menu bar is the Ostrel app's");
    if (in.launch_silently || in.lightweight_window) return outside("these are the Ostrel app's window settings");
    if (in.quick_links_trusted) return outside("ostrel:// links are handled by the Ostrel app");
  }

  if (in.quick_links_trusted) {
    for (const std::string& kind : *in.quick_links_trusted) {
      // The kind is checked before the trust, so a misspelt one is answered with the list of known
      // kinds.
      if (!quickaction::Trustable(kind)) {
        return std::unexpected(api::NewError(api::kBadRequest, Sprintf("unknown kind of link %q", kind),
                                           "quick_links_trusted takes " + JoinWords(quickaction::kTrustable)));
      }
      // The list can shrink but not grow: with one kind trusted, sending that kind or an empty
      // list passes, and adding a second is refused.
      if (!Contains(trusted, kind)) {
        return std::unexpected(
            api::NewError(api::kBadRequest, Sprintf("%q links are not trusted now", kind),
                        "trust is given in the app, when a link asks; settings can only take it back"));
      }
    }
  }
  return {};
}

// On an error the clone may be partly changed, so the caller has to drop it.
api::Result<void> ApplySettingsToProfile(const api::Settings& in, profile::Profile& clone) {
  if (!in.listen.empty()) clone.listen = in.listen;
  if (!in.browser_listen.empty()) clone.browser_listen = in.browser_listen;
  // An empty main or browser address above means no change, but for these two a present empty
  // value clears the listener.
  if (in.socks_listen) clone.socks_listen = LoopbackDefault(*in.socks_listen);
  if (in.http_listen) clone.http_listen = LoopbackDefault(*in.http_listen);
  // Runs after all four addresses are merged, so a new one is also compared with those kept from
  // before.
  if (auto s = CheckPortsApart(clone); !s) return s;

  // An explicit false is stored; true is the default and leaves the key out.
  auto on_by_default = [](std::optional<bool>& field, bool value) {
    // True leaves the field unset, which ReadSettings shows as true again; false is written out.
    field.reset();
    if (!value) field = false;
  };
  if (in.ipv6) on_by_default(clone.ipv6, *in.ipv6);
  if (in.tun_stack) {
    std::string stack(text::TrimSpace(*in.tun_stack));
    // The default stack is stored as an empty string, so " mixed " is trimmed and then leaves the
    // field empty.
    clone.tun_stack = stack == "mixed" ? std::string() : stack;
  }
  if (in.tun_mtu) clone.tun_mtu = *in.tun_mtu;
  if (in.tun_strict_route) on_by_default(clone.tun_strict_route, *in.tun_strict_route);
  if (in.fake_ip_filter) clone.fake_ip_filter = Clean(*in.fake_ip_filter);
  // CheckNetwork returns a value when something is wrong, the other way round from the checks
  // above.
  if (auto ne = profile::CheckNetwork(clone)) return std::unexpected(NetworkReason(*ne));

  if (!in.test_url.empty()) clone.test_url = in.test_url;
  clone.allow_lan = in.allow_lan;
  if (auto s = CheckExtraPortsLocal(clone); !s) return s;

  if (in.tun_preserve_tailscale) clone.tun_preserve_tailscale = *in.tun_preserve_tailscale;
  if (in.dns_remote) clone.dns.remote = Clean(*in.dns_remote);
  if (in.dns_direct) {
    clone.dns.direct = Clean(*in.dns_direct);
    // A direct list left empty by the cleaning falls back to the system resolver.
    if (clone.dns.direct.empty()) clone.dns.direct = {"system"};
  }
  if (in.dns_hosts) clone.dns.hosts = *in.dns_hosts;
  if (in.dns_policy) clone.dns.policy = *in.dns_policy;
  if (in.android) {
    profile::Android a = *in.android;
    a.apps = Clean(a.apps);
    // The section is kept if a mode other than "off" is set or an app is listed. So "off" with one
    // app keeps the list, while "off" with just a blank name removes the section.
    if ((!a.per_app.empty() && a.per_app != "off") || !a.apps.empty()) {
      clone.android = std::move(a);
    } else {
      clone.android.reset();
    }
  }
  // Comes after the DNS fields are in place, and runs even when the request sent none of them.
  clone.dns.Normalize();
  return {};
}

// Has to cover each field that ApplySettingsToProfile can change. One left out would make
// SetSettingsInner take a real change for none and skip saving the profile.
bool SameSettingsPart(const profile::Profile& a, const profile::Profile& b) {
  return a.tun_preserve_tailscale == b.tun_preserve_tailscale && a.listen == b.listen &&
         a.allow_lan == b.allow_lan && a.browser_listen == b.browser_listen && a.socks_listen == b.socks_listen &&
         a.http_listen == b.http_listen && SameYAML(a.ipv6, b.ipv6) && a.fake_ip_filter == b.fake_ip_filter &&
         a.tun_stack == b.tun_stack && a.tun_mtu == b.tun_mtu && SameYAML(a.tun_strict_route, b.tun_strict_route) &&
         a.test_url == b.test_url && RemoteJoined(a) == RemoteJoined(b) && SameYAML(a.dns, b.dns) &&
         SameYAML(a.android, b.android);
}

std::vector<std::string> SortedKinds(std::vector<std::string> kinds) {
  std::sort(kinds.begin(), kinds.end());
  // Sorting comes first because std::unique drops only neighbouring repeats: {"b", "a", "b"}
  // becomes {"a", "b"}.
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  return kinds;
}

// Changes the state in place and reports what differed. The caller can run it on a copy to look
// ahead, then on the real state.
PreferenceChange ApplyPreferences(const api::Settings& in, State& st) {
  const State before = st;
  PreferenceChange c;
  if (in.quick_links_trusted) st.quick_links_trusted = SortedKinds(*in.quick_links_trusted);
  // An unset level counts as "info", so sending "info" then is no change.
  const std::string saved_level = st.log_level.empty() ? std::string("info") : st.log_level;
  if (!in.log_level.empty() && in.log_level != saved_level) {
    st.log_level = in.log_level;
    c.log_level = true;
  }
  // Compared with the stored value, not the shown default, so naming the default colour when none
  // is stored records it as a choice.
  if (!in.accent.empty() && in.accent != st.accent) {
    st.accent = in.accent;
    c.accent = true;
  }
  if (in.menu_bar_speed) st.hide_menu_bar_speed = !*in.menu_bar_speed;
  if (in.update_reminders) st.no_update_reminders = !*in.update_reminders;
  if (in.launch_silently) {
    // Worked out before the flag is overwritten. With show_at_login true, asking for a silent
    // launch compares true with false and reports a change; after the assignment the two sides
    // would match.
    c.silent = *in.launch_silently != !st.show_at_login;
    st.show_at_login = !*in.launch_silently;
  }
  if (in.lightweight_window) st.lightweight_window = *in.lightweight_window;
  // Compares the whole state, so it also catches switches that have no flag of their own, such as
  // the menu bar speed.
  c.state = !(st == before);
  return c;
}

failure::Result<std::pair<std::string, int>> ListenerHostPort(std::string_view listen) {
  OSTREL_TRY_ASSIGN(auto hp, netaddr::SplitHostPort(listen));
  OSTREL_TRY_ASSIGN(auto port, netaddr::ParsePort(hp.port));
  std::string host = hp.host;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  return std::pair<std::string, int>(std::move(host), static_cast<int>(port));
}

}  // namespace ostrel::daemon::settings
