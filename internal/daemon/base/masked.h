#ifndef OSTREL_INTERNAL_DAEMON_BASE_MASKED_H_
#define OSTREL_INTERNAL_DAEMON_BASE_MASKED_H_

// The profile shown with its secrets hidden as "***" (and token-carrying
// addresses shortened), and the merge that puts the saved secrets back into
// a profile edited from that view. A placeholder takes back a saved secret
// only for the same entry going to the same destination; in every other
// case the edit is refused, naming the entry.

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "internal/failure/error.h"
#include "internal/node/node.h"
#include "internal/profile/profile.h"
#include "internal/profile/resolve.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon {

inline constexpr std::string_view kPlaceholder = "***";

using Outcome = std::expected<void, api::Error>;

// Resolves a profile as the service does (with its subscription caches).
using Resolver = std::function<failure::Result<profile::Resolved>(const profile::Profile&)>;

// What a merge took back from the saved profile.
struct MergeResult {
  std::vector<std::string> names;       // nodes whose saved secrets were taken back
  std::vector<std::string> patch_keys;  // override patches whose header values were taken back
};

// A masked deep copy of the profile.
profile::Profile MaskedProfile(const profile::Profile& p);

// The share link with its credentials as "***", or wholly masked when they
// cannot be cut out on their own.
std::string MaskURI(std::string_view link);

// The node's non-empty secret fields: uuid, password, obfs_password,
// private_key, private_key_passphrase, the WireGuard private key, each
// peer's pre-shared key, the ShadowTLS password.
std::vector<std::string> NodeSecrets(const node::Node& n);

// Whether a masked link still gives one of the secrets away.
bool RevealsSecret(std::string_view masked, const std::vector<std::string>& secrets);

// Scheme, "://", "***" and the link's "#" fragment (or the name as one).
std::string WholeMasked(std::string_view link, std::string_view name);

// The name of a node entry.
std::string EntryName(const profile::ProxyEntry& e);

// Whether any secret of an inline node is "***".
bool HasPlaceholder(const node::Node& n);

// The refusal of a placeholder that cannot be filled.
api::Error PlaceholderErr(std::string_view name, std::string_view suggestion);

// Fills the placeholders of `incoming` from `saved`; the first refusal ends
// the merge (the incoming profile may be partly filled by then).
api::Result<MergeResult> MergeSecrets(profile::Profile& incoming, const profile::Profile& saved);

// The same for a list of node entries; the names filled.
api::Result<std::vector<std::string>> MergeEntrySecrets(std::vector<profile::ProxyEntry>& incoming,
                                                        const std::vector<profile::ProxyEntry>& saved);

// Fills listener user passwords.
Outcome MergeListenerSecrets(std::vector<profile::Listener>& incoming, const std::vector<profile::Listener>& saved);

// --- overrides ---

// Hides the secrets of one override in place: added nodes' credentials and
// header values, patch header values.
void MaskOverride(profile::Override& o);

// A table of texts from any value: a map's values in their default text
// form; anything else gives an empty table.
std::map<std::string, std::string> ToStringMap(const tree::Tree& value);

// Fills the placeholders of one override from the saved override of its
// name: added nodes and patch header values.
api::Result<MergeResult> MergeOverrideSecrets(profile::Override& o, const std::vector<profile::Override>& saved);

// After a merge: pins the header values of every patch to their servers and
// refuses a kept node secret when the node's via chain changed or its
// certificate checks were turned off. `resolve` gives the override state.
// `only` names the one override a request carried (none: the whole
// profile came); the other overrides' unchanged patches keep their pins.
Outcome KeepSecrets(profile::Profile& edited, const profile::Profile& saved, const std::vector<std::string>& names,
                    const std::vector<std::string>& patch_keys, const Resolver& resolve,
                    const std::string* only = nullptr);

// Sets the "servers" list of every node patch of the edited profile.
void PinHeaders(profile::Profile& edited, const profile::Profile& saved, const std::vector<std::string>& patch_keys,
                const Resolver& resolve, const std::string* only = nullptr);

}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_BASE_MASKED_H_
