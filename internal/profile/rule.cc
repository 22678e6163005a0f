/*
 * Turns one line of rule text into a Rule, or a Result error saying what is wrong with it.
 * ParseRuleAt reads the type, then either splits a plain line at its commas and has CheckValue
 * test and normalise the value, or hands AND, OR, NOT and SUB-RULE to their own parsers, which
 * match parentheses first. Those parsers recurse through ConditionsAt and ConditionAt, which come
 * back to ParseRuleAt for plain conditions, with a depth number passed along to bound the nesting.
 * Much of the work is on string views into the caller's line, so that text must outlive the parse.
 * The end of the code holds a table describing the rule types and three shared patterns, each
 * built on first use.
 */
#include "internal/profile/rule.h"

#include <re2/re2.h>

#include <cstddef>
#include <string>
#include <utility>

#include "internal/failure/try.h"
#include "internal/netaddr/addr.h"
#include "internal/netinfo/subnet.h"
#include "internal/profile/text.h"
#include "internal/strfmt/format.h"

namespace ostrel::profile {
namespace {

using failure::Fail;
using strfmt::Sprintf;

constexpr std::string_view kUserAgentRefusal =
    "USER-AGENT is unsupported: HTTPS User-Agent matching requires MITM, which Ostrel does not "
    "provide; use PROCESS-NAME, DOMAIN or IN-USER instead";

// Internal tag for a type name, so that CheckValue can switch on it. kUnknown falls to
// CheckValue's default case and its list of supported types, while kUserAgent is recognised only
// so that ParseRuleAt can refuse it with its own message.
enum class Kind {
  kUnknown,
  kDomain,
  kDomainSuffix,
  kDomainKeyword,
  kDomainRegex,
  kIPCIDR,
  kSrcIPCIDR,
  kGeoIP,
  kGeoSite,
  kProcessName,
  kProcessPath,
  kDstPort,
  kSrcPort,
  kProtocol,
  kIPASN,
  kSubnet,
  kNetwork,
  kRuleSet,
  kInUser,
  kInName,
  kInPort,
  kInType,
  kAnd,
  kOr,
  kNot,
  kSubRule,
  kMatch,
  kUserAgent,
};

// Picks by length first, so few strings are compared. The name must already be upper case and
// aliased, as ReadType leaves it. A new type has to go under the case for its exact length:
// "GEOIP" is found under 5 and would never match under another size.
Kind Classify(std::string_view t) {
  switch (t.size()) {
    case 2:
      if (t == "OR") return Kind::kOr;
      break;
    case 3:
      if (t == "AND") return Kind::kAnd;
      if (t == "NOT") return Kind::kNot;
      break;
    case 5:
      if (t == "GEOIP") return Kind::kGeoIP;
      if (t == "MATCH") return Kind::kMatch;
      break;
    case 6:
      if (t == "DOMAIN") return Kind::kDomain;
      if (t == "IP-ASN") return Kind::kIPASN;
      if (t == "SUBNET") return Kind::kSubnet;
      break;
    case 7:
      if (t == "IP-CIDR") return Kind::kIPCIDR;
      if (t == "GEOSITE") return Kind::kGeoSite;
      if (t == "NETWORK") return Kind::kNetwork;
      if (t == "IN-USER") return Kind::kInUser;
      if (t == "IN-NAME") return Kind::kInName;
      if (t == "IN-PORT") return Kind::kInPort;
      if (t == "IN-TYPE") return Kind::kInType;
      break;
    case 8:
      if (t == "DST-PORT") return Kind::kDstPort;
      if (t == "SRC-PORT") return Kind::kSrcPort;
      if (t == "PROTOCOL") return Kind::kProtocol;
      if (t == "RULE-SET") return Kind::kRuleSet;
      if (t == "SUB-RULE") return Kind::kSubRule;
      break;
    case 10:
      if (t == "USER-AGENT") return Kind::kUserAgent;
      break;
    case 11:
      if (t == "SRC-IP-CIDR") return Kind::kSrcIPCIDR;
      break;
    case 12:
      if (t == "DOMAIN-REGEX") return Kind::kDomainRegex;
      if (t == "PROCESS-NAME") return Kind::kProcessName;
      if (t == "PROCESS-PATH") return Kind::kProcessPath;
      break;
    case 13:
      if (t == "DOMAIN-SUFFIX") return Kind::kDomainSuffix;
      break;
    case 14:
      if (t == "DOMAIN-KEYWORD") return Kind::kDomainKeyword;
      break;
    default:
      break;
  }
  return Kind::kUnknown;
}

// SUB-RULE is left out because it has a different shape (one condition, then a table) and goes to
// ParseSubRule.
bool IsLogicalType(std::string_view t) { return t == "AND" || t == "OR" || t == "NOT"; }

// The type of a line's first part: trimmed, upper case, aliased.
std::string ReadType(std::string_view first) {
  std::string t = text::Upper(text::TrimSpace(first));
  std::string_view a = AliasRuleType(t);
  // AliasRuleType hands back its own argument when there is no alias, so equal data pointers mean
  // the name is unchanged and t can be returned without another copy.
  if (a.data() != t.data()) return std::string(a);
  return t;
}

// Parts of a line split at every ",", each trimmed; inline for short lines.
class Parts {
 public:
  // Yields at least one part, even for an empty line, so index 0 can be read without a size check.
  // Empty pieces are kept: "a,,b," gives "a", "", "b" and "". The parts are views into the line
  // and must not outlive it.
  explicit Parts(std::string_view line) {
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = line.find(',', start);
      const std::string_view piece =
          comma == std::string_view::npos ? line.substr(start) : line.substr(start, comma - start);
      Push(text::TrimSpace(piece));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  std::size_t size() const { return size_; }
  // There is no bounds check, so callers compare with size() first. Index 8 is the ninth part and
  // lives in more_[0].
  std::string_view operator[](std::size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }

 private:
  static constexpr std::size_t kInline = 8;
  void Push(std::string_view p) {
    if (size_ < kInline) {
      inline_[size_] = p;
    } else {
      more_.push_back(p);
    }
    ++size_;
  }
  std::string_view inline_[kInline];
  std::vector<std::string_view> more_;
  std::size_t size_ = 0;
};

std::string SupportedList() {
  std::string out;
  for (std::size_t i = 0; i < kSupportedRuleTypes.size(); ++i) {
    if (i > 0) out += ", ";
    out += kSupportedRuleTypes[i];
  }
  return out;
}

// Built once on first use and kept, since the text is the same for each unsupported-type error.
const std::string& SupportedListText() {
  static const std::string kText = SupportedList();
  return kText;
}

// Decimal digits only; false when empty, not digits or above `max`.
bool ParseDecimal(std::string_view s, std::uint64_t max, std::uint64_t& out) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Cannot wrap: v is at most max before this step, and the largest max used here, 4294967295,
    // times ten plus nine still fits in 64 bits. Testing against max after each digit keeps that
    // true for input of any length. `out` is written only on success.
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > max) return false;
  }
  out = v;
  return true;
}

// Accepts an optional "AS" prefix in either case and rewrites the value as plain digits, so
// "AS13335" becomes "13335" and "as007" becomes "7". "AS" alone leaves no digits and fails, as
// does zero.
failure::Status CheckASN(std::string& value) {
  std::string_view digits = value;
  if (digits.size() >= 2 && (digits[0] == 'A' || digits[0] == 'a') &&
      (digits[1] == 'S' || digits[1] == 's')) {
    digits.remove_prefix(2);
  }
  std::uint64_t n = 0;
  if (!ParseDecimal(digits, 4294967295ULL, n) || n == 0) {
    return Fail("IP-ASN must be an AS number from 1 to 4294967295");
  }
  value = std::to_string(n);
  return failure::Ok();
}

// One of `allowed` (lower case) ignoring case; stores the lower-case form.
template <std::size_t N>
bool OneOf(std::string& value, const std::array<std::string_view, N>& allowed) {
  for (std::string_view a : allowed) {
    if (text::EqualFold(value, a)) {
      value.assign(a);
      return true;
    }
  }
  return false;
}

// Checks the value for its kind and may rewrite it in place, so that one spelling is stored: GEOIP
// and GEOSITE go to lower case, IP-ASN to plain digits, and the fixed word lists to their
// lower-case form. Kinds in the first group take any non-empty text, since ParseRuleAt has already
// refused an empty value.
failure::Status CheckValue(Kind kind, std::string_view type, std::string& value) {
  switch (kind) {
    case Kind::kDomain:
    case Kind::kDomainSuffix:
    case Kind::kDomainKeyword:
    case Kind::kInName:
    case Kind::kInUser:
    case Kind::kRuleSet:
    case Kind::kProcessName:
    case Kind::kProcessPath:
      return failure::Ok();
    case Kind::kDomainRegex: {
      RE2::Options opts;
      // A bad pattern is reported through the returned error, so RE2's own logging is turned off.
      // The compiled pattern is used only for this check and then dropped.
      opts.set_log_errors(false);
      RE2 re(value, opts);
      if (!re.ok()) return Fail("bad regex: " + re.error());
      return failure::Ok();
    }
    case Kind::kGeoIP:
    case Kind::kGeoSite:
      text::LowerInPlace(value);
      return failure::Ok();
    case Kind::kIPCIDR:
    case Kind::kSrcIPCIDR:
      if (value.find('/') == std::string::npos || !netaddr::Prefix::Parse(value)) {
        return Fail(Sprintf("bad CIDR %q", value));
      }
      return failure::Ok();
    case Kind::kIPASN:
      return CheckASN(value);
    case Kind::kSubnet: {
      // The matcher is built only to learn whether the value is valid; the rule keeps the text.
      OSTREL_RETURN_IF_ERROR(netinfo::SubnetMatcher(value));
      return failure::Ok();
    }
    case Kind::kDstPort: {
      OSTREL_RETURN_IF_ERROR(ParsePortRange(value));
      return failure::Ok();
    }
    case Kind::kSrcPort:
    case Kind::kInPort: {
      OSTREL_TRY_ASSIGN(auto r, ParsePortRange(value));
      // Port 0 is allowed for DST-PORT but not here. Testing the low end is enough because
      // ParsePortRange ensures low <= high: "0-100" is refused and "1-100" passes.
      if (r.low == 0) {
        return Fail(kind == Kind::kSrcPort ? "SRC-PORT must be between 1 and 65535"
                                           : "IN-PORT must be between 1 and 65535");
      }
      return failure::Ok();
    }
    case Kind::kInType:
      if (!OneOf(value, std::array<std::string_view, 4>{"mixed", "socks", "http", "tun"})) {
        return Fail("IN-TYPE must be mixed, socks, http or tun");
      }
      return failure::Ok();
    case Kind::kNetwork:
      if (!OneOf(value, std::array<std::string_view, 2>{"tcp", "udp"})) {
        return Fail("NETWORK must be tcp or udp");
      }
      return failure::Ok();
    case Kind::kProtocol:
      if (!OneOf(value, std::array<std::string_view, 5>{"tcp", "udp", "http", "https", "quic"})) {
        return Fail("PROTOCOL must be HTTP, HTTPS, TCP, UDP or QUIC");
      }
      return failure::Ok();
    default:
      return Fail(Sprintf("unsupported rule type %q (supported: %s)", type, SupportedListText()));
  }
}

// Options after the policy: empty ones skipped, "no-resolve" accepted.
failure::Status ReadOption(std::string_view opt, bool& no_resolve) {
  if (opt.empty()) return failure::Ok();
  if (text::EqualFold(opt, "no-resolve")) {
    no_resolve = true;
    return failure::Ok();
  }
  return Fail(Sprintf("unknown option %q", opt));
}

bool StartsWith(std::string_view s, char c) { return !s.empty() && s.front() == c; }

// As deep as the engine's rule sets may nest; deeper lines are refused before
// they are descended into, so hostile lines cost at most this many passes.
constexpr int kMaxLogicalDepth = 32;

std::string TooDeep() { return Sprintf("logical rules nest deeper than %d levels", kMaxLogicalDepth); }

// Compares the whole message, so it recognises the error only while no caller has put a prefix on
// it. ParseLogicalAt and ConditionAt therefore test for it before they wrap an error.
bool IsTooDeep(const failure::Error& e) { return e.message == TooDeep(); }

// Declared ahead because the parsers call each other: ParseLogicalAt calls ConditionsAt, which
// calls ConditionAt, which goes back to ParseLogicalAt or ParseRuleAt.
failure::Status ParseRuleAt(std::string_view line, Rule& out, int depth);
failure::Result<Rule> ParseLogicalAt(std::string_view type, std::string_view line, int depth, bool condition);
failure::Result<std::vector<Rule>> ConditionsAt(std::string_view text, int depth);
failure::Result<Rule> ConditionAt(std::string_view cond, int depth);

}  // namespace

// Expects an upper-case name and does no folding itself. With no alias it returns the very view it
// was given, which ReadType depends on and which lives only as long as the caller's string.
std::string_view AliasRuleType(std::string_view upper_type) {
  for (const auto& [from, to] : kRuleTypeAliases) {
    if (upper_type == from) return to;
  }
  return upper_type;
}

// Folds DIRECT and the listed REJECT forms to one spelling, ignoring case, so "reject-drop"
// becomes "REJECT". Other names keep their case. The length test is a cheap filter: 6 is the
// length of "REJECT" and 14 that of "REJECT-TINYGIF", so a longer variant would also need the
// upper bound raised.
std::string CanonicalPolicy(std::string_view policy) {
  if (policy.size() == 6 && text::EqualFold(policy, "DIRECT")) return "DIRECT";
  if (policy.size() >= 6 && policy.size() <= 14 &&
      (text::EqualFold(policy, "REJECT") || text::EqualFold(policy, "REJECT-DROP") ||
       text::EqualFold(policy, "REJECT-NO-DROP") || text::EqualFold(policy, "REJECT-TINYGIF"))) {
    return "REJECT";
  }
  return std::string(policy);
}

failure::Status ParseRule(std::string_view line, Rule& out) { return ParseRuleAt(line, out, 0); }

namespace {

// Resets `out` first, so nothing from an earlier rule survives reuse of the object. On failure
// `out` may be partly filled, with at least the type and line set, so callers must go by the
// status.
failure::Status ParseRuleAt(std::string_view line, Rule& out, int depth) {
  out = Rule{};
  const std::size_t first_comma = line.find(',');
  out.type = ReadType(first_comma == std::string_view::npos ? line : line.substr(0, first_comma));
  out.line.assign(text::TrimSpace(line));

  // Must come before the split into Parts, because the commas inside the parentheses belong to the
  // conditions and not to this line. ConditionAt deals with these types itself, so this branch is
  // reached only for a whole line, with depth 0.
  if (IsLogicalType(out.type) || out.type == "SUB-RULE") {
    OSTREL_TRY_ASSIGN(auto r,
                      out.type == "SUB-RULE" ? ParseSubRule(line) : ParseLogicalAt(out.type, line, depth + 1, false));
    out = std::move(r);
    return failure::Ok();
  }

  const Kind kind = Classify(out.type);
  // Refused before the parts are counted, so the explanation appears even when the value or policy
  // is absent.
  if (kind == Kind::kUserAgent) return Fail(std::string(kUserAgentRefusal));

  const Parts parts(line);
  if (kind == Kind::kMatch) {
    // Exactly two parts are wanted, so even a trailing comma, as in "MATCH,DIRECT,", is refused.
    if (parts.size() == 2 && !parts[1].empty()) {
      out.policy = CanonicalPolicy(parts[1]);
      return failure::Ok();
    }
    return Fail("want MATCH,POLICY");
  }
  if (parts.size() < 3 || parts[1].empty() || parts[2].empty()) {
    return Fail("want TYPE,VALUE,POLICY");
  }
  out.value.assign(parts[1]);
  out.policy = CanonicalPolicy(parts[2]);
  for (std::size_t i = 3; i < parts.size(); ++i) {
    if (auto s = ReadOption(parts[i], out.no_resolve); !s) return s;
  }
  // Runs last, so an unknown type with too few parts gets the "want TYPE,VALUE,POLICY" message and
  // only a complete line gets the list of supported types.
  return CheckValue(kind, out.type, out.value);
}

}  // namespace

// Gives the Rule only on success, so callers never see the partly filled one that the two-argument
// form can leave behind.
failure::Result<Rule> ParseRule(std::string_view line) {
  Rule r;
  OSTREL_RETURN_IF_ERROR(ParseRule(line, r));
  return r;
}

// A single port becomes a range with equal ends: "443" gives 443 to 443, and "50000-51000" gives
// both numbers. Both ends are inclusive of 0 and 65535. "443-", "-443" and "1-2-3" fail because
// one side is empty or not all digits, and a range that runs backwards fails too.
failure::Result<PortRange> ParsePortRange(std::string_view text) {
  const std::size_t dash = text.find('-');
  const std::string_view low_part = dash == std::string_view::npos ? text : text.substr(0, dash);
  std::uint64_t low = 0;
  if (!ParseDecimal(low_part, 65535, low)) return Fail(Sprintf("bad port %q", text));
  if (dash == std::string_view::npos) {
    return PortRange{static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(low)};
  }
  std::uint64_t high = 0;
  if (!ParseDecimal(text.substr(dash + 1), 65535, high) || high < low) {
    return Fail(Sprintf("bad port range %q", text));
  }
  return PortRange{static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(high)};
}

// Returns the index of the ")" that matches the "(" at `start`. The callers here first make sure
// that text[start] is "(", so the depth is 1 after one step. For "((DOMAIN,a),(DOMAIN,b)),DIRECT"
// the depth goes back to 1 at index 10, and the result is 22. Every parenthesis counts, including
// those inside a regex value, so they have to balance there too.
failure::Result<std::size_t> Closing(std::string_view text, std::size_t start) {
  int depth = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')') {
      if (depth == 1) return i;
      --depth;
    }
  }
  return Fail("unbalanced parentheses");
}

failure::Result<Rule> ParseLogical(std::string_view type, std::string_view line) {
  return ParseLogicalAt(type, line, 1, false);
}

namespace {

// A logical line, or with `condition` a logical condition, which has no
// policy after its conditions. `depth` counts this level from 1.
failure::Result<Rule> ParseLogicalAt(std::string_view type, std::string_view line, int depth, bool condition) {
  // Tested before any scanning, so a level that is too deep costs nothing more. Levels 1 to 32 are
  // accepted and 33 is refused.
  if (depth > kMaxLogicalDepth) return Fail(TooDeep());
  Rule rule;
  rule.type.assign(type);
  rule.line.assign(text::TrimSpace(line));

  const std::size_t comma = line.find(',');
  const std::string_view rest =
      text::TrimSpace(comma == std::string_view::npos ? line : line.substr(comma + 1));
  if (!StartsWith(rest, '(')) {
    return Fail(Sprintf("want %s,((CONDITION),(CONDITION)),POLICY", type));
  }
  OSTREL_TRY_ASSIGN(auto end, Closing(rest, 0));

  const std::string_view tail = text::TrimSpace(rest.substr(end + 1));
  if (condition) {
    if (!tail.empty()) return Fail(Sprintf("%s: want nothing after the conditions, got %q", type, tail));
  } else {
    // A whole line needs ",POLICY" here. The comma is then dropped, so that pieces[0] is the
    // policy and the options start at index 1.
    if (!StartsWith(tail, ',')) return Fail(Sprintf("%s: want a policy after the conditions", type));
    const Parts pieces(tail.substr(1));
    if (pieces[0].empty()) return Fail(Sprintf("%s: want a policy after the conditions", type));
    rule.policy = CanonicalPolicy(pieces[0]);
    // Options are still checked, so an unknown one fails the line, but an accepted no-resolve is
    // not stored on a logical rule.
    bool ignored = false;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      OSTREL_RETURN_IF_ERROR(ReadOption(pieces[i], ignored));
    }
  }

  // The text between the outer parentheses. For "()" end is 1, so this is empty, ConditionsAt
  // returns no conditions and the count check below refuses the rule.
  const std::string_view inner = rest.substr(1, end - 1);
  auto conds = ConditionsAt(inner, depth);
  if (!conds) {
    // Passed up unchanged so that each outer level can still recognise it and the message does not
    // gain a prefix per level.
    if (IsTooDeep(conds.error())) return std::unexpected(std::move(conds.error()));
    return Fail(Sprintf("%s: %w", type, conds.error()));
  }
  // NOT needs exactly one condition; AND and OR need at least one and have no upper limit here.
  if (type == "NOT") {
    if (conds->size() != 1) return Fail(Sprintf("NOT takes one condition, got %d", conds->size()));
  } else if (conds->empty()) {
    return Fail(Sprintf("%s needs at least one condition", type));
  }
  rule.conditions = std::move(*conds);
  // The value keeps the source text of the conditions beside their parsed form:
  // "AND,((DOMAIN,a)),DIRECT" stores "((DOMAIN,a))". The two extra characters are the outer
  // parentheses.
  rule.value.reserve(inner.size() + 2);
  rule.value.push_back('(');
  rule.value.append(inner);
  rule.value.push_back(')');
  return rule;
}

}  // namespace

// Reads "SUB-RULE,(CONDITION),TABLE". The table name goes into `sub` as written, without
// CanonicalPolicy, and `policy` stays unset. No options are taken: a further comma after the table
// name fails the line.
failure::Result<Rule> ParseSubRule(std::string_view line) {
  Rule rule;
  rule.type = "SUB-RULE";
  rule.line.assign(text::TrimSpace(line));

  const std::size_t comma = line.find(',');
  const std::string_view rest =
      comma == std::string_view::npos ? std::string_view() : text::TrimSpace(line.substr(comma + 1));
  if (!StartsWith(rest, '(')) return Fail("want SUB-RULE,(CONDITION),TABLE");
  OSTREL_TRY_ASSIGN(auto end, Closing(rest, 0));
  const std::string_view cond = text::TrimSpace(rest.substr(1, end - 1));
  const std::string_view tail = text::TrimSpace(rest.substr(end + 1));
  if (!StartsWith(tail, ',')) return Fail("SUB-RULE: want a sub-rule table after the condition");
  const std::string_view sub = text::TrimSpace(tail.substr(1));
  if (sub.empty() || sub.find(',') != std::string_view::npos) {
    return Fail("want SUB-RULE,(CONDITION),TABLE");
  }
  // Caught here so that "SUB-RULE,(),T" gets a clear message and not one about a condition with no
  // type.
  if (cond.empty()) return Fail("SUB-RULE needs a condition");
  auto c = Condition(cond);
  if (!c) return Fail(Sprintf("SUB-RULE: %w", c.error()));
  rule.sub.assign(sub);
  rule.conditions.push_back(std::move(*c));
  rule.value.reserve(cond.size() + 2);
  rule.value.push_back('(');
  rule.value.append(cond);
  rule.value.push_back(')');
  return rule;
}

// Depth 0 means no logical rule encloses the text, so an AND found directly inside it counts as
// level 1, as it would on a line of its own.
failure::Result<std::vector<Rule>> Conditions(std::string_view text) { return ConditionsAt(text, 0); }

failure::Result<Rule> Condition(std::string_view cond) { return ConditionAt(cond, 0); }

namespace {

// The conditions of a logical rule at `depth`.
failure::Result<std::vector<Rule>> ConditionsAt(std::string_view text, int depth) {
  std::vector<Rule> out;
  std::string_view rest = text::TrimSpace(text);
  while (!rest.empty()) {
    if (!StartsWith(rest, '(')) return Fail(Sprintf("want (CONDITION), got %q", rest));
    OSTREL_TRY_ASSIGN(auto end, Closing(rest, 0));
    OSTREL_TRY_ASSIGN(auto c, ConditionAt(text::TrimSpace(rest.substr(1, end - 1)), depth));
    out.push_back(std::move(c));
    rest = text::TrimSpace(rest.substr(end + 1));
    if (!rest.empty()) {
      if (!StartsWith(rest, ',')) return Fail(Sprintf("want , between conditions, got %q", rest));
      rest = text::TrimSpace(rest.substr(1));
    }
  }
  return out;
}

// One condition inside a logical rule at `depth` (0 for a condition read on
// its own).
failure::Result<Rule> ConditionAt(std::string_view cond, int depth) {
  const std::size_t comma = cond.find(',');
  const std::string type = ReadType(comma == std::string_view::npos ? cond : cond.substr(0, comma));
  if (IsLogicalType(type)) {
    // Read in place: copying the rest of the text per level would make deep
    // lines cost their length times their depth.
    auto r = ParseLogicalAt(type, cond, depth + 1, true);
    if (!r) {
      if (IsTooDeep(r.error())) return r;
      return Fail(Sprintf("condition %q: %w", cond, r.error()));
    }
    r->line.assign(cond);
    return r;
  }
  if (comma == std::string_view::npos) {
    return Fail(Sprintf("condition %q: want TYPE,VALUE", cond));
  }
  // SUB-RULE must be stopped here for the depth limit to hold: ParseSubRule reads its condition
  // from depth 0, so a nested one would start the count again.
  if (type == "MATCH" || type == "SUB-RULE") return Fail(Sprintf("%s cannot be a condition", type));
  // TYPE,VALUE then the placeholder policy, then any options.
  std::string line;
  const std::size_t second = cond.find(',', comma + 1);
  line.reserve(cond.size() + 2);
  if (second == std::string_view::npos) {
    line.append(cond);
    line.append(",_");
  } else {
    line.append(cond.substr(0, second));
    line.append(",_");
    line.append(cond.substr(second));
  }
  Rule r;
  if (auto s = ParseRuleAt(line, r, depth); !s) return Fail(Sprintf("condition %q: %w", cond, s.error()));
  // Removes the placeholder policy, and the next line restores the original text, so no trace of
  // the rewritten line stays in the result.
  r.policy.clear();
  r.line.assign(cond);
  return r;
}

}  // namespace

// Built on the first call and deliberately never freed, so the reference stays valid even while
// other statics are destroyed at exit. std::less<> allows lookup by string_view without making a
// string. It is separate from Classify and CheckValue, so a new rule type has to be added in each
// place.
const std::map<std::string, RuleTypeInfo, std::less<>>& RuleTypeTable() {
  static const auto* kTable = [] {
    auto* t = new std::map<std::string, RuleTypeInfo, std::less<>>;
    // The trailing arguments are positional: no_resolve, logical, max_conditions. NOT and SUB-RULE
    // set the last to 1, matching their parsers; AND and OR leave it at 0, and their parser sets
    // no maximum.
    auto row = [&](std::string type, std::string kind, std::string example, bool no_resolve = false,
                   bool logical = false, std::int64_t max_conditions = 0) {
      (*t)[std::move(type)] = RuleTypeInfo{{}, std::move(kind), std::move(example), no_resolve,
                                           logical, max_conditions};
    };
    row("DOMAIN", "domain", "www.example.com");
    row("DOMAIN-SUFFIX", "domain", "example.com");
    row("DOMAIN-KEYWORD", "keyword", "google");
    row("DOMAIN-REGEX", "regex", "^api\\d*\\.example\\.com$");
    row("IP-CIDR", "cidr", "10.0.0.0/8", true);
    row("SRC-IP-CIDR", "cidr", "192.168.1.20/32");
    row("GEOIP", "country", "cn", true);
    row("GEOSITE", "category", "google");
    row("PROCESS-NAME", "process", "Telegram");
    row("PROCESS-PATH", "path", "/Applications/Telegram.app/Contents/MacOS/Telegram");
    row("DST-PORT", "port", "443");
    row("SRC-PORT", "port", "50000-51000");
    row("PROTOCOL", "protocol", "QUIC");
    row("IP-ASN", "asn", "13335", true);
    row("SUBNET", "subnet", "ROUTER:192.168.1.1");
    row("NETWORK", "network", "udp");
    row("RULE-SET", "ruleset", "");
    row("IN-USER", "user", "work");
    row("IN-NAME", "listener", "work");
    row("IN-PORT", "port", "7920");
    row("IN-TYPE", "intype", "socks");
    row("AND", "logical", "", false, true);
    row("OR", "logical", "", false, true);
    row("NOT", "logical", "", false, true, 1);
    row("SUB-RULE", "subrule", "", false, false, 1);
    row("MATCH", "final", "");
    return t;
  }();
  return *kTable;
}

// Accepts 1 to 64 characters: a letter or digit, then up to 63 letters, digits, "_" or "-".
const RE2& NamePattern() {
  static const RE2* const kRe = new RE2("^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$");
  return *kRe;
}

// Needs at least two segments joined by dots, each starting with a letter: "com.example" matches,
// "com" and "com.1a" do not.
const RE2& PackagePattern() {
  static const RE2* const kRe = new RE2("^[A-Za-z][A-Za-z0-9_]*(\\.[A-Za-z][A-Za-z0-9_]*)+$");
  return *kRe;
}

// Has no anchor at the start, so a partial match can find the variant anywhere in a line. The
// closing group requires a comma or the end of the text, so ",reject-drop" matches while
// ",REJECT-DROPS" and plain ",REJECT" do not.
const RE2& RejectVariants() {
  static const RE2* const kRe = new RE2("(?i),REJECT-(TINYGIF|DROP|NO-DROP|200)(,|$)");
  return *kRe;
}

}  // namespace ostrel::profile
