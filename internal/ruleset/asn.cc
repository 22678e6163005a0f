/*
 * Reads a JSON rule set that holds IP ranges and nothing else, and turns it into a list of
 * prefixes. ASNPrefixes cuts off the leading JSON value, has tree::ReadJSON parse that part alone,
 * and walks the result by hand so that a value of the wrong kind is reported with its place. Text
 * after the value, the version and the prefixes are judged after the walk, in that order, which
 * settles the failure reported when several apply.
 */
#include <string>
#include <string_view>
#include <vector>

#include "internal/netaddr/addr.h"
#include "internal/ruleset/ruleset.h"
#include "internal/strfmt/format.h"
#include "internal/tree/tree.h"

namespace ostrel::ruleset {
namespace {

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the first JSON value of `s` (after leading white space): up
// to the bracket that closes the first one, or to the end of a scalar. Only
// finds the end; the reader judges whether the value is well formed.
std::size_t FirstValueEnd(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsJSONSpace(s[i])) ++i;
  if (i >= s.size()) return s.size();
  if (s[i] != '{' && s[i] != '[') {
    if (s[i] == '"') {
      for (++i; i < s.size(); ++i) {
        // The character after a backslash is passed over, so an escaped quote does not end the
        // string.
        if (s[i] == '\\') {
          ++i;
        } else if (s[i] == '"') {
          return i + 1;
        }
      }
      return s.size();
    }
    while (i < s.size() && !IsJSONSpace(s[i]) && s[i] != '{' && s[i] != '[' && s[i] != '"') ++i;
    return i;
  }
  // Both bracket kinds share one count, and brackets inside strings are ignored: in {"a":"}"} x
  // the inner } is text, so the answer is 9, just past the last }.
  int depth = 0;
  bool in_string = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  // Still open at the end: the whole text goes to the reader, which reports the cut.
  return s.size();
}

failure::Error Reader(std::string message) {
  return failure::Error{{}, "ASN rule set: json: " + message, {}};
}

}  // namespace

failure::Result<std::vector<netaddr::Prefix>> ASNPrefixes(std::string_view data) {
  const std::size_t end = FirstValueEnd(data);
  auto doc = tree::ReadJSON(data.substr(0, end));
  if (!doc) return failure::Fail(strfmt::Errorf("ASN rule set: %w", doc.error()));
  if (!doc->is_object()) {
    return failure::Fail(Reader(strfmt::Sprintf("cannot read %s as a rule-set object", tree::KindName(*doc))));
  }
  // Stays 0 when the key is absent or null, which the range check below refuses.
  std::int64_t version = 0;
  // Kept as text until the version is accepted, so an unsupported version is reported before a bad
  // prefix.
  std::vector<std::string> entries;
  for (const auto& [key, value] : doc->items()) {
    if (key == "version") {
      if (value.is_null()) continue;
      if (!value.is_number_integer()) {
        return failure::Fail(Reader(strfmt::Sprintf("version: cannot read %s as an integer", tree::KindName(value))));
      }
      version = value.get<std::int64_t>();
    } else if (key == "rules") {
      if (value.is_null()) continue;
      if (!value.is_array()) {
        return failure::Fail(Reader(strfmt::Sprintf("rules: cannot read %s as a list", tree::KindName(value))));
      }
      for (std::size_t i = 0; i < value.size(); ++i) {
        const tree::Tree& rule = value[i];
        if (rule.is_null()) continue;
        if (!rule.is_object()) {
          return failure::Fail(
              Reader(strfmt::Sprintf("rules[%d]: cannot read %s as a rule", i, tree::KindName(rule))));
        }
        for (const auto& [rkey, cidrs] : rule.items()) {
          // An unknown key fails instead of being ignored: a rule with a further condition, such
          // as domain, is not described by its addresses alone.
          if (rkey != "ip_cidr") return failure::Fail(Reader(strfmt::Sprintf("unknown field %q", rkey)));
          if (cidrs.is_null()) continue;
          if (!cidrs.is_array()) {
            return failure::Fail(Reader(
                strfmt::Sprintf("rules[%d].ip_cidr: cannot read %s as a list", i, tree::KindName(cidrs))));
          }
          for (std::size_t j = 0; j < cidrs.size(); ++j) {
            if (!cidrs[j].is_string()) {
              return failure::Fail(Reader(strfmt::Sprintf("rules[%d].ip_cidr[%d]: cannot read %s as a string", i,
                                                          j, tree::KindName(cidrs[j]))));
            }
            entries.push_back(cidrs[j].get<std::string>());
          }
        }
      }
    } else {
      return failure::Fail(Reader(strfmt::Sprintf("unknown field %q", key)));
    }
  }
  // The parser saw only the first value. White space may follow it; a second object may not.
  for (std::size_t i = end; i < data.size(); ++i) {
    if (!IsJSONSpace(data[i])) return failure::Fail("ASN rule set has trailing or invalid JSON");
  }
  if (version < 2 || version > 4) {
    return failure::Fail(strfmt::Sprintf("unsupported ASN rule-set version %d", version));
  }
  std::vector<netaddr::Prefix> out;
  out.reserve(entries.size());
  for (const std::string& e : entries) {
    auto p = netaddr::Prefix::Parse(e);
    if (!p || !p->IsValid()) return failure::Fail(strfmt::Sprintf("ASN rule set: invalid prefix %q", e));
    out.push_back(p->Masked());
  }
  // A caller that gets a list can count on at least one prefix in it.
  if (out.empty()) return failure::Fail("ASN rule set has no IP ranges");
  return out;
}

}  // namespace ostrel::ruleset
