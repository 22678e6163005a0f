#ifndef OSTREL_INTERNAL_DAEMON_BACKUPS_ERRORS_H_
#define OSTREL_INTERNAL_DAEMON_BACKUPS_ERRORS_H_

#ifndef OSTREL_DAEMON_SLICE_BACKUPS
#error "internal/daemon/backups/errors.h is private to the backups slice; include backups/backups.h"
#endif

// The slice's error answers and the envelope test the export and the
// restore share.

#include <string>
#include <string_view>

#include "internal/api/error.h"
#include "internal/daemon/base/summary.h"

namespace ostrel::daemon::backups {

// Whether `data` is a JSON object whose "format" is the envelope's.
bool IsEnvelope(std::string_view data);
// The answer for an envelope that does not open.
api::Error Damaged();

}  // namespace ostrel::daemon::backups

#endif  // OSTREL_INTERNAL_DAEMON_BACKUPS_ERRORS_H_
