#ifndef OSTREL_INTERNAL_NETADDR_URL_H_
#define OSTREL_INTERNAL_NETADDR_URL_H_

// URLs and percent-encoding with the rules of RFC 3986 as the common Go-style
// URL library applies them (links in the wild are written by such tools).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"

namespace ostrel::netaddr {

// Which part of a URL a text is escaped for; each has its own set of bytes
// left as they are.
enum class Encoding {
  kPath,            // "/" kept; "?" escaped
  kPathSegment,     // "/" escaped too
  kHost,            // host names: sub-delims and ":" "[" "]" kept
  kZone,            // IPv6 zone
  kUserPassword,    // user information: ":" "@" "/" "?" escaped
  kQueryComponent,  // space as "+"
  kFragment,
};

std::string Escape(std::string_view s, Encoding mode);
// Failure: "invalid URL escape \"%zz\"".
failure::Result<std::string> Unescape(std::string_view s, Encoding mode);

inline std::string QueryEscape(std::string_view s) { return Escape(s, Encoding::kQueryComponent); }
inline std::string PathEscape(std::string_view s) { return Escape(s, Encoding::kPathSegment); }
inline failure::Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, Encoding::kQueryComponent);
}
inline failure::Result<std::string> PathUnescape(std::string_view s) {
  return Unescape(s, Encoding::kPathSegment);
}

// Query values: keys sorted, each key's values in document order.
using Values = std::map<std::string, std::vector<std::string>>;

// Splits "a=1&b=2&a=3" (";" is not a separator). Bad escapes drop that pair
// and the first failure is returned next to what was read.
struct ParsedQuery {
  Values values;
  std::optional<failure::Error> error;
};
ParsedQuery ParseQuery(std::string_view query);
// "a=1&a=3&b=2": keys in sorted order, QueryEscape'd.
std::string EncodeQuery(const Values& v);
// First value of key, or "".
std::string Get(const Values& v, std::string_view key);

struct Userinfo {
  std::string username;
  std::string password;
  bool password_set = false;
  // "user" or "user:password", escaped for the user-information part.
  std::string String() const;
};

struct URL {
  std::string scheme;  // lower-cased
  std::string opaque;  // "mailto:x" form: text after "scheme:" with no "//"
  std::optional<Userinfo> user;
  std::string host;      // "host", "host:port", "[v6]:port" (unescaped)
  std::string path;      // unescaped
  std::string raw_path;  // escaped form when it differs from Escape(path)
  bool force_query = false;
  std::string raw_query;  // without "?", escaped
  std::string fragment;   // unescaped, without "#"
  std::string raw_fragment;

  std::string Hostname() const;  // host without port and brackets
  std::string Port() const;      // port text or ""
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  Values Query() const { return ParseQuery(raw_query).values; }
  // Writes the URL back: scheme "://" userinfo "@" host path "?" query "#" fragment.
  std::string String() const;
};

// Failures read "parse \"<url>\": <reason>" like the common library; callers
// that must not show the text (it may hold a password) use ParseURLQuiet.
failure::Result<URL> ParseURL(std::string_view raw);
// The same parse; its failure holds only the reason ("invalid port \":x\" after host").
failure::Result<URL> ParseURLQuiet(std::string_view raw);

}  // namespace ostrel::netaddr

#endif  // OSTREL_INTERNAL_NETADDR_URL_H_
