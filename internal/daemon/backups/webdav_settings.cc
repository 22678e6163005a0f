// The WebDAV sync settings: the record in state.json under "webdav", its
// view, and the one change that writes it, with the password and the
// backup passphrase kept in the secret store (the record only says
// whether each is set).

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/daemon/backups/backups.h"
#include "internal/daemon/backups/errors.h"
#include "internal/daemon/backups/webdav_names.h"
#include "internal/failure/try.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::daemon::backups {

namespace {

// In bytes, as size() counts them, while the passphrase minimum in SetWebDAV is in characters.
constexpr std::size_t kSecretMax = 1024;

// Counts UTF-8 characters by skipping continuation bytes (binary 10xxxxxx): "é" is C3 A9, where C3
// counts and A9 does not, so it gives 1.
std::size_t Characters(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The flag after a change: a given value sets or clears it, else it stays
// unless it is to be cleared.
bool Flag(const std::optional<std::string>& given, bool was, bool clear) {
  // A given value wins over `clear`: a new password sent together with clear_password ends up set.
  // An empty one clears.
  if (given) return !given->empty();
  return was && !clear;
}

}  // namespace

// A stored count outside 1 to 100 reads as 30, so 0 and 101 both give 30 and the pruning never
// works with a count of zero.
std::int64_t WebDAVState::Keep() const { return keep >= 1 && keep <= 100 ? keep : 30; }

std::string WebDAVState::Device() const { return device.empty() ? DefaultDevice() : device; }

// Needs the kernel lock. Returns a copy, so changes reach the state through PutWebDAVLocked; a
// record that is missing or does not decode reads as the defaults.
WebDAVState Slice::WebDAVLocked() {
  const tree::Tree& t = kernel_.StateLocked().webdav;
  if (!t.is_object()) return {};
  auto s = tree::Decode<WebDAVState>(t);
  return s ? *s : WebDAVState{};
}

// Changes the state in memory under the caller's lock; the caller follows with SaveState to get it
// to disk.
void Slice::PutWebDAVLocked(const WebDAVState& s) {
  tree::Tree t = tree::Encode(s, tree::Form::kJSON);
  kernel_.StateLocked().webdav = t.empty() ? tree::Tree() : t;
}

bool Slice::WebDAVSupported() const { return !kernel_.Home().empty(); }

// plain_http is worked out from the address at each call and not stored, so it can't disagree with
// the url. keep and device are the values in effect, not the raw record.
api::WebDAV Slice::WebDAVViewLocked(const secretstore::Info& store, const WebDAVState& s) const {
  if (!WebDAVSupported()) return {};
  api::WebDAV v;
  v.supported = true;
  v.enabled = s.enabled;
  v.url = s.url;
  v.username = s.username;
  if (auto u = netaddr::ParseURLQuiet(s.url)) v.plain_http = u->scheme == "http";
  v.password_set = s.password_set;
  v.include_secrets = s.include_secrets;
  v.passphrase_set = s.passphrase_set;
  v.keep = s.Keep();
  v.via_proxy = s.via_proxy;
  v.device = s.Device();
  v.secret_store = {store.kind, store.note, store.code};
  v.last_upload = s.last_upload;
  v.last_file = s.last_file;
  v.last_error = s.last_error;
  v.failures = s.failures;
  return v;
}

api::WebDAV Slice::WebDAV() {
  const secretstore::Info store = kernel_.Secrets().Describe();
  auto lock = kernel_.Lock();
  return WebDAVViewLocked(store, WebDAVLocked());
}

// Works on a copy of the record, so a refusal or a dry run returns before anything is stored.
// Fields absent from the patch keep their value. The secrets go to the store first and the record
// follows.
api::Result<api::WebDAV> Slice::SetWebDAV(const api::WebDAVPatch& p) {
  if (!WebDAVSupported()) return std::unexpected(api::NewError(api::kUnsupported, "backups are not synced here"));
  if ((p.password && p.password->size() > kSecretMax) || (p.passphrase && p.passphrase->size() > kSecretMax)) {
    return std::unexpected(api::NewError(api::kBadRequest, "too long"));
  }
  // An empty passphrase passes, because it means clearing the stored one.
  if (p.passphrase && !p.passphrase->empty() && Characters(*p.passphrase) < 8) {
    return std::unexpected(
        api::NewError(api::kBadRequest, "the passphrase is too short", "use at least 8 characters"));
  }
  if (p.keep && (*p.keep < 1 || *p.keep > 100)) {
    return std::unexpected(
        api::NewError(api::kBadRequest, strfmt::Sprintf("keep %d", *p.keep), "keep 1 to 100 backups"));
  }
  const secretstore::Info store = kernel_.Secrets().Describe();
  std::vector<std::string> remember;
  // Starts out holding a value, so `if (out)` below fails only after a store error.
  api::Result<api::WebDAV> out;
  {
    auto lock = kernel_.Lock();
    WebDAVState s = WebDAVLocked();
    bool drop_password = p.clear_password;
    if (p.url) {
      const std::string raw(text::AsciiTrimSpace(*p.url));
      std::string next;
      if (!raw.empty()) {
        OSTREL_TRY_ASSIGN(auto checked, CheckWebDAVURL(raw));
        next = checked.url.String();
      }
      // Another server must not receive the password the old one was given.
      if (!s.url.empty() && !SameServer(s.url, next) && !p.password) drop_password = true;
      s.url = next;
    }
    if (p.username) s.username = std::string(text::AsciiTrimSpace(*p.username));
    if (p.device) {
      std::string cleaned = CleanDevice(*p.device);
      // An empty name is a request for a new one, but "!!!" cleans to nothing and is refused.
      if (!p.device->empty() && cleaned.empty()) {
        return std::unexpected(api::NewError(
            api::kBadRequest, strfmt::Sprintf("device name %q", *p.device), "use letters, digits and -"));
      }
      s.device = std::move(cleaned);
    }
    if (p.keep) s.keep = *p.keep;
    if (p.via_proxy) s.via_proxy = *p.via_proxy;
    if (p.include_secrets) s.include_secrets = *p.include_secrets;
    if (p.enabled) s.enabled = *p.enabled;
    // The flags are worked out before the checks, so the rules apply to the result of the whole
    // patch: include_secrets and a passphrase may arrive together, and clearing the passphrase
    // while include_secrets stays on is refused.
    const bool password_set = Flag(p.password, s.password_set, drop_password);
    const bool passphrase_set = Flag(p.passphrase, s.passphrase_set, p.clear_passphrase);
    if (s.include_secrets && !passphrase_set) {
      return std::unexpected(api::NewError(api::kBadRequest, "credentials are uploaded only encrypted",
                                           "set a passphrase: uploads with credentials are encrypted with it"));
    }
    if (s.enabled && s.url.empty()) {
      return std::unexpected(api::NewError(api::kBadRequest, "WebDAV needs an address", "give the folder's address"));
    }
    s.password_set = password_set;
    s.passphrase_set = passphrase_set;
    // The name is fixed once there is an address, so later uploads carry the same name and OwnFile
    // finds them. In a dry run the random name is thrown away.
    if (s.device.empty() && !s.url.empty()) s.device = NewDevice();
    if (p.dry_run) return WebDAVViewLocked(store, s);

    struct Secret {
      std::string_view name;
      const std::optional<std::string>& given;
      bool set;
    };
    // A secret that is kept as it was takes neither branch, and the default `done` counts as
    // success.
    for (const Secret& secret : {Secret{kPasswordSecret, p.password, password_set},
                                 Secret{kPassphraseSecret, p.passphrase, passphrase_set}}) {
      failure::Status done;
      if (secret.given && !secret.given->empty()) {
        done = kernel_.Secrets().Set(secret.name, *secret.given);
        if (done) remember.push_back(*secret.given);
      } else if (!secret.set) {
        done = kernel_.Secrets().Delete(secret.name);
      }
      if (!done) {
        // What was written before stays written, and is hidden from the log.
        out = std::unexpected(api::NewError(api::kInternal, done.error().message));
        break;
      }
    }
    // The record is saved after both store calls went through, so password_set is not written for
    // a password the store refused.
    if (out) {
      PutWebDAVLocked(s);
      kernel_.SaveState();
      out = WebDAVViewLocked(store, s);
    }
  }
  // Remembering takes the lock itself.
  for (const auto& value : remember) kernel_.RememberSecret(value);
  return out;
}

}  // namespace ostrel::daemon::backups
