#ifndef OSTREL_INTERNAL_DAEMON_BACKUPS_ERRORS_H_
#define OSTREL_INTERNAL_DAEMON_BACKUPS_ERRORS_H_

#ifndef OSTREL_DAEMON_SLICE_BACKUPS
#error "internal/daemon/backups/errors.h is private to the backups slice; include backups/backups.h"
#endif

// The slice's error answers, the envelope test the export and the
// restore share, and the count of failures in a row that scheduled backups
// and uploads keep.

#include <string>
#include <string_view>

#include "internal/api/error.h"
#include "internal/daemon/base/summary.h"
#include "internal/daemon/kernel/kernel.h"
#include "internal/strfmt/format.h"

namespace ostrel::daemon::backups {

// The secret store's names of the WebDAV password and the passphrase.
inline constexpr std::string_view kPasswordSecret = "webdav-password";
inline constexpr std::string_view kPassphraseSecret = "backup-passphrase";

// Whether `data` is a JSON object whose "format" is the envelope's.
bool IsEnvelope(std::string_view data);
// The answer for an envelope that does not open.
api::Error Damaged();

// One more failure in a row: its message kept and, when the run reaches
// three, one event of `code` ("%d <what> in a row failed") for the whole
// run. `S` has last_error, failures and notified; caller holds the lock.
template <class S>
void CountFailureLocked(kernel::Kernel& k, S& s, std::string message, std::string_view code, std::string_view what) {
  s.last_error = std::move(message);
  ++s.failures;
  if (s.failures >= 3 && !s.notified) {
    s.notified = true;
    k.EventCode("backup", code, {{"count", std::to_string(s.failures)}},
                strfmt::Sprintf("%d %s in a row failed", s.failures, what));
  }
}

}  // namespace ostrel::daemon::backups

#endif  // OSTREL_INTERNAL_DAEMON_BACKUPS_ERRORS_H_
