#include "internal/unlock/list.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

#include "internal/core/probe.h"
#include "internal/failure/try.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"
#include "internal/tree/tree.h"

namespace ostrel::unlock {

namespace {

using failure::Fail;
using failure::Status;

std::string FirstLine(std::string_view s) {
  const auto nl = s.find('\n');
  return std::string(nl == std::string_view::npos ? s : s.substr(0, nl));
}

// The largest bound of the counted repetitions ({n}, {n,}, {n,m}) in an
// expression, outside classes, escapes and \Q...\E. Text that is not a
// well-formed repetition is a literal brace to RE2 and counts nothing.
int LargestRepeat(std::string_view re) {
  int largest = 0;
  std::size_t i = 0;
  auto number = [&](std::size_t& at, long& out) {
    const std::size_t start = at;
    out = 0;
    while (at < re.size() && re[at] >= '0' && re[at] <= '9') {
      if (out < 1000000) out = out * 10 + (re[at] - '0');
      ++at;
    }
    return at > start;
  };
  while (i < re.size()) {
    const char c = re[i];
    if (c == '\\') {
      if (i + 1 < re.size() && re[i + 1] == 'Q') {
        const auto end = re.find("\\E", i + 2);
        i = end == std::string_view::npos ? re.size() : end + 2;
      } else {
        i += 2;
      }
      continue;
    }
    if (c == '[') {
      ++i;
      if (i < re.size() && re[i] == '^') ++i;
      if (i < re.size() && re[i] == ']') ++i;
      while (i < re.size() && re[i] != ']') {
        if (re[i] == '\\') {
          i += 2;
        } else if (re.substr(i, 2) == "[:") {
          const auto end = re.find(":]", i + 2);
          i = end == std::string_view::npos ? i + 1 : end + 2;
        } else {
          ++i;
        }
      }
      ++i;
      continue;
    }
    if (c == '{') {
      std::size_t at = i + 1;
      long lo = 0, hi = 0;
      if (number(at, lo)) {
        long bound = lo;
        bool ok = true;
        if (at < re.size() && re[at] == ',') {
          ++at;
          if (number(at, hi)) bound = std::max(lo, hi);
        }
        ok = at < re.size() && re[at] == '}';
        if (ok) {
          largest = static_cast<int>(std::max<long>(largest, std::min<long>(bound, 1000000)));
          i = at + 1;
          continue;
        }
      }
    }
    ++i;
  }
  return largest;
}

re2::RE2::Options PatternOptions() {
  re2::RE2::Options o;
  o.set_log_errors(false);
  o.set_perl_classes(true);
  o.set_word_boundary(true);
  o.set_one_line(false);
  o.set_never_nl(false);
  o.set_longest_match(false);
  o.set_max_mem(1 << 20);
  return o;
}

// One expression; empty text gives no expression. `size` receives the
// compiled program's instruction count.
failure::Result<Pattern> Compile(std::string_view text, int* size = nullptr) {
  Pattern p;
  p.text = std::string(text);
  if (text.empty()) return p;
  if (text.size() > kMaxExpression) {
    return Fail(strfmt::Sprintf("an expression of at most %d bytes", static_cast<std::int64_t>(kMaxExpression)));
  }
  // RE2 itself refuses repetitions above 1000; check its verdict first so
  // that a malformed expression reads as invalid rather than too long.
  auto re = std::make_shared<re2::RE2>(re2::StringPiece(text.data(), text.size()), PatternOptions());
  if (!re->ok()) return Fail(strfmt::Sprintf("invalid expression: %s", FirstLine(re->error())));
  if (const int bound = LargestRepeat(text); bound > kMaxRepeat) {
    return Fail(strfmt::Sprintf("an expression repeating at most %d times, not %d", kMaxRepeat, bound));
  }
  const int prog = re->ProgramSize();
  if (prog < 0) return Fail("invalid expression: the expression does not compile");
  if (prog > kMaxProgram) {
    return Fail(strfmt::Sprintf("an expression too large to run (%d steps, at most %d)", prog, kMaxProgram));
  }
  if (size) *size = prog;
  p.re = std::move(re);
  return p;
}

int ProgramSize(const Pattern& p) { return p.Empty() ? 0 : p.re->ProgramSize(); }

constexpr std::array<std::string_view, 3> kCategories = {"streaming", "ai", "other"};
constexpr std::array<std::string_view, 5> kResults = {"available", "partial", "blocked", "unknown", "rate_limited"};

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

Status CheckRequest(Request& r) {
  if (r.method.empty()) r.method = "GET";
  if (r.method != "GET" && r.method != "HEAD") return Fail(strfmt::Sprintf("method %q: GET or HEAD only", r.method));
  if (auto ok = core::ValidateProbeURL(r.url); !ok) {
    std::string why = ok.error().message;
    if (why.starts_with("probe: ")) why.erase(0, 7);
    return Fail(strfmt::Sprintf("url: %s", why));
  }
  if (r.max_body < 0 || r.max_body > kMaxBody) return Fail(strfmt::Sprintf("max_body: 0 to %d bytes", kMaxBody));
  std::map<std::string, std::string> spelled;
  for (const auto& [name, value] : r.header) {
    std::string_view allowed;
    for (std::string_view a : core::ProbeHeaders()) {
      if (text::AsciiEqualFold(name, a)) allowed = a;
    }
    if (allowed.empty()) {
      std::string names;
      for (std::string_view a : core::ProbeHeaders()) names += (names.empty() ? "" : ", ") + std::string(a);
      return Fail(strfmt::Sprintf("header %q is not allowed (only %s)", name, names));
    }
    if (value.size() > kMaxHeaderValue || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Fail(strfmt::Sprintf("header %s: a value of at most %d bytes on one line", allowed,
                                  static_cast<std::int64_t>(kMaxHeaderValue)));
    }
    spelled[std::string(allowed)] = value;
  }
  r.header = std::move(spelled);
  return failure::Ok();
}

// The checks of a region source: a rule's capture or a lookup.
Status CheckCapture(std::string_view from, std::string_view name, std::string_view pattern, Pattern& out) {
  if (from == "body" || from == "location" || from == "final_url") {
    if (!name.empty()) return Fail("name goes with from: header");
  } else if (from == "header") {
    if (name.empty()) return Fail("from: header needs the header's name");
  } else {
    return Fail(strfmt::Sprintf("from %q is not body, final_url, location or header", from));
  }
  if (pattern.empty()) return Fail("no pattern");
  OSTREL_TRY_ASSIGN(out, Compile(pattern));
  if (out.re->NumberOfCapturingGroups() < 1) return Fail("the pattern captures nothing: put the region in ( )");
  return failure::Ok();
}

Status CompileRule(Rule& r) {
  if (r.status.empty() && r.body_text.empty() && !r.header && r.location_text.empty() && r.final_url_text.empty()) {
    return Fail("no condition (status, body, header, location or final_url)");
  }
  if (r.status.size() > kMaxStatuses) return Fail(strfmt::Sprintf("at most %d status codes", kMaxStatuses));
  for (std::int64_t code : r.status) {
    if (code < 100 || code > 599) return Fail(strfmt::Sprintf("status %d is not an HTTP status", code));
  }
  if (r.result.empty() == !r.next) return Fail("a result or next, one of them");
  if (!r.result.empty() && !OneOf(kResults, r.result)) {
    return Fail(strfmt::Sprintf("result %q is not available, partial, blocked, unknown or rate_limited", r.result));
  }
  auto body = Compile(r.body_text);
  if (!body) return Fail(body.error().Wrap("body"));
  r.body = std::move(*body);
  auto location = Compile(r.location_text);
  if (!location) return Fail(location.error().Wrap("location"));
  r.location = std::move(*location);
  auto final_url = Compile(r.final_url_text);
  if (!final_url) return Fail(final_url.error().Wrap("final_url"));
  r.final_url = std::move(*final_url);
  if (r.header) {
    if (r.header->name.empty() || r.header->pattern.empty()) return Fail("header: a name and a pattern");
    auto re = Compile(r.header->pattern);
    if (!re) return Fail(re.error().Wrap("header"));
    r.header->re = std::move(*re);
  }
  if (r.region) {
    if (r.result != "available" && r.result != "partial" && r.result != "blocked") {
      return Fail("region goes with available, partial or blocked");
    }
    if (auto s = CheckCapture(r.region->from, r.region->name, r.region->pattern, r.region->re); !s) {
      return Fail(s.error().Wrap("region"));
    }
  }
  return failure::Ok();
}

bool IsID(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && !(i > 0 && c == '-')) return false;
  }
  return true;
}

bool IsRegionCode(std::string_view r) { return r.size() == 2 && r[0] >= 'A' && r[0] <= 'Z' && r[1] >= 'A' && r[1] <= 'Z'; }

Status CheckTarget(Target& t) {
  if (t.name.empty() || t.name.size() > 40) return Fail("a name of 1 to 40 characters");
  if (!OneOf(kCategories, t.category)) {
    return Fail(strfmt::Sprintf("category %q is not streaming, ai or other", t.category));
  }
  if (t.steps.empty() || t.steps.size() > kMaxSteps) return Fail(strfmt::Sprintf("1 to %d steps", kMaxSteps));
  for (std::size_t i = 0; i < t.steps.size(); ++i) {
    Step& s = t.steps[i];
    const auto n = static_cast<std::int64_t>(i + 1);
    if (auto ok = CheckRequest(s.request); !ok) return Fail(ok.error().Wrap(strfmt::Sprintf("step %d", n)));
    if (s.rules.empty() || s.rules.size() > kMaxRules) {
      return Fail(strfmt::Sprintf("step %d: 1 to %d rules", n, kMaxRules));
    }
    for (std::size_t j = 0; j < s.rules.size(); ++j) {
      if (auto ok = CompileRule(s.rules[j]); !ok) {
        return Fail(ok.error().Wrap(strfmt::Sprintf("step %d, rule %d", n, static_cast<std::int64_t>(j + 1))));
      }
    }
  }
  if (t.region.size() > kMaxLookups) return Fail(strfmt::Sprintf("at most %d region lookups", kMaxLookups));
  for (std::size_t i = 0; i < t.region.size(); ++i) {
    Lookup& l = t.region[i];
    auto ok = CheckRequest(l.request);
    if (ok) ok = CheckCapture(l.from, l.name, l.pattern, l.re);
    if (!ok) return Fail(ok.error().Wrap(strfmt::Sprintf("region lookup %d", static_cast<std::int64_t>(i + 1))));
  }
  if (!t.supported_regions.empty() && !t.blocked_regions.empty()) {
    return Fail("supported_regions or blocked_regions, not both");
  }
  for (const auto* regions : {&t.supported_regions, &t.blocked_regions}) {
    if (regions->size() > kMaxRegions) return Fail(strfmt::Sprintf("at most %d regions in a list", kMaxRegions));
    for (const std::string& r : *regions) {
      if (!IsRegionCode(r)) return Fail(strfmt::Sprintf("region %q is not a two-letter code in capitals", r));
    }
  }
  return failure::Ok();
}

bool EmptyTarget(const Target& t) {
  return t.id.empty() && t.name.empty() && t.category.empty() && t.steps.empty() && t.region.empty() &&
         t.supported_regions.empty() && t.blocked_regions.empty();
}

Status Validate(List& l) {
  if (l.version != 1) return Fail(strfmt::Sprintf("the list is version %d; this Ostrel reads version %d", l.version, 1));
  if (l.targets.empty() || l.targets.size() > kMaxTargets) {
    return Fail(strfmt::Sprintf("a list has 1 to %d services", kMaxTargets));
  }
  std::set<std::string> seen;
  for (std::size_t i = 0; i < l.targets.size(); ++i) {
    Target& t = l.targets[i];
    const auto n = static_cast<std::int64_t>(i + 1);
    if (EmptyTarget(t)) return Fail(strfmt::Sprintf("service %d is empty", n));
    if (!IsID(t.id)) return Fail(strfmt::Sprintf("service %d: id %q is not lowercase letters, digits and dashes", n, t.id));
    if (!seen.insert(t.id).second) return Fail(strfmt::Sprintf("service %s appears twice", t.id));
    if (auto ok = CheckTarget(t); !ok) return Fail(ok.error().Wrap(strfmt::Sprintf("service %s", t.id)));
  }
  return failure::Ok();
}

int ListProgramSize(const List& l) {
  int sum = 0;
  for (const Target& t : l.targets) {
    for (const Step& s : t.steps) {
      for (const Rule& r : s.rules) {
        sum += ProgramSize(r.body) + ProgramSize(r.location) + ProgramSize(r.final_url);
        if (r.header) sum += ProgramSize(r.header->re);
        if (r.region) sum += ProgramSize(r.region->re);
      }
    }
    for (const Lookup& lk : t.region) sum += ProgramSize(lk.re);
  }
  return sum;
}

}  // namespace

failure::Result<std::shared_ptr<const List>> Parse(std::string_view bytes) {
  if (bytes.size() > kMaxListBytes) {
    return Fail(strfmt::Sprintf("the list is larger than %d KB", static_cast<std::int64_t>(kMaxListBytes / 1024)));
  }
  auto first = tree::ReadYAML(bytes);
  if (!first) return Fail(strfmt::Sprintf("the list cannot be read: %s", FirstLine(first.error().message)));
  if (first->is_null()) return Fail("the list is empty");
  auto docs = tree::ReadYAMLDocuments(bytes);
  if (!docs || docs->size() != 1) return Fail("the list has more than one document");
  auto list = std::make_shared<List>();
  if (auto ok = tree::DecodeInto(*first, *list, {.strict = true}); !ok) {
    return Fail(strfmt::Sprintf("the list cannot be read: %s", FirstLine(ok.error().message)));
  }
  OSTREL_RETURN_IF_ERROR(Validate(*list));
  if (const int size = ListProgramSize(*list); size > kMaxListProgram) {
    return Fail(strfmt::Sprintf("the list's expressions are too large to run (%d steps, at most %d)", size,
                                kMaxListProgram));
  }
  return std::shared_ptr<const List>(std::move(list));
}

failure::Result<std::shared_ptr<const List>> Builtin() {
  static const failure::Result<std::shared_ptr<const List>> kBuiltin = Parse(BuiltinText());
  return kBuiltin;
}

std::vector<api::UnlockTarget> List::Info() const {
  std::vector<api::UnlockTarget> out;
  out.reserve(targets.size());
  for (const auto& t : targets) out.push_back({.id = t.id, .name = t.name, .category = t.category});
  return out;
}

const unlock::Target* List::Target(std::string_view id) const {
  for (const auto& t : targets) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

const std::map<std::string, std::string>& DefaultHeaders() {
  static const std::map<std::string, std::string> kHeaders = {
      {"User-Agent",
       "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
       "Safari/537.36"},
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
      {"Accept-Language", "en-US,en;q=0.9"},
  };
  return kHeaders;
}

}  // namespace ostrel::unlock
