/*
 * Holds the binary rule-set writer and reader to worked byte examples, then checks round trips,
 * matching and the wording of errors. Most tests turn JSON into a RuleSet with Source, write it
 * with EncodePayload or WriteBinary, and read it back with DecodePayload or ReadBinary. The
 * matching test compiles one rule list twice, from the JSON and from the written bytes, and puts
 * the same queries to both. The last test covers the JSON parser alone. Error tests compare whole
 * messages, so a reworded error must be changed here too.
 */
#include "internal/proxycore/ruleset/binary.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/proxycore/ruleset/matcher.h"
#include "internal/proxycore/ruleset/source.h"

namespace ostrel::proxycore::ruleset {
namespace {

// Drops everything but hex digits, so the spaces that group the dumps have no effect, then reads
// the digits in pairs: "01 B5" becomes the bytes 0x01 and 0xB5. An odd digit at the end is left
// out by the i + 1 bound.
Bytes Hex(std::string_view hex) {
  Bytes out;
  std::string digits;
  for (char c : hex) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so fit only void functions.
// After a parse failure the test is marked as failed and goes on with an empty set.
RuleSet Source(std::string_view json) {
  auto set = ParseSourceText(json);
  EXPECT_TRUE(set.has_value()) << (set ? "" : set.error().message);
  return set ? std::move(*set) : RuleSet{};
}

// The worked examples of the format description.
constexpr std::string_view kExampleA = R"({"version": 2, "rules": [{"domain": ["a.com"], "domain_suffix": ["cn"]}]})";
constexpr std::string_view kPayloadA =
    "01 00 02 00 01 00 00 00 00 00 00 01 40 01 00 00 00 00 00 01 B5 54 08 6D 6E 6F 63 63 0A 2E 61 FF 00";
// Only the compressed stream; the test puts the letters SRS and the version byte in front of it.
constexpr std::string_view kZlibA =
    "78 DA 63 64 60 62 60 64 00 03 46 07 08 83 71 6b 08 47 6e 5e 7e 72 32 97 5e e2 7f 06 00 28 38 05 01";

constexpr std::string_view kExampleB = R"({"version": 2, "rules": [
  {"ip_cidr": ["10.0.0.0/8", "192.168.1.1"], "port": [443], "invert": true},
  {"type": "logical", "mode": "or", "rules": [{"port": [53]}, {"network": ["udp"]}]}
]})";
constexpr std::string_view kPayloadB =
    "02"
    "00 06 01 00 00 00 00 00 00 00 02 04 0A 00 00 00 04 0A FF FF FF 04 C0 A8 01 01 04 C0 A8 01 01"
    "   09 01 01 BB FF 01"
    "01 01 02  00 09 01 00 35 FF 00  00 01 01 03 75 64 70 FF 00  00";

TEST(BinaryTest, ExamplesEncodeToTheDocumentedPayload) {
  for (auto [json, hex] : {std::pair{kExampleA, kPayloadA}, std::pair{kExampleB, kPayloadB}}) {
    auto payload = EncodePayload(Source(json), 2);
    ASSERT_TRUE(payload.has_value()) << payload.error().message;
    EXPECT_EQ(*payload, Hex(hex)) << json;
  }
  // The whole file also depends on the compressor, so it is compared for the first example only. A
  // zlib that packs the same payload differently would fail here while the payload checks above
  // still pass.
  auto file = WriteBinary(Source(kExampleA), 2);
  ASSERT_TRUE(file.has_value());
  Bytes want = {'S', 'R', 'S', 2};
  Bytes z = Hex(kZlibA);
  want.insert(want.end(), z.begin(), z.end());
  EXPECT_EQ(*file, want);
}

TEST(BinaryTest, DocumentedPayloadsReadBackAndRewriteIdentically) {
  auto a = DecodePayload(Hex(kPayloadA), 2);
  ASSERT_TRUE(a.has_value()) << a.error().message;
  EXPECT_EQ(tree::WriteJSON(ToSource(*a)),
            R"({"version":2,"rules":[{"domain":["a.com"],"domain_suffix":["cn"]}]})");

  auto b = DecodePayload(Hex(kPayloadB), 2);
  ASSERT_TRUE(b.has_value()) << b.error().message;
  EXPECT_EQ(tree::WriteJSON(ToSource(*b)),
            R"({"version":2,"rules":[{"ip_cidr":["10.0.0.0/8","192.168.1.1/32"],"port":[443],"invert":true},)"
            R"({"type":"logical","mode":"or","rules":[{"port":[53]},{"network":["udp"]}]}]})");

  for (auto hex : {kPayloadA, kPayloadB}) {
    auto set = DecodePayload(Hex(hex), 2);
    ASSERT_TRUE(set.has_value());
    auto again = EncodePayload(*set, 2);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, Hex(hex));
  }
}

TEST(BinaryTest, FileReadsBackWithVersionAndRules) {
  auto file = WriteBinary(Source(kExampleB), 2);
  ASSERT_TRUE(file.has_value());
  auto set = ReadBinary(*file);
  ASSERT_TRUE(set.has_value()) << set.error().message;
  EXPECT_EQ(set->version, 2);
  ASSERT_EQ(set->rules.size(), 2u);
  EXPECT_TRUE(set->rules[0].AsDefault()->invert);
  EXPECT_FALSE(set->rules[1].AsLogical()->mode_and);
}

TEST(BinaryTest, VersionOneKeepsTheLegacySuffixPairAndReadsAsOneSuffix) {
  RuleSet set = Source(R"({"version": 1, "rules": [{"domain_suffix": ["cn", ".org"], "domain": ["cn", "x.io"]}]})");
  auto file = WriteBinary(set, 1);
  ASSERT_TRUE(file.has_value());
  auto back = ReadBinary(*file);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  const DefaultRule& r = *back->rules[0].AsDefault();
  // The name cn was given both as an exact name and as a suffix. The suffix already covers the
  // name itself, so it comes back as a suffix alone, while .org keeps its dot.
  EXPECT_EQ(r.domain, std::vector<std::string>{"x.io"});
  EXPECT_EQ(r.domain_suffix, (std::vector<std::string>{".org", "cn"}));
  // The legacy pair is an exact key plus a dotted one.
  auto v1 = EncodePayload(set, 1);
  auto v2 = EncodePayload(set, 2);
  ASSERT_TRUE(v1 && v2);
  EXPECT_NE(*v1, *v2);
}

// Names whose reversed keys differ only past the sorter's 8- and 16-byte
// words, at the last byte, by length alone, or not at all.
TEST(BinaryTest, DomainsSharingLongHeadsReadBackOnceEachInAnyInputOrder) {
  // a.example.com and x appear twice, so the size check further down can tell whether a repeat was
  // written once.
  std::vector<std::string> domains = {"a.example.com",        "b.example.com",       "aaaaaaaa.example.com",
                                      "baaaaaaa.example.com", "x.aaaaaaaaaaaaaaaa", "y.aaaaaaaaaaaaaaaa",
                                      "aaaaaaaaaaaaaaaa",     "aaaaaaaaaaaaaaaaa",  "x",
                                      "xy",                   "a.example.com",      "x"};
  // 3001 is prime and does not divide 7919, so the 3000 values of i give 3000 different host
  // numbers in scattered order: 0, 1917, 833 and so on.
  for (int i = 0; i < 3000; ++i) domains.push_back("host" + std::to_string(i * 7919 % 3001) + ".cdn.example.com");
  // example.com and .example.com must stay two entries, since the dotted one leaves out the name
  // itself. The pair .m and m tests the same at a length of one letter.
  std::vector<std::string> suffixes = {"example.com", ".example.com", "com", "example.com", ".m", "m"};
  auto write = [](const std::vector<std::string>& d, const std::vector<std::string>& s) {
    DefaultRule r;
    r.domain = d;
    r.domain_suffix = s;
    RuleSet set{.version = 2};
    set.rules.emplace_back(std::move(r));
    auto bytes = WriteBinary(set, 2);
    EXPECT_TRUE(bytes.has_value()) << bytes.error().message;
    return bytes ? *bytes : Bytes{};
  };
  // std::unique drops only neighbouring repeats, so the list is sorted first. Comparing through
  // this ignores order and repeats.
  auto distinct = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  };
  const Bytes bytes = write(domains, suffixes);
  auto back = ReadBinary(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  ASSERT_EQ(back->rules.size(), 1u);
  const DefaultRule& r = *back->rules[0].AsDefault();
  EXPECT_EQ(distinct(r.domain), distinct(domains));
  EXPECT_EQ(distinct(r.domain_suffix), distinct(suffixes));
  // Compared by size because distinct, used on both sides above, would hide a name written twice.
  EXPECT_EQ(r.domain.size(), distinct(domains).size()) << "a repeat was written twice";

  // The same names must give the same bytes, whether they come in reverse order or as the reader
  // returned them.
  std::vector<std::string> reversed(domains.rbegin(), domains.rend());
  std::vector<std::string> suffixes_reversed(suffixes.rbegin(), suffixes.rend());
  EXPECT_EQ(write(reversed, suffixes_reversed), bytes) << "the output depends on the input's order";
  EXPECT_EQ(write(r.domain, r.domain_suffix), bytes) << "what was read back writes differently";
}

// One query and the answer expected of both compiled sets. The rows below are positional, so a
// field added in the middle shifts their values. An empty ip leaves the destination unset, and an
// absent qtype stands for a query that carries no record type.
struct MatchCase {
  const char* name;
  std::string host;
  std::string ip;
  std::uint16_t port = 0;
  adapter::Network network = adapter::Network::kTCP;
  std::optional<std::uint16_t> qtype;
  bool want;
};

TEST(BinaryTest, WrittenSetMatchesLikeItsSource) {
  // One matching rule is enough for the set, so the rules use separate names. The inverted rule
  // sits inside a logical "and" because alone it would match nearly every query. The rule with
  // package_name also names never.test, to show that the name does not match by itself.
  constexpr std::string_view kJSON = R"({"version": 3, "rules": [
    {"domain": ["exact.test"], "domain_suffix": ["cn", ".below.test"], "domain_keyword": "tracker",
     "domain_regex": "^ad[0-9]+\\."},
    {"ip_cidr": ["10.0.0.0/8", "2001:db8::/32"]},
    {"port_range": "8000:8100", "network": "udp"},
    {"query_type": ["HTTPS", 65535], "domain": "q.test"},
    {"type": "logical", "mode": "and",
     "rules": [{"domain_suffix": "zone.test"}, {"domain_suffix": "skip.zone.test", "invert": true}]},
    {"type": "logical", "mode": "and", "rules": [{"domain_suffix": "both.test"}, {"port": 443}]},
    {"package_name": "com.example", "domain": "never.test"},
    {"domain_suffix": "moved.test"},
    {"domain_suffix": ["second.test"], "domain": "plain.test"}
  ]})";
  const std::vector<MatchCase> cases = {
      {"exact", "exact.test", "", 0, adapter::Network::kTCP, std::nullopt, true},
      {"exact is not a suffix", "a.exact.test", "", 0, adapter::Network::kTCP, std::nullopt, false},
      {"suffix itself", "cn", "", 0, adapter::Network::kTCP, std::nullopt, true},
      {"below suffix", "www.cn", "", 0, adapter::Network::kTCP, std::nullopt, true},
      {"suffix is a name boundary", "xcn", "", 0, adapter::Network::kTCP, std::nullopt, false},
      {"upper case query", "WWW.CN.", "", 0, adapter::Network::kTCP, std::nullopt, true},
      {"dotted suffix is strict", "below.test", "", 0, adapter::Network::kTCP, std::nullopt, false},
      {"dotted suffix child", "a.below.test", "", 0, adapter::Network::kTCP, std::nullopt, true},
      {"keyword", "my-tracker.example", "", 0, adapter::Network::kTCP, std::nullopt, true},
      {"regex", "ad12.example", "", 0, adapter::Network::kTCP, std::nullopt, true},
      {"regex miss", "bad12.example", "", 0, adapter::Network::kTCP, std::nullopt, false},
      {"ipv4 range", "", "10.20.30.40", 0, adapter::Network::kTCP, std::nullopt, true},
      {"ipv6 range", "", "2001:db8::5", 0, adapter::Network::kTCP, std::nullopt, true},
      {"address outside", "", "11.0.0.1", 0, adapter::Network::kTCP, std::nullopt, false},
      {"port range and network", "", "", 8050, adapter::Network::kUDP, std::nullopt, true},
      {"port range wrong network", "", "", 8050, adapter::Network::kTCP, std::nullopt, false},
      {"query type", "q.test", "", 0, adapter::Network::kUDP, 65, true},
      {"query type by number", "q.test", "", 0, adapter::Network::kUDP, 65535, true},
      {"query type other", "q.test", "", 0, adapter::Network::kUDP, 1, false},
      {"query type on a connection", "q.test", "", 0, adapter::Network::kTCP, std::nullopt, false},
      {"inverted rule takes others", "a.zone.test", "", 0, adapter::Network::kTCP, std::nullopt, true},
      {"inverted rule leaves its own", "x.skip.zone.test", "", 0, adapter::Network::kTCP, std::nullopt, false},
      {"logical and", "x.both.test", "", 443, adapter::Network::kTCP, std::nullopt, true},
      {"logical and half", "x.both.test", "", 80, adapter::Network::kTCP, std::nullopt, false},
      {"unknown condition never holds", "never.test", "", 0, adapter::Network::kTCP, std::nullopt, false},
      {"merged name rules: first", "a.moved.test", "", 0, adapter::Network::kTCP, std::nullopt, true},
      {"merged name rules: second", "x.second.test", "", 0, adapter::Network::kTCP, std::nullopt, true},
      {"merged name rules: exact", "plain.test", "", 0, adapter::Network::kTCP, std::nullopt, true},
      {"merged name rules: exact only", "a.plain.test", "", 0, adapter::Network::kTCP, std::nullopt, false},
  };
  RuleSet source = Source(kJSON);
  auto from_source = CompiledSet::Compile(source);
  ASSERT_TRUE(from_source.has_value()) << from_source.error().message;
  // The source declares version 3 but holds no item that needs it, so 2 is expected here and in
  // the file, where byte 3 comes right after the letters SRS.
  EXPECT_EQ(CompileVersion(source), 2);
  auto bytes = CompileBinary(kJSON);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
  EXPECT_EQ((*bytes)[3], 2);  // no version-3 item: stepped down
  auto read = ReadBinary(*bytes);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // Taken apart as the engine's loader does it.
  auto from_binary = CompiledSet::Compile(std::move(*read));
  ASSERT_TRUE(from_binary.has_value());
  for (const auto& c : cases) {
    adapter::Metadata md;
    md.domain = c.host;
    if (!c.ip.empty()) md.destination = *netaddr::Addr::Parse(c.ip);
    md.port = c.port;
    md.network = c.network;
    EXPECT_EQ((*from_source)->Match(md, c.qtype), c.want) << c.name;
    EXPECT_EQ((*from_binary)->Match(md, c.qtype), c.want) << c.name << " (binary)";
  }
}

TEST(BinaryTest, PlainTextSuffixesOfEarlyWritersMatchAsText) {
  // DecodeKey has no key that sets domain_suffix_text, so the rule is filled in by hand.
  DefaultRule r;
  r.domain_suffix_text = {"cn"};
  RuleSet set;
  set.version = 2;
  set.rules.emplace_back(r);
  auto bytes = WriteBinary(set, 2);
  ASSERT_TRUE(bytes.has_value());
  auto back = ReadBinary(*bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->rules[0].AsDefault()->domain_suffix_text, std::vector<std::string>{"cn"});
  auto m = CompiledSet::Compile(*back);
  ASSERT_TRUE(m.has_value());
  adapter::Metadata md;
  // An ordinary suffix cn does not match xcn, as the test above shows. This list compares plain
  // text and needs no dot before the match.
  md.domain = "xcn";
  EXPECT_TRUE((*m)->Match(md, std::nullopt));
}

TEST(BinaryTest, VersionThreeItemsNeedVersionThree) {
  RuleSet set = Source(R"({"version": 3, "rules": [{"network_type": ["wifi"], "network_is_expensive": true}]})");
  EXPECT_EQ(CompileVersion(set), 3);
  auto three = WriteBinary(set, 3);
  ASSERT_TRUE(three.has_value());
  auto back = ReadBinary(*three);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->rules[0].AsDefault()->network_type, std::vector<std::uint8_t>{0});
  // The write must fail rather than leave the condition out, which would change what the rule
  // matches.
  auto two = WriteBinary(set, 2);
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message, "rules[0]: network_type and network_is_* need rule-set version 3");
}

TEST(BinaryTest, LeadingMarkOrLineBreakDoesNotHideTheHeader) {
  auto file = WriteBinary(Source(kExampleA), 2);
  ASSERT_TRUE(file.has_value());
  for (Bytes prefix : {Bytes{'\n'}, Bytes{0xEF, 0xBB, 0xBF}, Bytes{' ', '\r', '\n'}}) {
    Bytes data = prefix;
    data.insert(data.end(), file->begin(), file->end());
    EXPECT_TRUE(CheckBinary(data).has_value());
  }
}

TEST(BinaryTest, EmptyRuleSetIsValid) {
  auto bytes = CompileBinary(R"({"version": 2, "rules": []})");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(CheckBinary(*bytes).has_value());
}

TEST(BinaryTest, BrokenInputIsRefused) {
  auto good = CompileBinary(kExampleA);
  ASSERT_TRUE(good.has_value());
  // A zlib stream ends in a four-byte checksum, so cutting six bytes removes that and the end of
  // the compressed data as well.
  Bytes truncated(good->begin(), good->end() - 6);
  Bytes future = *good;
  future[3] = 9;
  // The header is correct here, so the reader gets as far as zlib, which refuses the bytes 1 and 2
  // as the start of a stream.
  Bytes garbage = {'S', 'R', 'S', 2, 1, 2, 3, 4};
  std::string json(kExampleA);
  Bytes json_bytes(json.begin(), json.end());
  struct Case {
    const char* name;
    Bytes data;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"json text", json_bytes, "rule set: not a binary rule set (no SRS header)"},
      {"cut short", truncated, "rule set: zlib: unexpected end of data"},
      {"newer version", future, "rule set: unsupported version 9"},
      {"not zlib", garbage, "rule set: zlib: incorrect header check"},
  };
  for (const auto& c : cases) {
    auto s = CheckBinary(c.data);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().message, c.want) << c.name;
  }
  // A payload that ends inside a rule.
  Bytes payload = Hex(kPayloadB);
  payload.resize(payload.size() - 3);
  // Calling DecodePayload directly leaves zlib out, so the error comes from the rule reader
  // running out of bytes.
  auto cut = DecodePayload(payload, 2);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message, "rule set: unexpected end of data");
}

// An error inside a rule starts with the path of its key, with an index for list elements: 70000
// in a list is reported at rules[0].port[0], while a bare port_range value has no index of its
// own.
TEST(SourceTest, BadDocumentsNameTheKey) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"rules": []})", "missing rule-set version"},
      {R"({"version": 0, "rules": []})", "missing rule-set version"},
      {R"({"version": 7, "rules": []})", "unknown rule-set version 7"},
      {R"({"version": 2})", "rules: missing"},
      {R"({"version": 2, "rules": [], "extra": 1})", "extra: unknown field"},
      {R"({"version": 2, "rules": [{"domian": ["x"]}]})", "rules[0].domian: unknown field"},
      {R"({"version": 2, "rules": [{"ip_cidr": ["10.0.0.0/33"]}]})",
       "rules[0].ip_cidr[0]: bad address or prefix \"10.0.0.0/33\""},
      {R"({"version": 2, "rules": [{"port": [70000]}]})", "rules[0].port[0]: 70000 is out of range 0..65535"},
      {R"({"version": 2, "rules": [{"port_range": "9"}]})",
       "rules[0].port_range: bad port range \"9\": want start:end"},
      {R"({"version": 2, "rules": [{"query_type": "NOPE"}]})", "rules[0].query_type: unknown query type \"NOPE\""},
      {R"({"version": 2, "rules": [{"type": "logical", "rules": [{}]}]})",
       "rules[0].mode: missing (want \"and\" or \"or\")"},
      {R"({"version": 2, "rules": [{"domain_regex": "("}]})",
       "rules[0].domain_regex: bad regex \"(\": missing ): ("},
  };
  for (const auto& [json, want] : cases) {
    auto set = ParseSourceText(json);
    ASSERT_FALSE(set.has_value()) << json;
    EXPECT_EQ(set.error().message, want) << json;
  }
}

}  // namespace
}  // namespace ostrel::proxycore::ruleset
