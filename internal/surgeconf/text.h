#ifndef OSTREL_INTERNAL_SURGECONF_TEXT_H_
#define OSTREL_INTERNAL_SURGECONF_TEXT_H_

// Text helpers shared by the package's sources; not part of its interface.

#include <string_view>

namespace ostrel::surgeconf::text {

// Trims Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace ostrel::surgeconf::text

#endif  // OSTREL_INTERNAL_SURGECONF_TEXT_H_
