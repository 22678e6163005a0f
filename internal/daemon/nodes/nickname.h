#ifndef OSTREL_INTERNAL_DAEMON_NODES_NICKNAME_H_
#define OSTREL_INTERNAL_DAEMON_NODES_NICKNAME_H_

#ifndef OSTREL_DAEMON_SLICE_NODES
#error "internal/daemon/nodes/nickname.h is private to the nodes slice"
#endif

// Node display names (the profile's "nicknames"): they only change how a
// node is shown, so setting one saves the profile without a build.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/daemon/base/summary.h"

namespace ostrel::daemon::nodes {

// The longest nickname, in characters.
inline constexpr std::size_t kNicknameMax = 40;

inline constexpr CodeText kNodeNickname{"node.nickname", "%q is shown as %q"};  // name, nickname
inline constexpr CodeText kNodeNicknameClear{"node.nickname_clear", "%q is shown by its name"};  // name

// The words of `s` (split at runs of Unicode white space) joined by single
// blanks.
std::string NormalizeNickname(std::string_view s);

// The number of characters of UTF-8 text; an invalid byte counts as one.
std::size_t CharCount(std::string_view s);

}  // namespace ostrel::daemon::nodes

#endif  // OSTREL_INTERNAL_DAEMON_NODES_NICKNAME_H_
