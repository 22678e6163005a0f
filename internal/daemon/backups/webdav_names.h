#ifndef OSTREL_INTERNAL_DAEMON_BACKUPS_WEBDAV_NAMES_H_
#define OSTREL_INTERNAL_DAEMON_BACKUPS_WEBDAV_NAMES_H_

#ifndef OSTREL_DAEMON_SLICE_BACKUPS
#error "internal/daemon/backups/webdav_names.h is private to the backups slice; include backups/backups.h"
#endif

// The WebDAV sync's rules on addresses, device names and backup file
// names, kept apart from the service so that they can be checked alone.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/error.h"
#include "internal/netaddr/url.h"

namespace ostrel::daemon::backups {

struct WebDAVAddress {
  netaddr::URL url;
  bool plain_http = false;
};

// An https folder address, or a plain http one to a host on this computer
// or the local network (the Basic-auth password would cross the network in
// the clear otherwise). Refusals are "bad_request".
api::Result<WebDAVAddress> CheckWebDAVURL(std::string_view raw);

// Whether a host name or address is this computer or the local network:
// "localhost", loopback, private and link-local addresses, and names under
// .local, .lan, .home.arpa and .internal.
bool LocalHost(std::string_view host);

// Whether two addresses have the same scheme and host (with its port),
// ignoring case.
bool SameServer(std::string_view a, std::string_view b);

// Device names: "a"-"z", "0"-"9" and "-", at most 32, no "-" at either end.
std::string CleanDevice(std::string_view name);
// The host name up to its first ".", cleaned; "ostrel" when nothing is left.
std::string DefaultDevice();
// DefaultDevice cut to 27 characters, "-" and 4 random hex digits.
std::string NewDevice();

// "ostrel-<device>-YYYYMMDD-HHMMSS.ostrel-backup.enc" (or ".json").
std::string WebDAVName(std::string_view device, std::chrono::sys_seconds at, bool encrypted);

struct BackupFileName {
  std::string device;
  std::chrono::sys_seconds created;
  bool encrypted = false;
};
// A backup file name of any device; none for other names and for times
// that are not real dates.
std::optional<BackupFileName> ParseBackupName(std::string_view name);
// Whether `name` is an upload of `device`.
bool OwnFile(std::string_view device, std::string_view name);

}  // namespace ostrel::daemon::backups

#endif  // OSTREL_INTERNAL_DAEMON_BACKUPS_WEBDAV_NAMES_H_
