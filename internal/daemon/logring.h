#ifndef OSTREL_INTERNAL_DAEMON_LOGRING_H_
#define OSTREL_INTERNAL_DAEMON_LOGRING_H_

// The log ring moved into the records slice; the command line still names
// it by this path and namespace.

#include "internal/daemon/records/logring.h"

namespace ostrel::daemon {
using records::CaptureLog;
using records::LogRing;
using records::LogState;
}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_LOGRING_H_
