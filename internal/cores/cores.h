#ifndef OSTREL_INTERNAL_CORES_CORES_H_
#define OSTREL_INTERNAL_CORES_CORES_H_

#include <cstddef>

namespace ostrel::cores {

// The cores this process may run on, fewer than the machine has when it is
// pinned: threads past them only take turns with one another. At least 1.
std::size_t Usable();

}  // namespace ostrel::cores

#endif  // OSTREL_INTERNAL_CORES_CORES_H_
