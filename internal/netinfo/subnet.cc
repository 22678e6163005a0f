/*
 * Turns the text of a SUBNET value into a Matcher with one criterion and evaluates it against a
 * snapshot, adding a reason for the answer. EvalSubnet parses through SubnetMatcher on each call
 * and relies on exactly one list being filled when it picks the reason for an unknown result.
 */
#include "internal/netinfo/subnet.h"

#include "internal/text/text.h"

namespace ostrel::netinfo {

failure::Result<Matcher> SubnetMatcher(std::string_view value) {
  Matcher m;
  if (auto p = netaddr::Prefix::Parse(value)) {
    m.cidr.push_back(p->Masked());
    return m;
  }
  // Only the first colon splits, so "ssid:Café:Guest" keeps "Café:Guest" as the name.
  auto colon = value.find(':');
  if (colon == std::string_view::npos || colon + 1 == value.size()) {
    return failure::Fail("SUBNET expects a CIDR, SSID:name, ROUTER:gateway-IP or TYPE:WIFI/WIRED");
  }
  auto kind = value.substr(0, colon);
  auto rest = value.substr(colon + 1);
  if (text::AsciiEqualFold(kind, "SSID")) {
    m.ssid.emplace_back(rest);
    return m;
  }
  if (text::AsciiEqualFold(kind, "ROUTER")) {
    auto a = netaddr::Addr::Parse(rest);
    if (!a) return failure::Fail("SUBNET ROUTER expects a gateway IP, not a MAC address");
    m.gateway.push_back(*a);
    return m;
  }
  if (text::AsciiEqualFold(kind, "TYPE")) {
    // Input case is ignored, but the stored word must be lower case because MatchType compares
    // exactly.
    auto t = text::AsciiUpper(rest);
    if (t == "WIFI") {
      m.type.emplace_back("wifi");
    } else if (t == "WIRED" || t == "ETHERNET") {
      m.type.emplace_back("ethernet");
    } else if (t == "OTHER") {
      m.type.emplace_back("other");
    } else {
      return failure::Fail("SUBNET TYPE must be WIFI, WIRED or OTHER");
    }
    return m;
  }
  return failure::Fail("unsupported SUBNET expression; use CIDR, SSID:, ROUTER: or TYPE:");
}

std::pair<Result, std::string> EvalSubnet(std::string_view value, const Snapshot* snapshot) {
  if (snapshot == nullptr) {
    return {Result::kUnknown, "current network is unknown (offline explanation has no network snapshot)"};
  }
  auto m = SubnetMatcher(value);
  if (!m) return {Result::kUnknown, m.error().message};
  // MatchCIDR would answer no-match here. An interface without addresses is undecided instead,
  // while an offline snapshot still goes on to no-match.
  if (!m->cidr.empty() && !snapshot->interface.empty() && snapshot->addrs.empty()) {
    return {Result::kUnknown, "current interface addresses are unavailable"};
  }
  auto r = m->Eval(*snapshot);
  if (r != Result::kUnknown) return {r, "current outgoing network"};
  if (!m->ssid.empty()) {
    return {r, "Wi-Fi name is hidden or unavailable; grant Location permission or match ROUTER instead"};
  }
  if (!m->gateway.empty()) return {r, "current default gateway is unavailable"};
  // Only the type list is left: Eval does not give unknown for a range.
  return {r, "current network type is unavailable"};
}

}  // namespace ostrel::netinfo
