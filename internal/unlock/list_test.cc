/*
 * Checks Parse, Builtin and NormRegion from the outside, with small YAML documents and fixed
 * expected answers. OneService builds a valid list of one service, and the tests bend one part of
 * it, so that a refusal can be traced to that part. The refusal sentences are themselves under
 * test: rewording one in the parser breaks a case here. Several limits are tried as a pair, the
 * last value accepted and the first one refused, so changing such a constant in list.h means
 * changing its cases too.
 */
#include "internal/unlock/list.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::unlock {
namespace {

// A list of one service whose first rule is `rule` (YAML flow text), with
// `extra` lines added to the service.
std::string OneService(std::string_view rule = "{status: [200], result: available}", std::string_view extra = "",
                       std::string_view request = "url: https://www.svc.com/") {
  // The id "svc" and the name "Svc" differ in their capital so that find can tell them apart.
  // Cases replace the first hit, which is the id or the name; "svc" occurs again later, in the
  // default URL.
  std::string s = "version: 1\ntargets:\n  - id: svc\n    name: Svc\n    category: other\n    steps:\n";
  // The request is put between braces, so `request` has to be flow text with commas, such as "url:
  // ..., method: POST". The rule brings its own braces.
  s += "      - request: {" + std::string(request) + "}\n        rules:\n          - " + std::string(rule) + "\n";
  // These lines follow the rules and belong to the service only through their indent: they need
  // four leading spaces, as in "    blocked_regions: [CN]", and a closing newline.
  s += extra;
  return s;
}

// Messages about a service begin with its position ("service 1") while its id is missing or
// refused, and with the id ("service svc") once that has passed, so the expected text also shows
// how far the checks got.
TEST(ParseTest, RefusesWithTheFirstProblem) {
  struct Case {
    std::string name;
    std::string doc;
    std::string message;  // empty: accepted
  };
  // The longest id accepted. The case after it adds one more "a" and expects the refusal to quote
  // all 33 letters.
  const std::string id32(32, 'a');
  // Equal to kMaxRepeat, so it has to be accepted. In "a{3,101}" the upper bound is what goes
  // over, and the open "a{3,}" counts as 3.
  const std::string rep100 = "a{100}";
  const std::string lookups = [] {
    std::string l = "    region:\n";
    // Four entries are one more than kMaxLookups. The case with three cuts this text at its last "
    // - ", which drops the fourth entry whole and leaves valid YAML.
    for (int i = 0; i < 4; ++i) l += "      - {request: {url: https://www.svc.com/}, from: body, pattern: '(..)'}\n";
    return l;
  }();
  auto regions = [](int n) {
    std::string r = "    blocked_regions: [";
    // Counts in base 26 to get distinct codes: 0 gives "AA", 27 gives "BB" and 299 gives "LN" (299
    // / 26 = 11, 299 % 26 = 13). Codes would repeat only from 676 on. They need not be real
    // countries, since the case with 300 of them is accepted.
    for (int i = 0; i < n; ++i) r += std::string(i ? ", " : "") + char('A' + i / 26 % 26) + char('A' + i % 26);
    return r + "]\n";
  };
  // Cases about an id or a name edit the text of OneService in place. "twice" appends everything
  // from "  - id" again, which puts a second, equal entry under the same `targets` key. "complete
  // alone" fixes that `complete` does not count as a condition by itself.
  const std::vector<Case> cases = {
      {"builtin-shaped", OneService(), ""},
      {"only comments", "# nothing\n# here\n", "the list is empty"},
      {"empty", "", "the list is empty"},
      {"two documents", OneService() + "---\nversion: 1\n", "the list has more than one document"},
      {"unknown key", OneService("{status: [200], result: available}", "", "url: https://www.svc.com/, verb: GET"),
       "the list cannot be read: "},
      {"version 2", "version: 2\ntargets: []\n", "the list is version 2; this Ostrel reads version 1"},
      {"no version", "targets: []\n", "the list is version 0; this Ostrel reads version 1"},
      {"no targets", "version: 1\ntargets: []\n", "a list has 1 to 30 services"},
      {"empty entry", "version: 1\ntargets:\n  - {}\n", "service 1 is empty"},
      {"id of 32", [&] { auto d = OneService(); d.replace(d.find("svc"), 3, id32); return d; }(), ""},
      {"id of 33", [&] { auto d = OneService(); d.replace(d.find("svc"), 3, id32 + "a"); return d; }(),
       "service 1: id \"" + id32 + "a\" is not lowercase letters, digits and dashes"},
      {"id with a dash first", [] { auto d = OneService(); d.replace(d.find("svc"), 3, "-x"); return d; }(),
       "service 1: id \"-x\" is not lowercase letters, digits and dashes"},
      {"id with a capital", [] { auto d = OneService(); d.replace(d.find("svc"), 3, "Svc"); return d; }(),
       "service 1: id \"Svc\" is not lowercase letters, digits and dashes"},
      {"id of a digit", [] { auto d = OneService(); d.replace(d.find("svc"), 3, "9"); return d; }(), ""},
      {"name of 28 bytes", [] { auto d = OneService(); d.replace(d.find("Svc"), 3, std::string(14 * 2, 'x')); return d; }(),
       ""},
      {"name of 42 bytes",
       [] {
         // Twenty-one copies of a two-byte UTF-8 character: 21 characters in 42 bytes, which this
         // case expects to be refused.
         std::string n;
         for (int i = 0; i < 21; ++i) n += "\xc3\xa9";
         auto d = OneService();
         d.replace(d.find("Svc"), 3, n);
         return d;
       }(),
       "service svc: a name of 1 to 40 characters"},
      {"category", [] { auto d = OneService(); d.replace(d.find("other"), 5, "music"); return d; }(),
       "service svc: category \"music\" is not streaming, ai or other"},
      {"complete alone", OneService("{complete: true, result: available}"),
       "service svc: step 1, rule 1: no condition (status, body, header, location or final_url)"},
      {"result and next", OneService("{status: [200], result: available, next: true}"),
       "service svc: step 1, rule 1: a result or next, one of them"},
      {"status 99", OneService("{status: [99], result: available}"),
       "service svc: step 1, rule 1: status 99 is not an HTTP status"},
      {"result word", OneService("{status: [200], result: maybe}"),
       "service svc: step 1, rule 1: result \"maybe\" is not available, partial, blocked, unknown or rate_limited"},
      {"region with unknown", OneService("{status: [200], result: unknown, region: {from: body, pattern: '(..)'}}"),
       "service svc: step 1, rule 1: region goes with available, partial or blocked"},
      {"region without group",
       OneService("{status: [200], result: available, region: {from: body, pattern: '(?:..)'}}"),
       "service svc: step 1, rule 1: region: the pattern captures nothing: put the region in ( )"},
      {"region name without header",
       OneService("{status: [200], result: available, region: {from: body, name: X, pattern: '(..)'}}"),
       "service svc: step 1, rule 1: region: name goes with from: header"},
      {"header without name", OneService("{header: {pattern: x}, result: available}"),
       "service svc: step 1, rule 1: header: a name and a pattern"},
      {"repeat 100", OneService("{body: '" + rep100 + "', result: available}"), ""},
      {"repeat 101", OneService("{body: 'a{3,101}', result: available}"),
       "service svc: step 1, rule 1: body: an expression repeating at most 100 times, not 101"},
      {"open repeat counts its floor", OneService("{body: 'a{3,}', result: available}"), ""},
      {"bad expression", OneService("{body: 'a(b', result: available}"),
       "service svc: step 1, rule 1: body: invalid expression: "},
      {"long expression", OneService("{body: '" + std::string(513, 'a') + "', result: available}"),
       "service svc: step 1, rule 1: body: an expression of at most 512 bytes"},
      {"program too large", OneService("{body: '(?:[a-z][0-9]){60}', result: available}"),
       "service svc: step 1, rule 1: body: an expression too large to run ("},
      {"method", OneService("{status: [200], result: available}", "", "url: https://www.svc.com/, method: POST"),
       "service svc: step 1: method \"POST\": GET or HEAD only"},
      {"http url", OneService("{status: [200], result: available}", "", "url: http://www.svc.com/"),
       "service svc: step 1: url: https only"},
      {"max_body at the bound",
       OneService("{status: [200], result: available}", "", "url: https://www.svc.com/, max_body: 1048576"), ""},
      {"max_body over", OneService("{status: [200], result: available}", "", "url: https://www.svc.com/, max_body: 1048577"),
       "service svc: step 1: max_body: 0 to 1048576 bytes"},
      {"max_body negative", OneService("{status: [200], result: available}", "", "url: https://www.svc.com/, max_body: -1"),
       "service svc: step 1: max_body: 0 to 1048576 bytes"},
      {"cookie header",
       OneService("{status: [200], result: available}", "", "url: https://www.svc.com/, header: {Cookie: a}"),
       "service svc: step 1: header \"Cookie\" is not allowed (only User-Agent, Accept, Accept-Language, Referer)"},
      {"three lookups", [&] { std::string l = lookups; l.erase(l.rfind("      - ")); return OneService("{status: [200], result: available}", l); }(), ""},
      {"four lookups", OneService("{status: [200], result: available}", lookups), "service svc: at most 3 region lookups"},
      {"300 regions", OneService("{status: [200], result: available}", regions(300)), ""},
      {"301 regions", OneService("{status: [200], result: available}", regions(301)),
       "service svc: at most 300 regions in a list"},
      {"region code", OneService("{status: [200], result: available}", "    blocked_regions: [uk]\n"),
       "service svc: region \"uk\" is not a two-letter code in capitals"},
      {"both region lists",
       OneService("{status: [200], result: available}", "    blocked_regions: [CN]\n    supported_regions: [US]\n"),
       "service svc: supported_regions or blocked_regions, not both"},
      {"twice", [] { auto d = OneService(); return d + d.substr(d.find("  - id")); }(), "service svc appears twice"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.doc);
    if (c.message.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << (got ? "" : got.error().message);
    } else {
      // Stops the whole test rather than this case, because a result that holds a list has no
      // error for the next line to read. Later cases are then not run.
      ASSERT_FALSE(got.has_value()) << c.name;
      // Only the start is compared, since some expected texts stop where a variable detail
      // follows, as after "invalid expression: ".
      EXPECT_TRUE(got.error().message.starts_with(c.message)) << c.name << ": " << got.error().message;
    }
  }
}

TEST(ParseTest, SizeLimitAndWholeListProgram) {
  std::string doc = OneService();
  // OneService ends in a newline, so the run of "#" is a comment line of its own and adds nothing
  // to the list. One byte is held back for the newline below, which brings the document to exactly
  // 262144 bytes.
  doc += std::string(kMaxListBytes - doc.size() - 1, '#');
  doc += "\n";
  ASSERT_EQ(doc.size(), kMaxListBytes);
  EXPECT_TRUE(Parse(doc).has_value());
  // The added "#" is only another comment, so the size alone can cause this refusal.
  auto over = Parse(doc + "#");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "the list is larger than 256 KB");

  // Thirty services of sixteen rules with mid-sized bodies pass one by one
  // but not together.
  std::string big = "version: 1\ntargets:\n";
  for (int t = 0; t < 30; ++t) {
    big += "  - id: s" + std::to_string(t) + "\n    name: S\n    category: other\n    steps:\n";
    big += "      - request: {url: https://www.svc.com/}\n        rules:\n";
    // Eight rules in each of 30 services make 240 expressions. Spread over them, kMaxListProgram
    // (2000) leaves about 8 for each, while this pattern matches 11 characters in a row.
    for (int r = 0; r < 8; ++r) big += "          - {body: '(?:[a-z][0-9]){5}x', result: available}\n";
  }
  auto whole = Parse(big);
  ASSERT_FALSE(whole);
  // One oversized expression is refused with a message that starts with its service, so this
  // prefix shows that the total was the reason.
  EXPECT_TRUE(whole.error().message.starts_with("the list's expressions are too large to run (")) << whole.error().message;
}

TEST(ParseTest, FillsRequestsAndCompiles) {
  auto list = Parse(OneService("{body: 'ok', result: available}", "",
                               "url: https://www.svc.com/, header: {user-agent: me, accept: x}"));
  ASSERT_TRUE(list) << list.error().message;
  const Step& s = (*list)->targets[0].steps[0];
  EXPECT_EQ(s.request.method, "GET");
  // Keys written in lower case come back in their allowed spelling. The map holds just the two
  // given headers, so Parse does not merge DefaultHeaders into a request.
  EXPECT_EQ(s.request.header, (std::map<std::string, std::string>{{"Accept", "x"}, {"User-Agent", "me"}}));
  EXPECT_FALSE(s.rules[0].body.Empty());
  // The rule has no location text, so nothing is compiled for it and the pattern stays empty.
  EXPECT_TRUE(s.rules[0].location.Empty());
  EXPECT_NE((*list)->Target("svc"), nullptr);
  EXPECT_EQ((*list)->Target("SVC"), nullptr);
}

TEST(BuiltinTest, SixServicesThatParse) {
  auto list = Builtin();
  ASSERT_TRUE(list) << list.error().message;
  std::vector<std::string> ids;
  int ai = 0;
  for (const auto& t : (*list)->Info()) {
    ids.push_back(t.id);
    ai += t.category == "ai";
  }
  // The order is compared too, because Info keeps list order. Adding a service to the built-in
  // list means extending this line, and the count below if its category is "ai".
  EXPECT_EQ(ids, (std::vector<std::string>{"netflix", "disney-plus", "youtube-premium", "chatgpt", "claude", "gemini"}));
  EXPECT_EQ(ai, 3);
  // Compares addresses, not contents: a second call has to hand out the same shared list.
  EXPECT_EQ(Builtin()->get(), list->get()) << "parsed once";
}

TEST(NormRegionTest, Codes) {
  // The empty answers have different causes: "ZZZ" has the right shape but no row in the table,
  // "a1" holds a digit, and "", "j" and "JPNX" have the wrong length.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" uk ", "GB"}, {"usa", "US"}, {"XKX", "XK"}, {"jp", "JP"}, {"deu", "DE"},
      {"ZZZ", ""},    {"a1", ""},    {"", ""},      {"JPNX", ""}, {"j", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormRegion(in), want) << in;
}

}  // namespace
}  // namespace ostrel::unlock
