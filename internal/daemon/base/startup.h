#ifndef OSTREL_INTERNAL_DAEMON_BASE_STARTUP_H_
#define OSTREL_INTERNAL_DAEMON_BASE_STARTUP_H_

// Values the service package prepares once, before any service exists:
// the text patterns several operations match with and fixed tables. Every
// pattern is compiled when the program starts; a bad one stops it there.
// The code-to-status table of the API is api::HTTPStatus.

#include <set>
#include <span>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "internal/failure/error.h"

namespace ostrel::daemon {

// A URL's user information: a word boundary, the scheme with "://"
// (captured), then everything up to and including "@" that is no white
// space, "/", "@", quote or angle bracket. Schemes match in any letter case.
const re2::RE2& UserInfoPattern();

// An http or https address (either in any letter case) up to the next white
// space, quote or angle bracket.
const re2::RE2& PlainURLPattern();

// The process logger's "YYYY/MM/DD HH:MM:SS[.frac] " prefix.
const re2::RE2& DatePrefixPattern();

// A two-letter route word, taken as a country code.
const re2::RE2& CountryCodePattern();

// The names of the automatic groups the program makes itself:
// "Auto", "Auto US", "Auto 2", "Auto US 2".
const re2::RE2& AutoGroupPattern();

// An address with any scheme (letters in any case) up to white space, ",",
// parentheses, quotes or angle brackets; shown as "[address hidden]".
const re2::RE2& SchemeURLPattern();

// A double-quoted text (backslash escapes the next character) or a
// single-quoted one; shown as "[value hidden]".
const re2::RE2& QuotedValuePattern();

// A listen failure on a busy port; captures the address.
const re2::RE2& PortInUsePattern();

// Each run of characters unsafe in a file name (replaced by "_").
const re2::RE2& UnsafeFileCharsPattern();

// Each run of characters other than lowercase letters, digits and "-"
// (replaced by "-" in a device name).
const re2::RE2& DeviceCharsPattern();

// A backup file uploaded by WebDAV sync; captures device, time and kind.
const re2::RE2& WebDAVBackupPattern();

// The levels of the service's log, lowest first: the engine contract's list.
std::span<const std::string_view> LogLevelWords();

// The User-Agent of the service's own downloads: "Ostrel/<version> clash.meta".
const std::string& UserAgent();

// Refusal of a downloaded list over 256 KB.
const failure::Error& ErrListTooLarge();

// First host labels of public DNS services that are never an account id;
// looked up lower-cased.
const std::set<std::string, std::less<>>& CommonDNSLabels();

}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_BASE_STARTUP_H_
