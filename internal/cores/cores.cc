/*
 * Counts the cores in the calling thread's affinity mask, else the hardware's count, raising an
 * unknown 0 to 1.
 */
#include "internal/cores/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace ostrel::cores {

std::size_t Usable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace ostrel::cores
