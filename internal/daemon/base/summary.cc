/*
 * Builds summaries and error reasons from flat name, value lists, and carries a download failure
 * through the general failure type and back. The Make functions take their arguments from
 * PairTexts. FetchError::Err and AsFetchError are two halves of one encoding in the details list,
 * so a change to one needs the same change in the other; SubReason relies on that round trip.
 */
#include "internal/daemon/base/summary.h"

namespace ostrel::daemon {

namespace internal {

std::vector<std::pair<std::string, std::string>> PairTexts(std::span<const strfmt::Arg> items) {
  std::vector<std::pair<std::string, std::string>> out;
  // Testing i + 1 skips an unpaired last element and also holds for an empty list, where size() -
  // 1 would wrap around.
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    out.emplace_back(strfmt::FormatArgs("%v", items.subspan(i, 1)), strfmt::FormatArgs("%v", items.subspan(i + 1, 1)));
  }
  return out;
}

Summary MakeSum(std::string_view code, std::string_view format, std::span<const strfmt::Arg> items) {
  Summary s;
  s.code = std::string(code);
  std::vector<strfmt::Arg> values;
  // The format gets the values with their own types, not as texts, so %d works on an integer:
  // "count", 42, "left", true passes on 42 and true.
  for (std::size_t i = 1; i < items.size(); i += 2) values.push_back(items[i]);
  s.text = strfmt::FormatArgs(format, values);
  for (auto& [name, value] : PairTexts(items)) s.args.insert_or_assign(std::move(name), std::move(value));
  return s;
}

Summary MakeNote(std::string_view code, std::string_view text, std::span<const strfmt::Arg> items) {
  Summary s;
  s.code = std::string(code);
  s.text = std::string(text);
  for (auto& [name, value] : PairTexts(items)) s.args.insert_or_assign(std::move(name), std::move(value));
  return s;
}

api::Error MakeReason(api::Error e, std::string_view code, std::span<const strfmt::Arg> items) {
  e.reason_code = std::string(code);
  // Arguments already on the error stay unless a pair has the same name; of duplicate names the
  // last one wins.
  for (auto& [name, value] : PairTexts(items)) e.reason_args.insert_or_assign(std::move(name), std::move(value));
  return e;
}

}  // namespace internal

Summary Summary::NewGroup(std::string_view group) const {
  if (group.empty()) return *this;
  Summary s = *this;
  s.text += strfmt::Sprintf(" (new group %q)", group);
  s.args.insert_or_assign("new_group", std::string(group));
  return s;
}

bool FetchError::RetryHelps() const { return api::FetchRetryHelps(code, args); }

failure::Error FetchError::Err() const {
  // The reason code goes first, so details is never empty here.
  failure::Error e{std::string(kFetchErrorCode), msg, {code}};
  for (const auto& [k, v] : args) e.details.push_back(k + "=" + v);
  return e;
}

std::optional<FetchError> AsFetchError(const failure::Error& e) {
  if (e.code != kFetchErrorCode || e.details.empty()) return std::nullopt;
  FetchError f;
  f.msg = e.message;
  f.code = e.details[0];
  for (std::size_t i = 1; i < e.details.size(); ++i) {
    const auto& d = e.details[i];
    // The split is at the first "=", so a value may contain one but a name must not: "a=b=c" gives
    // "a" and "b=c".
    const auto eq = d.find('=');
    if (eq == std::string::npos) continue;
    f.args.insert_or_assign(d.substr(0, eq), d.substr(eq + 1));
  }
  return f;
}

FetchError HTTPStatusError::Fetch() const {
  return FetchError{Text(), std::string(kReasonSubHTTP), {{"status", std::to_string(code)}}};
}

api::Error SubReason(api::Error e, const failure::Error& cause) {
  if (auto f = AsFetchError(cause)) {
    e.reason_code = f->code;
    e.reason_args = f->args;
  } else {
    // Clearing keeps a reason set earlier on the same object from describing this cause.
    e.reason_code.clear();
    e.reason_args.clear();
  }
  return e;
}

std::string ShortError(std::string_view text) {
  // The known phrases come before the tail rule, which would turn "fetch: context deadline
  // exceeded" into "context deadline exceeded".
  if (text.find("Client.Timeout") != std::string_view::npos ||
      text.find("deadline exceeded") != std::string_view::npos) {
    return "timeout";
  }
  if (text.find("connection refused") != std::string_view::npos) return "refused";
  if (text.find("no such host") != std::string_view::npos) return "dns";
  if (const auto at = text.rfind(": "); at != std::string_view::npos) return std::string(text.substr(at + 2));
  return std::string(text);
}

void PutSummary(api::Change& change, const Summary& sum) {
  change.summary = sum.text;
  change.summary_code = sum.code;
  change.summary_args = sum.args;
}

}  // namespace ostrel::daemon
