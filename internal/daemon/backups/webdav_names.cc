/*
 * Decides which WebDAV addresses may be used and builds and reads the names of the backup files
 * stored there. A file name joins a device name, a time stamp and a kind, and the writer and the
 * parser must agree on that layout to the character. Device names are reduced to a small alphabet
 * first, so that a name written here can be read back and matched to the device that made it. The
 * functions share no state.
 */
#include "internal/daemon/backups/webdav_names.h"

#include <unistd.h>

#include <array>
#include <cstdint>

#include "internal/netaddr/addr.h"
#include "internal/proxycore/cipher/cipher.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::daemon::backups {

namespace {

constexpr std::size_t kDeviceMax = 32;
constexpr std::string_view kPrefix = "ostrel-";
constexpr std::string_view kKind = ".ostrel-backup.";

// The whole alphabet of a device name. CleanDevice writes with it and ParseBackupName checks
// against it, so narrowing it would orphan files already stored.
bool DeviceChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

std::string_view TrimDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

bool Digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Expects digits that Digits has already checked; the longest piece passed in has four, so the sum
// cannot overflow.
int Number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// "YYYYMMDD-HHMMSS" as a real date and time of day.
std::optional<std::chrono::sys_seconds> StampTime(std::string_view s) {
  using namespace std::chrono;
  // The length test comes first, which makes the index and the cuts after it valid.
  if (s.size() != 15 || s[8] != '-' || !Digits(s.substr(0, 8)) || !Digits(s.substr(9))) return std::nullopt;
  const year_month_day ymd{year(Number(s.substr(0, 4))), month(static_cast<unsigned>(Number(s.substr(4, 2)))),
                           day(static_cast<unsigned>(Number(s.substr(6, 2))))};
  const int h = Number(s.substr(9, 2)), m = Number(s.substr(11, 2)), sec = Number(s.substr(13, 2));
  // Digits alone are not enough: 30 February, hour 24 and second 60 are all refused.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  return sys_days(ymd) + hours(h) + minutes(m) + seconds(sec);
}

}  // namespace

// The bool in the answer tells the caller that the address is plain http, which is accepted for
// local hosts alone. Surrounding blanks are ignored.
api::Result<WebDAVAddress> CheckWebDAVURL(std::string_view raw) {
  auto u = netaddr::ParseURLQuiet(text::AsciiTrimSpace(raw));
  if (!u || u->host.empty() || (u->scheme != "https" && u->scheme != "http")) {
    return std::unexpected(api::NewError(api::kBadRequest, "the WebDAV address must be an https URL",
                                         "for example https://cloud.example.com/remote.php/dav/files/me/ostrel"));
  }
  if (u->user) {
    return std::unexpected(api::NewError(api::kBadRequest, "the WebDAV address must not hold a user or password",
                                         "put the user name in username and the password in password"));
  }
  if (!u->raw_query.empty() || u->force_query || !u->fragment.empty() || !u->raw_fragment.empty()) {
    return std::unexpected(api::NewError(api::kBadRequest, "the WebDAV address must not have a query or fragment",
                                         "give the folder's address only"));
  }
  if (u->scheme == "https") return WebDAVAddress{*u, false};
  const std::string host = u->Hostname();
  if (!LocalHost(host)) {
    return std::unexpected(
        api::NewError(api::kBadRequest, strfmt::Sprintf("plain http to %s would send the password in the clear", host),
                      "use https; plain http is allowed only on this computer or the local network"));
  }
  return WebDAVAddress{*u, true};
}

bool LocalHost(std::string_view host) {
  // One trailing dot, as in a fully qualified name, is dropped, so "nas.local." is judged like
  // "nas.local".
  std::string h = text::AsciiLower(host.ends_with('.') ? host.substr(0, host.size() - 1) : host);
  if (h == "localhost") return true;
  // An IP address is decided here by its range and never reaches the suffix test.
  if (auto ip = netaddr::Addr::Parse(h)) return ip->IsLoopback() || ip->IsPrivate() || ip->IsLinkLocalUnicast();
  for (std::string_view suffix : {".local", ".lan", ".home.arpa", ".internal"}) {
    if (h.ends_with(suffix)) return true;
  }
  return false;
}

// Case is ignored and the path is not compared. An address that does not parse matches nothing,
// not even itself.
bool SameServer(std::string_view a, std::string_view b) {
  auto ua = netaddr::ParseURLQuiet(a);
  auto ub = netaddr::ParseURLQuiet(b);
  return ua && ub && text::AsciiEqualFold(ua->scheme, ub->scheme) && text::AsciiEqualFold(ua->host, ub->host);
}

// Each run of other characters becomes one dash: "My PC (2)" turns into "my-pc-2-" and, trimmed,
// "my-pc-2". A name without usable characters gives an empty string, which callers must handle.
std::string CleanDevice(std::string_view name) {
  std::string out;
  bool run = false;
  for (char c : text::AsciiLower(name)) {
    if (DeviceChar(c)) {
      out += c;
      run = false;
    } else if (!run) {
      out += '-';
      run = true;
    }
  }
  std::string_view s = TrimDashes(out);
  // Trimmed again because the cut can land right after a dash.
  if (s.size() > kDeviceMax) s = TrimDashes(s.substr(0, kDeviceMax));
  return std::string(s);
}

std::string DefaultDevice() {
  std::array<char, 256> buf{};
  std::string host;
  // One byte is held back so that the zeroed buffer stays terminated even if a long name is cut.
  if (gethostname(buf.data(), buf.size() - 1) == 0) host = buf.data();
  // Keeps the first label, "studio" out of "studio.lan"; a leading dot is left alone, as cutting
  // there would leave nothing.
  if (auto dot = host.find('.'); dot != std::string::npos && dot > 0) host.resize(dot);
  std::string d = CleanDevice(host);
  return d.empty() ? "ostrel" : d;
}

std::string NewDevice() {
  const std::string base = DefaultDevice();
  std::array<std::uint8_t, 2> rnd{};
  proxycore::cipher::RandomBytes(rnd);
  // 27 characters plus a dash and four hex digits make 32, exactly kDeviceMax. The random part
  // keeps two computers with the same host name apart.
  return std::string(TrimDashes(std::string_view(base).substr(0, 27))) +
         strfmt::Sprintf("-%02x%02x", static_cast<int>(rnd[0]), static_cast<int>(rnd[1]));
}

std::string WebDAVName(std::string_view device, std::chrono::sys_seconds at, bool encrypted) {
  using namespace std::chrono;
  const auto day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss hms{at - day};
  return strfmt::Sprintf("ostrel-%s-%04d%02d%02d-%02d%02d%02d.ostrel-backup.%s", device, static_cast<int>(ymd.year()),
                         static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                         hms.minutes().count(), static_cast<int>(hms.seconds().count()), encrypted ? "enc" : "json");
}

// Reads from the end, because a device may itself contain dashes: in
// "ostrel-my-pc-YYYYMMDD-HHMMSS.ostrel-backup.json" the last 19 characters are the kind, the 16
// before them the stamp, and "my-pc" is what remains after the prefix.
std::optional<BackupFileName> ParseBackupName(std::string_view name) {
  // The device ends where the fixed-length stamp and kind begin.
  bool encrypted = false;
  if (name.ends_with("enc")) {
    encrypted = true;
  } else if (!name.ends_with("json")) {
    return std::nullopt;
  }
  const std::size_t tail = kKind.size() + (encrypted ? 3 : 4);
  const std::size_t stamp = 1 + 15;  // "-YYYYMMDD-HHMMSS"
  // The least length is 7 + 1 + 16 + 19 = 43 for json and 42 for enc. Below it the subtractions
  // that follow would wrap around.
  if (!name.starts_with(kPrefix) || name.size() < kPrefix.size() + 1 + stamp + tail) return std::nullopt;
  if (name.substr(name.size() - tail, kKind.size()) != kKind) return std::nullopt;
  const std::string_view device = name.substr(kPrefix.size(), name.size() - tail - stamp - kPrefix.size());
  const std::string_view when = name.substr(name.size() - tail - stamp, stamp);
  if (when[0] != '-') return std::nullopt;
  for (char c : device) {
    if (!DeviceChar(c)) return std::nullopt;
  }
  auto created = StampTime(when.substr(1));
  if (!created) return std::nullopt;
  return BackupFileName{std::string(device), *created, encrypted};
}

// Compares the parsed device, not a prefix of the name; otherwise "my-pc" would also claim the
// files of "my-pc-2".
bool OwnFile(std::string_view device, std::string_view name) {
  auto parsed = ParseBackupName(name);
  return parsed && parsed->device == device;
}

}  // namespace ostrel::daemon::backups
