#ifndef OSTREL_INTERNAL_BACKUP_INTERVALS_H_
#define OSTREL_INTERNAL_BACKUP_INTERVALS_H_

// How often scheduled backups may be made, shortest first.

#include <array>
#include <string_view>

namespace ostrel::backup {

inline constexpr std::array<std::string_view, 4> kScheduleIntervals = {"6h", "12h", "24h", "7d"};

}  // namespace ostrel::backup

#endif  // OSTREL_INTERNAL_BACKUP_INTERVALS_H_
