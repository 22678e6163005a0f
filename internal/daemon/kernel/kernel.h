#ifndef OSTREL_INTERNAL_DAEMON_KERNEL_KERNEL_H_
#define OSTREL_INTERNAL_DAEMON_KERNEL_KERNEL_H_

// What a slice of the service reaches of its core: the profile and its
// revision, state.json, the change transaction, resolution, the view of the
// live rule layers, the event record, the clock, the engine and the status.
// A slice includes this header and no other of the kernel; the Service
// implements it and hands each slice a Kernel& at construction.
//
// Lock() takes the main lock (mu_ in the order of the daemon's README).
// Methods documented "caller holds the lock" expect it held and never take
// it; the others take what they need and are called without it.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "internal/backup/backup.h"
#include "internal/core/context.h"
#include "internal/core/core.h"
#include "internal/core/records.h"
#include "internal/daemon/kernel/stores.h"
#include "internal/daemon/base/download.h"
#include "internal/daemon/base/summary.h"
#include "internal/failure/error.h"
#include "internal/netinfo/netinfo.h"
#include "internal/node/node.h"
#include "internal/profile/profile.h"
#include "internal/profile/resolve.h"
#include "internal/secretstore/secretstore.h"
#include "internal/strfmt/format.h"

namespace ostrel::daemon::kernel {

// An edit of a clone of the profile, run by the change transaction.
using Edit = std::function<api::Result<void>(profile::Profile&)>;
// A task of the background group.
using Task = std::function<void(const core::Context&)>;
// A check whose input was taken beforehand; runs once.
using RestoreCheck = std::function<api::Result<void>()>;
// Node name -> country code, for the names that have one.
using CountryMap = std::map<std::string, std::string, std::less<>>;
using Countries = std::shared_ptr<const CountryMap>;

// Rule rows the live layers added. Row r of the laid rule list is the
// layer line owners[r - first] when first <= r < first + owners.size(), the
// profile's own row r before the block and r - owners.size() after it.
struct LayerView {
  int first = 0;
  std::vector<std::string> owners;              // one per laid row
  std::map<std::string, std::string> fallback;  // layer id -> its timer group's second member
};

// The location cache's country of each node, shared while it stays.

// A change answer with the error that came with it: a reload that fails
// after the profile was saved answers both ("applied" true and the error).
struct ChangeAnswer {
  api::Change change;
  std::optional<api::Error> error;
};

class Kernel {
 public:
  virtual ~Kernel() = default;

  // --- the main lock and what it guards ---
  [[nodiscard]] virtual std::unique_lock<std::mutex> Lock() = 0;
  // The saved profile and its revision; caller holds the lock.
  virtual const profile::Profile& ProfileLocked() const = 0;
  virtual const std::string& RevisionLocked() const = 0;
  // Copies of the same; take the lock.
  virtual profile::Profile CurrentProfile() = 0;
  virtual std::string CurrentRevision() = 0;
  // state.json's record, and the queued write of it; caller holds the lock.
  virtual State& StateLocked() = 0;
  virtual void SaveState() = 0;

  // --- the change transaction ---
  // Runs `edit` on a clone of the profile, then builds, checks, saves and
  // reloads it; takes the lock.
  virtual ChangeAnswer ChangeProfile(const Summary& sum, bool dry_run, const Edit& edit) = 0;
  // The same with the error in place of the change when there is one.
  virtual api::Result<api::Change> ChangeProfileWithBackup(const Summary& sum, bool dry_run, const Edit& edit) = 0;
  // The transaction of an edited profile; caller holds the lock.
  virtual api::Result<api::Change> ApplyConfig(profile::Profile p, bool dry_run, const Summary& sum,
                                               std::string_view backup_reason) = 0;

  // --- resolution and the live layers ---
  // Resolves `p` with the subscriptions' nodes and the location cache;
  // caller holds the lock.
  virtual failure::Result<profile::Resolved> Resolve(const profile::Profile& p) = 0;
  // Resolve for a caller that reads only the nodes, their sources and the
  // groups (profile::ResolveGroupsWith); caller holds the lock.
  virtual failure::Result<profile::Resolved> ResolveGroups(const profile::Profile& p) = 0;
  // The rows the live layers added in the last lay; caller holds the lock.
  virtual const LayerView& LayersLocked() const = 0;

  // --- the event record ---
  // An event without a code; its text is the format filled with the values.
  template <class... A>
  api::Event Record(std::string_view kind, std::string_view format, const A&... values) {
    return RecordText(kind, strfmt::Sprintf(format, values...));
  }
  virtual api::Event RecordText(std::string_view kind, std::string text) = 0;
  // An event with a stable code, considered for a notification.
  virtual api::Event EventCode(std::string_view kind, std::string_view code, const api::Args& args,
                               std::string_view text) = 0;

  // --- the clock, the engine, the status ---
  virtual core::Instant Now() const = 0;
  // The engine; it locks itself.
  virtual std::shared_ptr<core::Core> Engine() const = 0;
  // "", "missing", "outdated" or "ready"; takes no lock.
  virtual std::string HelperState() = 0;
  virtual api::Status Status() = 0;
  // The data folder.
  virtual std::string Home() const = 0;
  // Runs the task on a thread of its own with a child of `ctx` that also
  // ends when the service stops.
  virtual void GoBackground(const core::Context& ctx, Task task) = 0;

  // --- explanations ---
  // Fills each connection's rule line, row and layer from the profile, as an
  // explanation would place the engine's rule; takes the main lock.
  virtual void NameConnectionRules(std::vector<core::Connection>& conns) = 0;
  // --- what the nodes slice needs besides ---
  // ApplyConfig keeping the change beside an error; caller holds the lock.
  virtual ChangeAnswer ApplyConfigAnswer(profile::Profile p, bool dry_run, const Summary& sum,
                                         std::string_view backup_reason) = 0;
  // The real run of a mode change: the chosen mode wins over the network
  // policy's at once, which comes back when nothing was applied; caller
  // holds the lock.
  virtual ChangeAnswer ApplyOwnMode(profile::Profile p, const Summary& sum) = 0;
  // Saves `p` as the profile without a build or reload (it changes only how
  // nodes are shown); caller holds the lock.
  virtual api::Result<void> SaveProfileUnbuilt(profile::Profile p) = 0;
  // The member a select group starts with in the next build; caller holds
  // the lock.
  virtual void WantSelection(const std::string& group, const std::string& member) = 0;
  // The latency results of the last ten minutes, by node; takes no lock but
  // the cache's own.
  virtual std::map<std::string, api::NodeDelay> RecentDelays() const = 0;
  // A delay test of the named nodes, as the API's; takes its own locks.
  virtual api::Result<api::TestResult> Test(const core::Context& ctx, const api::TestRequest& req) = 0;
  // --- what the groups slice needs besides ---
  // Every group's state: with the engine running, its `states` with the
  // profile's group types; stopped, the resolved groups with their
  // remembered members. Caller holds the lock.
  virtual failure::Result<std::vector<core::GroupState>> GroupsFrom(
      bool running, failure::Result<std::vector<core::GroupState>> states) = 0;
  // The member the active network policy gives `group`, if it gives one;
  // caller holds the lock.
  virtual std::optional<std::string> OverlaySelectionLocked(std::string_view group) const = 0;
  // A member chosen by hand: the network policy's choice for the group
  // gives way, a later start from the last build keeps it, and state.json
  // remembers it (written right after, never behind a later save). Caller
  // holds the lock. Answers the state snapshot that holds the choice.
  virtual std::uint64_t ChooseLocked(const std::string& group, const std::string& member) = 0;
  // Waits until state.json holds snapshot `seq` or a later one (or its
  // write failed and was noted). Caller must not hold the lock.
  virtual void AwaitStateWritten(std::uint64_t seq) = 0;
  // --- what the nodes slice's location pass needs besides ---
  // The located nodes' countries as one shared snapshot; takes no lock but
  // the location cache's own.
  virtual std::shared_ptr<const CountryMap> Countries() const = 0;
  // Keeps the message as the last error the status shows; caller holds the
  // lock.
  virtual void NoteErrorLocked(std::string message) = 0;
  // --- what the subscriptions slice needs besides ---
  // A subscription's cache record, read from its file on first use (empty
  // when there is none), which resolution takes the nodes from; caller holds
  // the lock.
  virtual SubCache& LoadSub(std::string_view name) = 0;
  // Replaces the record and writes its file; caller holds the lock.
  virtual failure::Status SaveSub(std::string_view name, SubCache cache) = 0;
  // Forgets a record, in memory and its file (a file that cannot be deleted
  // is left); caller holds the lock.
  virtual void DropSubLocked(std::string_view name) = 0;
  // The service's HTTP client.
  virtual const HTTPClient& HTTP() const = 0;
  // The same through the main listener as an HTTP proxy; none while the
  // engine is stopped. Takes the lock briefly.
  virtual std::optional<HTTPClient> ViaOstrel() = 0;
  // --- what the usage slice needs besides ---
  // Whether router mode is on; takes no lock.
  virtual bool GatewayOn() const = 0;
  // The members select groups start with in the next build, by group;
  // caller holds the lock.
  virtual std::map<std::string, std::string>& WantedSelectionsLocked() = 0;

  // --- what the rules slice needs besides ---
  // `p` as a build lays it: the network policy's overlay, the overrides and
  // the live layers; caller holds the lock.
  virtual profile::Profile LaidLocked(const profile::Profile& p) = 0;
  // The network policy's mode; empty when it sets none. Caller holds the lock.
  virtual std::string OverlayModeLocked() const = 0;
  // The cached nodes of a subscription; caller holds the lock.
  virtual const std::vector<node::Node>& SubscriptionNodesLocked(std::string_view name) = 0;
  // Every group's state as the engine has it; caller holds the lock.
  virtual failure::Result<std::vector<core::GroupState>> GroupStatesLocked() = 0;
  // The network snapshot and whether one was read; takes its own lock.
  virtual std::pair<netinfo::Snapshot, bool> Network() = 0;
  // A build of `p` that saves and starts nothing; its warnings. Caller
  // holds the lock.
  virtual api::Result<std::vector<std::string>> BuildLocked(const profile::Profile& p) = 0;
  // Captures the live choices, rebuilds the live profile and restarts the
  // engine with them; caller holds the lock.
  virtual failure::Status ReloadLocked(std::string_view reason) = 0;
  // Hands state.json to the writer without waiting for the write; caller
  // holds the lock.
  virtual void WriteStateSoonLocked() = 0;
  // Sets the member a select group starts with in the next build, when one
  // is remembered for it; caller holds the lock.
  virtual void KeepWantedSelection(const std::string& group, const std::string& member) = 0;
  // A download directly, then once through the main listener while the
  // engine runs; never from https to another scheme, at most 9 redirects.
  // Call without the lock.
  virtual failure::Result<std::string> Download(const core::Context& ctx, std::string_view url) = 0;

  // --- what the backups slice needs besides ---
  // The group choices a backup carries: the remembered select choices with
  // the running engine's over them, but for those a network policy forces;
  // caller holds the lock.
  virtual std::map<std::string, std::string> PersonalSelectionsLocked() = 0;
  // Saves a recovery point of the live configuration into "backups"; caller
  // holds the lock.
  virtual api::Result<backup::Info> SaveBackupLocked(std::string_view reason) = 0;
  // The check of a restore: `p` resolved and compiled as a change would,
  // with `selected` as the remembered choices and `fetched` beside the
  // subscription caches. Takes copies of what the check reads and puts
  // everything back; caller holds the lock. The answer runs the check on
  // those copies and takes no lock, so it may run after letting go; `p`
  // must stay until it has run.
  virtual RestoreCheck RestoreCheckLocked(const profile::Profile& p, const std::map<std::string, std::string>& selected,
                                          const std::map<std::string, SubCache>& fetched) = 0;
  // Installs a prepared restore: the choices, the profile through the change
  // transaction without a recovery point of its own, and, once applied, the
  // fetched caches; everything is put back when nothing was applied, and
  // `undo` (when given) runs then too, before state.json is written back.
  // Texts for people go to `warnings`; caller holds the lock.
  virtual ChangeAnswer ApplyRestoreLocked(profile::Profile p, const std::map<std::string, std::string>& selected,
                                          const std::map<std::string, SubCache>& fetched,
                                          std::vector<std::string>& warnings, const std::function<void()>& undo) = 0;
  // Whether the live subscription `name` has cached nodes; caller holds the lock.
  virtual bool SubscriptionHasNodesLocked(std::string_view name) = 0;
  // Downloads and reads a subscription; call without the lock.
  virtual failure::Result<SubCache> FetchSubscription(const core::Context& ctx, std::string_view url) = 0;
  // The secret store, chosen once.
  virtual secretstore::Store& Secrets() = 0;
  // Hides `value` from the log from now on; takes the lock.
  virtual void RememberSecret(std::string_view value) = 0;

  // --- what the settings slice needs besides ---
  // The saved log level, or the one $OSTREL_CORE_LOG forces; caller holds
  // the lock.
  virtual std::string LogLevelLocked() const = 0;
  // Hands that level to the log ring and the engine; caller holds the lock.
  virtual void ApplyLogLevelLocked() = 0;
  // Writes state.json now and answers how the write went; caller holds the
  // lock.
  virtual failure::Status WriteStateLocked() = 0;
};

}  // namespace ostrel::daemon::kernel

#endif  // OSTREL_INTERNAL_DAEMON_KERNEL_KERNEL_H_
