#ifndef OSTREL_INTERNAL_DAEMON_STARTUP_H_
#define OSTREL_INTERNAL_DAEMON_STARTUP_H_

// Values the service package prepares once, before any service exists:
// the text patterns several operations match with and fixed tables.

#include <set>
#include <string>
#include <string_view>

#include <re2/re2.h>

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

// First host labels of public DNS services that are never an account id;
// looked up lower-cased.
const std::set<std::string, std::less<>>& CommonDNSLabels();

}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_STARTUP_H_
