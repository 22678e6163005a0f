#ifndef OSTREL_INTERNAL_PROXYCORE_RULESET_BINARY_H_
#define OSTREL_INTERNAL_PROXYCORE_RULESET_BINARY_H_

// The binary form of a rule set (the form of the published geosite and
// geoip files): "SRS", a version byte, then a zlib stream whose content
// (the payload) is the rule count and the rules. The payload written here
// is byte for byte what the reference writer makes for the same source;
// the compressed bytes are zlib's at its best compression.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/ruleset/rule.h"

namespace ostrel::proxycore::ruleset {

using Bytes = std::vector<std::uint8_t>;

// The payload of `set` written as `version` (1 to kMaxVersion; 1 keeps the
// legacy suffix encoding). Fails when a rule holds an item the version
// cannot carry ("rules[0]: network_type needs rule-set version 3").
failure::Result<Bytes> EncodePayload(const RuleSet& set, int version);
// Reads a payload; `version` becomes the result's version.
failure::Result<RuleSet> DecodePayload(std::span<const std::uint8_t> payload, int version);

// The whole file, and its reader (versions 0 to kMaxVersion).
failure::Result<Bytes> WriteBinary(const RuleSet& set, int version);
failure::Result<RuleSet> ReadBinary(std::span<const std::uint8_t> data);

// The version a compile writes: the source's version, with 3 stepped down
// to 2 when no rule uses a version-3 item.
int CompileVersion(const RuleSet& set);

// The engine adapter's hooks: a JSON source document to binary bytes, and
// whether bytes read as a binary rule set.
failure::Result<Bytes> CompileBinary(std::string_view source_json);
failure::Status CheckBinary(std::span<const std::uint8_t> data);

}  // namespace ostrel::proxycore::ruleset

#endif  // OSTREL_INTERNAL_PROXYCORE_RULESET_BINARY_H_
