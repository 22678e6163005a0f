#ifndef OSTREL_INTERNAL_DAEMON_BASE_SUMMARY_H_
#define OSTREL_INTERNAL_DAEMON_BASE_SUMMARY_H_

// Texts for people with a stable dotted code and named arguments: change
// summaries, reasons on error objects, the subscription download's errors
// and the short failure words used inside event and status texts.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/api/api.h"
#include "internal/failure/error.h"
#include "internal/strfmt/format.h"

namespace ostrel::daemon {

struct Summary {
  std::string code;
  std::string text;
  api::Args args;  // empty: no arguments

  // The summary extended by the name of a group created on the way: the
  // text gets " (new group %q)", the arguments "new_group". An empty name
  // changes nothing.
  Summary NewGroup(std::string_view group) const;

  friend bool operator==(const Summary&, const Summary&) = default;
};

// A code with the English text (a format for Sum) it stands for.
struct CodeText {
  std::string_view code;
  std::string_view text;
};

// Summary codes of the service core.
inline constexpr CodeText kCoreStarted{"core.started", "core started on %s"};               // listen
inline constexpr CodeText kCoreStartedProxy{"core.started_proxy", "core started on %s; system proxy on"};  // listen
inline constexpr CodeText kCoreStopped{"core.stopped", "core stopped"};
inline constexpr CodeText kCoreStoppedProxy{"core.stopped_proxy", "core stopped; system proxy off"};
inline constexpr CodeText kSysproxyOn{"sysproxy.on", "system proxy -> %s"};  // addr
inline constexpr CodeText kSysproxyOff{"sysproxy.off", "system proxy off"};
inline constexpr CodeText kProfileReplaced{"profile.replaced", "profile replaced"};
inline constexpr CodeText kProfileValid{"profile.valid", "profile is valid"};
inline constexpr CodeText kSettingsSaved{"settings.saved", "settings saved"};
inline constexpr CodeText kSettingsUnchanged{"settings.unchanged", "settings unchanged"};
// These two append their text to the settings text.
inline constexpr CodeText kSettingsLoginOn{"settings.login_on", "; opens at login"};
inline constexpr CodeText kSettingsLoginOff{"settings.login_off", "; does not open at login"};
inline constexpr CodeText kHelperLost{"helper.lost", "the Ostrel Helper stopped answering; enhanced mode is not working"};
inline constexpr CodeText kGroupFailover{"group.failover", "%s: %s stopped answering; now on %s"};  // group, from, to

// Reason codes set on error objects with Reason.
inline constexpr std::string_view kReasonSecretPlaceholder = "profile.secret_placeholder";  // name
inline constexpr std::string_view kReasonProfileConflict = "profile.conflict";
inline constexpr std::string_view kReasonViaCycle = "node.via_cycle";
inline constexpr std::string_view kReasonPortBusy = "core.port_busy";  // addr
inline constexpr std::string_view kReasonSysproxyNA = "sysproxy.na";
inline constexpr std::string_view kReasonListenInvalid = "settings.listen_invalid";      // setting, addr
inline constexpr std::string_view kReasonListenConflict = "settings.listen_conflict";    // setting, other, port
inline constexpr std::string_view kReasonListenNotLocal = "settings.listen_not_local";   // setting, addr
inline constexpr std::string_view kReasonTunStack = "settings.tun_stack";                // value
inline constexpr std::string_view kReasonTunMTU = "settings.tun_mtu";                    // value, min, max
inline constexpr std::string_view kReasonFakeIPTooMany = "settings.fake_ip_filter_too_many";  // count, max
inline constexpr std::string_view kReasonFakeIPRuleSet = "settings.fake_ip_filter_rule_set";  // entry, name
inline constexpr std::string_view kReasonFakeIPEntry = "settings.fake_ip_filter_entry";       // entry
// Reason codes a subscription download's FetchError carries.
using api::kReasonSubFormat;
using api::kReasonSubHTTP;
using api::kReasonSubNetwork;

namespace internal {

// Names sit at the even positions of a pair list and must be texts.
template <class... A>
constexpr bool NamesAreText() {
  constexpr bool text[] = {std::is_convertible_v<const A&, std::string_view>..., true};
  for (std::size_t i = 0; i < sizeof...(A); i += 2) {
    if (!text[i]) return false;
  }
  return true;
}

// The pair list as (name, value) with the values in their default text form.
std::vector<std::pair<std::string, std::string>> PairTexts(std::span<const strfmt::Arg> items);

Summary MakeSum(std::string_view code, std::string_view format, std::span<const strfmt::Arg> items);
Summary MakeNote(std::string_view code, std::string_view text, std::span<const strfmt::Arg> items);
api::Error MakeReason(api::Error e, std::string_view code, std::span<const strfmt::Arg> items);

}  // namespace internal

// A summary whose text is `format` filled with the pairs' values in order
// and whose arguments map each name to its value's default text form
// (no pairs: no arguments). Pairs come whole: an odd count does not compile.
template <class... A>
Summary Sum(std::string_view code, std::string_view format, const A&... pairs) {
  static_assert(sizeof...(A) % 2 == 0, "Sum: values come in name, value pairs");
  static_assert(internal::NamesAreText<A...>(), "Sum: every name is a text");
  const strfmt::Arg items[] = {strfmt::Arg(pairs)..., strfmt::Arg("")};
  return internal::MakeSum(code, format, std::span<const strfmt::Arg>(items, sizeof...(A)));
}

template <class... A>
Summary Sum(const CodeText& c, const A&... pairs) {
  return Sum(c.code, c.text, pairs...);
}

// A summary whose text is taken as it is, never read as a format; a
// trailing single element is ignored.
template <class... A>
Summary Note(std::string_view code, std::string_view text, const A&... pairs) {
  const strfmt::Arg items[] = {strfmt::Arg(pairs)..., strfmt::Arg("")};
  return internal::MakeNote(code, text, std::span<const strfmt::Arg>(items, sizeof...(A)));
}

// The error object with "reason_code" set and the pairs added to (or
// replacing names in) "reason_args"; a trailing single element is ignored.
template <class... A>
api::Error Reason(api::Error e, std::string_view code, const A&... pairs) {
  const strfmt::Arg items[] = {strfmt::Arg(pairs)..., strfmt::Arg("")};
  return internal::MakeReason(std::move(e), code, std::span<const strfmt::Arg>(items, sizeof...(A)));
}

// The error of a subscription download: its text (already scrubbed of
// secrets) and the reason code and arguments it carries into an error
// object.
struct FetchError {
  std::string msg;
  std::string code;  // kReasonSubHTTP, kReasonSubNetwork or kReasonSubFormat
  api::Args args;

  const std::string& what() const { return msg; }
  // Whether asking again may help: no answer, or a server error (5xx).
  bool RetryHelps() const;

  // As a failure value that keeps the code and arguments through Wrap:
  // code "fetch", details the reason code then "name=value" per argument.
  failure::Error Err() const;

  friend bool operator==(const FetchError&, const FetchError&) = default;
};

inline constexpr std::string_view kFetchErrorCode = failure::kFetch;

// The FetchError a failure carries (made by FetchError::Err, possibly
// wrapped since); none for any other failure.
std::optional<FetchError> AsFetchError(const failure::Error& e);

// A download answered with a status other than 200.
struct HTTPStatusError {
  int code = 0;
  std::string status;  // as received: "503 Service Unavailable"

  // "HTTP " followed by the status.
  std::string Text() const { return "HTTP " + status; }
  // The FetchError of a subscription download that got this answer.
  FetchError Fetch() const;
};

// The error object with the reason of the FetchError found in `cause`, or
// with the reason cleared when there is none.
api::Error SubReason(api::Error e, const failure::Error& cause);

// Puts the summary's code, text and arguments on the change.
void PutSummary(api::Change& change, const Summary& sum);

// A short failure word ("timeout", "refused", "dns") or the tail of the
// text after its last ": ".
std::string ShortError(std::string_view text);
inline std::string ShortError(const failure::Error& e) { return ShortError(e.message); }

}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_BASE_SUMMARY_H_
