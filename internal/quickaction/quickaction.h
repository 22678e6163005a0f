#ifndef OSTREL_INTERNAL_QUICKACTION_QUICKACTION_H_
#define OSTREL_INTERNAL_QUICKACTION_QUICKACTION_H_

// Links of the program's own scheme ("ostrel://mode/global",
// "ostrel://install-config?url=…") read into one action. Links come from
// outside (web pages, other programs), so the grammar is closed: five
// actions, fixed parameters, bounded lengths, no control or invisible
// characters. Parsing only reads; deciding and running is the caller's.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/failure/error.h"

namespace ostrel::quickaction {

struct Action {
  std::string kind;  // "install-config", "mode", "open", "route", "select"
  std::string mode;
  std::string group;
  std::string member;
  std::string page;
  std::string site;  // lowercased
  std::string via;
  std::string span;  // "for": "1h", "4h" or "tonight"
  std::chrono::system_clock::time_point until{};  // whole seconds; zero unless kind "route"
  std::string sub_name;
  std::string sub_host;  // "https://xn--host:8443/…", for showing
  std::string sub_url;   // the address as it will be fetched
  bool insecure = false;  // plain http
  std::string existing;   // set by the link handler, never by parsing

  // Everything but opening a page waits for the user or for trust.
  bool NeedsConfirm() const { return kind != "open"; }
  friend bool operator==(const Action&, const Action&) = default;
};

// The clock read for "for" spans; the system clock unless a test replaces it.
extern std::function<std::chrono::system_clock::time_point()> clock;

// `scheme` is "ostrel", or "ostrel-preview" in the preview flavour.
failure::Result<Action> Parse(std::string_view link, std::string_view scheme);

// RFC 3492 host name in ASCII form: every non-ASCII label becomes
// "xn--" + its Punycode; an "xn--" label must decode. No other IDNA mapping.
failure::Result<std::string> ToASCII(std::string_view host);

}  // namespace ostrel::quickaction

#endif  // OSTREL_INTERNAL_QUICKACTION_QUICKACTION_H_
