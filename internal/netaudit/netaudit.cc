// The Linux collector, prefix reading, masking and redaction.

#include "internal/netaudit/netaudit.h"

#include <algorithm>
#include <vector>

#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::netaudit {

namespace {

constexpr std::string_view kDefault = "default";

void MaskAll(std::vector<std::string>& v) {
  for (std::string& s : v) s = Mask(s);
}

// Works in place on whatever snapshot it is handed, so Redact passes parts of its own copy.
// Interface names, owners and evidence and the snapshot's error texts stay as they are.
void RedactSnapshot(Snapshot& s) {
  for (Interface& i : s.interfaces) MaskAll(i.addresses);
  for (Route& r : s.routes) {
    r.destination = Mask(r.destination);
    r.gateway = Mask(r.gateway);
  }
  for (Resolver& r : s.resolvers) {
    // An empty domain stays empty, so a resolver without a domain can still be told from one that
    // has it.
    if (!r.domain.empty()) r.domain = "<domain>";
    MaskAll(r.servers);
  }
}

void DropEvidence(std::vector<Finding>& findings) {
  for (Finding& f : findings) f.evidence.clear();
}

std::vector<std::string> SplitAt(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t from = 0;
  // The loop goes one step past the last character so that the piece after the last separator is
  // kept: "10/8" gives "10" and "8", and an empty text gives one empty piece.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(from, i - from));
      from = i + 1;
    }
  }
  return out;
}

std::optional<netaddr::Prefix> ParseFull(std::string_view text) {
  auto p = netaddr::Prefix::Parse(text);
  if (!p) return std::nullopt;
  return p->Masked();
}

}  // namespace

Snapshot SnapshotNow(const core::Context&) {
  return Snapshot{.at = core::Instant::Now(), .errors = {std::string(kOnlyMacOS)}};
}

Report Collect(const core::Context& ctx, const std::vector<std::string>&) {
  return Report{.supported = false,
                .platform = "linux",
                .snapshot = SnapshotNow(ctx),
                .limitations = {std::string(kOnlyMacOS)}};
}

std::optional<netaddr::Prefix> ParsePrefix(std::string_view text) {
  if (text == kDefault) return std::nullopt;
  if (text.find('/') != std::string_view::npos) {
    // A text with a slash that does not parse as it stands is not refused yet; it goes on to the
    // short form below.
    if (auto p = ParseFull(text)) return p;
  } else {
    // Without a '%', find returns npos and substr keeps the whole text.
    std::string_view bare = text.substr(0, text.find('%'));
    if (auto a = netaddr::Addr::Parse(bare)) return netaddr::Prefix(*a, a->BitLen());
    return std::nullopt;
  }
  // Routing tables print IPv4 prefixes short: "10/8", "172.16/12".
  std::vector<std::string> halves = SplitAt(text, '/');
  // A short form has exactly one slash, so "::1/8/9" with its three pieces ends here. A colon
  // means IPv6, which is not widened.
  if (halves.size() != 2 || halves[0].find(':') != std::string::npos) return std::nullopt;
  std::vector<std::string> parts = SplitAt(halves[0], '.');
  if (parts.size() > 4) return std::nullopt;
  while (parts.size() < 4) parts.emplace_back("0");
  return ParseFull(text::Join(parts, ".") + "/" + halves[1]);
}

std::string Mask(std::string_view text) {
  if (text.empty() || text == kDefault) return std::string(text);
  if (auto p = ParsePrefix(text)) return strfmt::Sprintf("IPv%d/%d", p->addr().Is4() ? 4 : 6, p->Bits());
  return "<address>";
}

Report Redact(const Report& given) {
  Report r = given;
  r.redacted = true;
  RedactSnapshot(r.snapshot);
  DropEvidence(r.findings);
  for (std::size_t i = 0; i < r.services.size(); ++i) {
    r.services[i].service = strfmt::Sprintf("service-%d", i + 1);
    MaskAll(r.services[i].servers);
  }
  for (Lookup& l : r.lookups) l.target = Mask(l.target);
  for (std::string& l : r.port53) l = "<listener>";
  if (r.changes && r.changes->dns) {
    std::map<std::string, DNSEntry> renamed;
    int n = 0;
    // Map keys cannot be changed in place, so the entries move to a new map under new names. The
    // numbers follow the order of the old names, while r.services above is numbered in list order,
    // so the same number need not mean the same service in both.
    for (auto& [name, e] : r.changes->dns->services) {  // a std::map: byte order
      MaskAll(e.before);
      MaskAll(e.installed);
      if (!e.error.empty()) e.error = "DNS operation detail omitted";
      renamed.emplace(strfmt::Sprintf("service-%d", ++n), std::move(e));
    }
    r.changes->dns->services = std::move(renamed);
  }
  if (r.changes && r.changes->session) {
    Session& s = *r.changes->session;
    RedactSnapshot(s.before);
    if (s.active) RedactSnapshot(*s.active);
    if (s.after) RedactSnapshot(*s.after);
    DropEvidence(s.residuals);
  }
  return r;
}

}  // namespace ostrel::netaudit
