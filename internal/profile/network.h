#ifndef OSTREL_INTERNAL_PROFILE_NETWORK_H_
#define OSTREL_INTERNAL_PROFILE_NETWORK_H_

// Network settings (TUN stack and MTU, the fake-IP filter), per-network
// policies and the Android section: their checks, and the policy chosen for
// a network.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/netinfo/netinfo.h"
#include "internal/profile/profile.h"

namespace ostrel::profile {

struct ResolvedGroup;

inline constexpr std::int64_t kMinTunMTU = 1280;
inline constexpr std::int64_t kMaxTunMTU = 9000;
inline constexpr std::size_t kMaxFakeIPFilter = 500;

// The first problem of the network settings, for a translatable reason.
struct NetworkError {
  std::string field;  // "tun_stack", "tun_mtu" or "fake_ip_filter"
  std::map<std::string, std::string> args;
  std::string msg;

  const std::string& Error() const { return msg; }
  failure::Error ToError() const { return failure::Error{{}, msg, {}}; }

  friend bool operator==(const NetworkError&, const NetworkError&) = default;
};

// Nothing when tun_stack, tun_mtu and fake_ip_filter are sound; else the
// first problem.
std::optional<NetworkError> CheckNetwork(const Profile& p);

struct FakeIPFilter {
  std::string kind;  // "exact", "suffix", "one", "sub", "geosite", "rule-set"
  std::string value;
  bool valid = false;

  friend bool operator==(const FakeIPFilter&, const FakeIPFilter&) = default;
};

// Classifies one fake_ip_filter entry.
FakeIPFilter ParseFakeIPFilter(std::string_view entry);

// True only when ipv6 is present and false.
bool IPv6Off(const Profile& p);

// Every problem of the network policies against the resolved groups.
std::vector<failure::Error> ValidatePolicies(const std::vector<NetworkPolicy>& policies,
                                             const std::vector<ResolvedGroup>& groups);

// The first policy whose match is certain for the network, or none.
const NetworkPolicy* PolicyFor(const Profile& p, const netinfo::Snapshot& s);

// Every problem of the android section.
std::vector<failure::Error> ValidateAndroid(const std::optional<Android>& android);

}  // namespace ostrel::profile

#endif  // OSTREL_INTERNAL_PROFILE_NETWORK_H_
