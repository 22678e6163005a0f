#ifndef OSTREL_INTERNAL_ROUTE_SITES_H_
#define OSTREL_INTERNAL_ROUTE_SITES_H_

// The built-in site categories: each a key and the fixed rule texts
// (type, value and an optional "no-resolve") that route it. The order is
// the one the Sites view and the command line list them in.

#include <array>
#include <span>
#include <string_view>

namespace ostrel::route {

struct SiteCategory {
  std::string_view id;
  std::span<const std::string_view> rules;
  // Where the category's lines stand among the others: "ads" before
  // every category, "cn" after every one, the rest in table order.
  int rank = 0;
};

namespace sites_detail {
inline constexpr std::string_view kAI[] = {"GEOSITE,category-ai-!cn"};
inline constexpr std::string_view kGoogle[] = {"GEOSITE,google"};
inline constexpr std::string_view kStreaming[] = {"GEOSITE,youtube", "GEOSITE,netflix",    "GEOSITE,disney",
                                                  "GEOSITE,hbo",     "GEOSITE,primevideo", "GEOSITE,spotify"};
inline constexpr std::string_view kSocial[] = {"GEOSITE,twitter",  "GEOSITE,facebook", "GEOSITE,instagram",
                                               "GEOSITE,whatsapp", "GEOSITE,discord",  "GEOSITE,tiktok"};
inline constexpr std::string_view kTelegram[] = {
    "GEOSITE,telegram",
    "IP-CIDR,91.108.0.0/16,no-resolve",
    "IP-CIDR,149.154.160.0/20,no-resolve",
    "IP-CIDR,95.161.64.0/20,no-resolve",
    "IP-CIDR,185.76.151.0/24,no-resolve",
    "IP-CIDR,2001:b28:f23d::/48,no-resolve",
    "IP-CIDR,2001:b28:f23f::/48,no-resolve",
    "IP-CIDR,2001:67c:4e8::/48,no-resolve",
};
inline constexpr std::string_view kGitHub[] = {"GEOSITE,github"};
inline constexpr std::string_view kMicrosoft[] = {"GEOSITE,microsoft"};
inline constexpr std::string_view kApple[] = {"GEOSITE,apple"};
inline constexpr std::string_view kGames[] = {"GEOSITE,steam"};
inline constexpr std::string_view kAds[] = {"GEOSITE,category-ads-all"};
inline constexpr std::string_view kCN[] = {"GEOSITE,cn", "GEOIP,cn"};
}  // namespace sites_detail

inline constexpr std::array<SiteCategory, 11> kSiteCategories = {{
    {"ai", sites_detail::kAI, 0},
    {"google", sites_detail::kGoogle, 1},
    {"streaming", sites_detail::kStreaming, 2},
    {"social", sites_detail::kSocial, 3},
    {"telegram", sites_detail::kTelegram, 4},
    {"github", sites_detail::kGitHub, 5},
    {"microsoft", sites_detail::kMicrosoft, 6},
    {"apple", sites_detail::kApple, 7},
    {"games", sites_detail::kGames, 8},
    {"ads", sites_detail::kAds, -1},
    {"cn", sites_detail::kCN, 11},
}};

}  // namespace ostrel::route

#endif  // OSTREL_INTERNAL_ROUTE_SITES_H_
