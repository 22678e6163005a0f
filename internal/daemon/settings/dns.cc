/*
 * Turns adding or removing one DNS host into an ordinary settings edit. Both operations read the
 * record, change a copy of the whole table and pass it as a patch through PatchedRecord to
 * SetSettingsInner. settings_mu_ is held from the read to the write, so two edits cannot overwrite
 * each other's entry.
 */
#include <mutex>

#include "internal/daemon/settings/checks.h"
#include "internal/daemon/settings/settings.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::daemon::settings {

namespace {

std::string HostKey(std::string_view name) { return text::Lower(text::TrimSpace(name)); }

// The settings record that changes the hosts table alone.
api::SettingsPatch HostsPatch(std::map<std::string, profile::HostValue> hosts, bool dry_run) {
  api::SettingsPatch p;
  p.dns_hosts = std::move(hosts);
  p.dry_run = dry_run;
  return p;
}

}  // namespace

api::Result<api::Change> Slice::SetDNSHost(const api::DNSHostSet& req) {
  const std::string name = HostKey(req.name);
  if (name.empty() || req.addresses.values.empty()) {
    return std::unexpected(
        api::NewError(api::kBadRequest, "name and addresses are required", "give a name and IP addresses or one domain"));
  }
  std::lock_guard settings_lock(settings_mu_);
  // Settings() takes the kernel's lock itself, so only settings_mu_ may be held here.
  const api::Settings read = Settings();
  auto hosts = read.dns_hosts.value_or(std::map<std::string, profile::HostValue>{});
  // Replaces the name's whole address list; nothing is merged.
  hosts[name] = req.addresses;
  return SetSettingsInner(PatchedRecord(read, HostsPatch(std::move(hosts), req.dry_run)));
}

api::Result<api::Change> Slice::RemoveDNSHost(const api::DNSHostRemove& req) {
  const std::string name = HostKey(req.name);
  std::lock_guard settings_lock(settings_mu_);
  const api::Settings read = Settings();
  auto hosts = read.dns_hosts.value_or(std::map<std::string, profile::HostValue>{});
  // erase counts what it removed, so 0 means an unknown name, answered before any write.
  if (hosts.erase(name) == 0) {
    return std::unexpected(api::NewError(api::kNotFound, strfmt::Sprintf("no hosts entry %q", name),
                                       "`ostrel dns show` lists the entries"));
  }
  return SetSettingsInner(PatchedRecord(read, HostsPatch(std::move(hosts), req.dry_run)));
}

}  // namespace ostrel::daemon::settings
