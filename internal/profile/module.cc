/*
 * Reads a rule module, either Ostrel's YAML or a Surge module, into one ParsedModule. ParseModule
 * picks the reader by looking at the text, then applies the checks common to both. Both readers
 * send their rule lines through ModuleRule; an entry that cannot be used becomes a Skip record
 * with a code and a readable reason, and the rest still loads. Failures are kept for problems with
 * the module as a whole, such as too many rules or nothing usable.
 */
#include "internal/profile/module.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "internal/failure/try.h"
#include "internal/profile/rule.h"
#include "internal/profile/surge.h"
#include "internal/profile/text.h"
#include "internal/strfmt/format.h"
#include "internal/surgeconf/surgeconf.h"
#include "internal/tree/tree.h"

namespace ostrel::profile {

namespace {

using strfmt::Sprintf;

// Pairs two strings. In kSkipSections, code holds a section name and reason holds a skip code, not
// a sentence.
struct CodeReason {
  std::string_view code;
  std::string_view reason;
};
// Skip looks codes up here and fills in {key}; a code missing from the table yields an empty
// reason.
constexpr CodeReason kSkipReasons[] = {
    {"mitm", "MITM needs a trusted root certificate; Ostrel does not decrypt HTTPS"},
    {"script", "scripts are never run"},
    {"rewrite", "rewriting needs MITM, which Ostrel does not do"},
    {"panel", "panels run scripts, which are never run"},
    {"proxy", "a module does not add lines; use a subscription"},
    {"proxy_group", "a module does not add policy groups"},
    {"section", "section is not supported"},
    {"general_dns", "{key} changes every lookup; set DNS in Settings instead"},
    {"general", "{key} is not taken from modules"},
    {"needs_mitm", "needs MITM, which Ostrel does not do"},
    {"remote_list", "names a remote rule list: subscribe to it as a rule list instead"},
    {"invalid_rule", "unsupported or invalid rule"},
    {"final", "a module cannot set the final rule"},
    {"host_value", "invalid value"},
    {"host_mapping", "unsupported mapping for {key}"},
    {"dns_server", "unsupported DNS server for {key}"},
};

// Surge sections skipped whole, with their codes; others but rule, host
// and general get "section".
constexpr CodeReason kSkipSections[] = {
    {"mitm", "mitm"},           {"script", "script"},        {"url rewrite", "rewrite"},
    {"header rewrite", "rewrite"}, {"body rewrite", "rewrite"}, {"map local", "rewrite"},
    {"panel", "panel"},         {"proxy", "proxy"},          {"proxy group", "proxy_group"},
};

std::string_view SectionCode(std::string_view section) {
  for (const CodeReason& s : kSkipSections) {
    if (s.code == section) return s.reason;
  }
  return "section";
}

constexpr std::string_view kNotAModule =
    "not a Ostrel module (YAML with name, rules, hosts, dns_policy) or a Surge .sgmodule: %s";

failure::Result<ParsedModule> ParseOstrel(std::string_view source) {
  auto doc = tree::ReadYAML(source);
  if (!doc) return failure::Fail(Sprintf(kNotAModule, doc.error().message));
  if (doc->is_null()) return failure::Fail(Sprintf(kNotAModule, "the document is empty"));
  Module raw;
  // A decoding error refuses the whole module, unlike a bad rule, host or DNS entry below, which
  // is skipped alone.
  if (auto s = tree::DecodeInto(*doc, raw, tree::DecodeOptions{.strict = true}); !s) {
    return failure::Fail(Sprintf(kNotAModule, s.error().message));
  }
  ParsedModule out;
  out.module.name = std::move(raw.name);
  out.module.description = std::move(raw.description);
  for (std::size_t i = 0; i < raw.rules.size(); ++i) {
    auto r = ModuleRule(raw.rules[i]);
    if (auto* line = std::get_if<std::string>(&r)) {
      out.module.rules.push_back(std::move(*line));
    } else {
      // The number is the rule's position in the list counted from 1, not a line of the YAML text.
      out.skipped.push_back(Skip("rules", static_cast<std::int64_t>(i + 1), std::get<ModuleRuleSkip>(r).code, ""));
    }
  }
  for (auto& [name, values] : raw.hosts) {
    const std::string key = NormalizeHostName(name);
    // Each host is tried in a map of its own, so a failure belongs to that entry alone. The skip
    // shows the name as written; the module stores the normalized one, where a later duplicate
    // replaces an earlier.
    std::map<std::string, HostValue> one{{key, values}};
    if (!HostEntries(one).failures.empty()) {
      out.skipped.push_back(Skip("hosts", 0, "host_mapping", name));
      continue;
    }
    out.module.hosts[key] = std::move(values);
  }
  for (DNSPolicy& p : raw.dns_policy) {
    if (!CheckDNSServer(p.server)) {
      out.skipped.push_back(Skip("dns_policy", 0, "dns_server", p.match));
      continue;
    }
    out.module.dns_policy.push_back({NormalizeDNSMatch(p.match), std::move(p.server)});
  }
  return out;
}

failure::Result<ParsedModule> ParseSurgeModule(std::string_view source) {
  ParsedModule out;
  Module& m = out.module;
  std::size_t start = 0;
  // The bound is <= so that text after the last newline is read too; with no newline left, start
  // moves past the size and the loop ends. If #!name= appears twice, the last one counts.
  while (start <= source.size()) {
    std::size_t end = source.find('\n', start);
    if (end == std::string_view::npos) end = source.size();
    const std::string_view line = text::TrimSpace(source.substr(start, end - start));
    start = end + 1;
    // 7 is the length of the marker: "#!name= Ads" gives "Ads".
    if (line.starts_with("#!name=")) m.name = std::string(text::TrimSpace(line.substr(7)));
    if (line.starts_with("#!desc=")) m.description = std::string(text::TrimSpace(line.substr(7)));
  }
  OSTREL_TRY_ASSIGN(auto entries, surgeconf::Parse(source));
  std::map<std::string, std::int64_t> counted;
  for (const surgeconf::Entry& e : entries) {
    if (e.section == "host") {
      SurgeHost h = ReadSurgeHost(e.key, e.value);
      switch (h.kind) {
        case SurgeHost::Kind::kServer:
          m.dns_policy.push_back(std::move(h.policy));
          break;
        case SurgeHost::Kind::kMapping:
          m.hosts[h.name] = std::move(h.values);
          break;
        case SurgeHost::Kind::kBadValue:
          out.skipped.push_back(Skip("Host", e.line, "host_value", ""));
          break;
        case SurgeHost::Kind::kBadServer:
          out.skipped.push_back(Skip("Host", e.line, "dns_server", e.key));
          break;
        case SurgeHost::Kind::kBadMapping:
          out.skipped.push_back(Skip("Host", e.line, "host_mapping", e.key));
          break;
      }
    } else if (e.section == "rule") {
      auto r = ModuleRule(e.value);
      if (auto* line = std::get_if<std::string>(&r)) {
        m.rules.push_back(std::move(*line));
      } else {
        out.skipped.push_back(Skip("Rule", e.line, std::get<ModuleRuleSkip>(r).code, ""));
      }
    } else if (e.section == "general") {
      const bool dns = text::EqualFold(e.key, "dns-server") || text::EqualFold(e.key, "encrypted-dns-server");
      out.skipped.push_back(Skip("General", e.line, dns ? "general_dns" : "general", e.key));
    } else {
      // Lines of other sections are only counted, giving one record per section: three lines under
      // script become one Script skip with lines set to 3.
      ++counted[e.section];
    }
  }
  for (const auto& [section, n] : counted) {
    ModuleSkip s = Skip(SurgeSectionTitle(section), 0, SectionCode(section), "");
    s.lines = n;
    out.skipped.push_back(std::move(s));
  }
  if (m.name.empty()) return failure::Fail("the module has no #!name line");
  return out;
}

}  // namespace

ModuleSkip Skip(std::string_view section, std::int64_t line, std::string_view code, std::string_view key) {
  std::string reason;
  for (const CodeReason& c : kSkipReasons) {
    if (c.code == code) reason = std::string(c.reason);
  }
  // The search resumes behind the inserted key, so a key that itself contains {key} cannot loop
  // forever. With key ipv6, "{key} is not taken from modules" becomes "ipv6 is not taken from
  // modules".
  for (std::size_t at = reason.find("{key}"); at != std::string::npos; at = reason.find("{key}", at + key.size())) {
    reason.replace(at, 5, key);
  }
  return ModuleSkip{.section = std::string(section),
                    .line = line,
                    .code = std::string(code),
                    .key = std::string(key),
                    .reason = std::move(reason)};
}

std::string SurgeSectionTitle(std::string_view section) {
  // Plain capitalizing would give Mitm and Url Rewrite, so these two are spelled out.
  if (section == "mitm") return "MITM";
  if (section == "url rewrite") return "URL Rewrite";
  // Runs of spaces and tabs collapse to one space: "proxy  group" becomes "Proxy Group".
  std::string out;
  std::size_t start = 0;
  while (start < section.size()) {
    while (start < section.size() && (section[start] == ' ' || section[start] == '\t')) ++start;
    std::size_t end = start;
    while (end < section.size() && section[end] != ' ' && section[end] != '\t') ++end;
    if (end > start) {
      if (!out.empty()) out += ' ';
      std::string word(section.substr(start, end - start));
      if (word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
      out += word;
    }
    start = end;
  }
  return out;
}

std::variant<std::string, ModuleRuleSkip> ModuleRule(std::string_view line) {
  std::string s(text::TrimSpace(line));
  RE2::GlobalReplace(&s, RejectVariants(), ",REJECT\\2");
  // The upper-case copy serves the checks alone; s keeps its case for the parser.
  const std::string upper = text::Upper(s);
  // The specific codes are decided first, because a failed ParseRule is reported only as
  // invalid_rule.
  if (upper.starts_with("USER-AGENT,") || upper.starts_with("URL-REGEX,")) return ModuleRuleSkip{"needs_mitm"};
  // Searched anywhere in the line, so a list nested in a logical rule is caught as well. A
  // RULE-SET whose value does not start with http is not stopped by the first test.
  if (upper.find("RULE-SET,HTTP") != std::string::npos || upper.find("DOMAIN-SET,") != std::string::npos) {
    return ModuleRuleSkip{"remote_list"};
  }
  auto r = ParseRule(s);
  if (!r) return ModuleRuleSkip{"invalid_rule"};
  if (r->type == "MATCH") return ModuleRuleSkip{"final"};
  return std::move(r->line);
}

failure::Result<ParsedModule> ParseModule(std::string_view source) {
  // The byte order mark has to go first, or text starting with #! would not be recognised by that
  // test.
  if (source.starts_with("\xEF\xBB\xBF")) source.remove_prefix(3);
  const bool surge = surgeconf::LooksLike(source) || text::TrimSpace(source).starts_with("#!");
  auto parsed = surge ? ParseSurgeModule(source) : ParseOstrel(source);
  if (!parsed) return parsed;
  const Module& m = parsed->module;
  // Skipped rules do not count towards the limit.
  if (m.rules.size() > kMaxModuleRules) {
    return failure::Fail(
        Sprintf("the module has %d rules; a module may have at most %d", m.rules.size(), kMaxModuleRules));
  }
  // A module whose entries were all skipped ends here too, and the failure carries no skip
  // records.
  if (m.rules.empty() && m.hosts.empty() && m.dns_policy.empty()) {
    return failure::Fail("the module has no rules, hosts or DNS servers Ostrel can use");
  }
  return parsed;
}

}  // namespace ostrel::profile
