#ifndef OSTREL_INTERNAL_RULESET_RULESET_H_
#define OSTREL_INTERNAL_RULESET_RULESET_H_

// Downloaded rule lists turned into the proxy core's rule-set forms, and the
// IP prefixes of a per-AS list. No I/O: callers fetch the bytes and store the
// result.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/netaddr/addr.h"

namespace ostrel::ruleset {

// The proxy core's product name, as its messages name it.
inline constexpr std::string_view kCoreName = "ostrel-core";

// What Convert recognised.
inline constexpr std::string_view kKindCoreBinary = "core binary";
inline constexpr std::string_view kKindCore = "core";
inline constexpr std::string_view kKindClash = "clash";
inline constexpr std::string_view kKindSurge = "surge";
inline constexpr std::string_view kKindDomains = "domains";

// The rule-set forms.
inline constexpr std::string_view kFormatBinary = "binary";
inline constexpr std::string_view kFormatSource = "source";

// A converted rule list.
struct List {
  std::string format;  // "binary" or "source"
  std::string data;    // the rule set in that form (bytes)
  std::string kind;    // "core binary", "core", "clash", "surge" or "domains"
  std::int64_t rules = 0;  // entries; -1 for a binary input (not counted)
  std::int64_t skipped = 0;  // lines or entries not understood
};

// One rule of a converted set; each list empty when unused. The names are the
// proxy core's keys.
struct SetRule {
  std::vector<std::string> domain;
  std::vector<std::string> domain_suffix;
  std::vector<std::string> domain_keyword;
  std::vector<std::string> domain_regex;
  std::vector<std::string> ip_cidr;
  std::vector<std::string> process_name;
  std::vector<std::string> process_path;
  std::vector<std::uint16_t> port;
  std::vector<std::string> port_range;  // "a:b"

  friend bool operator==(const SetRule&, const SetRule&) = default;
};

// The rules of a set are alternatives: a destination matches the set when it
// matches any one of them.
using Set = std::vector<SetRule>;

// Hooks the in-process engine fills at start-up: the binary writer (one rule
// of the default type per SetRule) and the binary reader's check. Unset, text
// lists are written in the JSON source form and binary input is passed on
// unchecked. The writer is handed the set to keep, so that a large list is
// not held twice. Each is made on first use, so a hook set while another
// file's statics are initialised stays set whatever the link order.
using CompileBinaryFunc = std::function<failure::Result<std::string>(Set)>;
using CheckBinaryFunc = std::function<failure::Status(std::string_view)>;
CompileBinaryFunc& CompileBinary();
CheckBinaryFunc& CheckBinary();

// Recognises the list (the core's binary form, its JSON source, a Clash rule
// provider, a Surge rule list or a plain domain list) and converts it.
failure::Result<List> Convert(std::string_view data);

// The JSON source form of a set: {"rules":[...],"version":2}, compact, keys
// sorted, only non-empty fields.
std::string SourceJSON(const Set& set);

// The IP prefixes of a per-AS list in the core's JSON rule-set form
// (version 2 to 4, rules holding only "ip_cidr"), host bits cleared, in
// order, repeats kept.
failure::Result<std::vector<netaddr::Prefix>> ASNPrefixes(std::string_view data);

}  // namespace ostrel::ruleset

#endif  // OSTREL_INTERNAL_RULESET_RULESET_H_
