#ifndef OSTREL_INTERNAL_PROFILE_CHOICES_H_
#define OSTREL_INTERNAL_PROFILE_CHOICES_H_

// Fixed value lists of profile settings that the service checks and the
// command line offers, in the order they are listed to users.

#include <array>
#include <string_view>

namespace ostrel::profile {

// The outbound modes ("mode" of the profile and of network policies).
inline constexpr std::array<std::string_view, 3> kModes = {"rule", "global", "direct"};

// The types of an extra listener.
inline constexpr std::array<std::string_view, 3> kListenerTypes = {"mixed", "socks", "http"};

// The settings an import keeps from this computer unless told to take
// them from the imported configuration.
inline constexpr std::array<std::string_view, 7> kImportLocalSettings = {
    "mode", "test_url", "dns.direct", "dns.hosts", "dns.policy", "fake_ip_filter", "listeners"};

}  // namespace ostrel::profile

#endif  // OSTREL_INTERNAL_PROFILE_CHOICES_H_
