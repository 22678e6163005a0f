#ifndef OSTREL_INTERNAL_NODE_REGION_H_
#define OSTREL_INTERNAL_NODE_REGION_H_

// The region guess from a node's display name, and country flags.

#include <span>
#include <string>
#include <string_view>

#include <re2/re2.h>

namespace ostrel::node {

// One row of the region table: a two-letter country code and the
// case-insensitive pattern that finds it in a name.
struct Region {
  std::string_view code;
  const re2::RE2* pattern;
};

// The 15 regions in their fixed order (HK, TW, JP, SG, KR, US, GB, DE, FR,
// NL, CA, AU, IN, TR, RU). Built once, when the program starts.
std::span<const Region> RegionTable();

// Two regional-indicator characters in a row: a name that already carries a
// flag. Unanchored; built once.
const re2::RE2& FlagPattern();

// The code of the first region of the table whose pattern matches anywhere
// in `name`, or empty text. Table order decides, not the position in the name.
std::string GuessCountry(std::string_view name);

// The flag of a two-letter country code in any letter case ("us" gives the
// US flag), or empty text for anything else.
std::string Flag(std::string_view code);

}  // namespace ostrel::node

#endif  // OSTREL_INTERNAL_NODE_REGION_H_
