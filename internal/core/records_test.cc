/*
 * Checks the exact JSON text of the records, the way back through strict decoding, the parsing and
 * writing of instants, and the shared level and failure tables. JSON and RoundTrip carry values
 * through the tree codecs, and At builds the instants that the tables of cases use. The tests
 * share no state, so they can run in any order.
 */
#include "internal/core/records.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::core {
namespace {

using namespace std::chrono;

// Encodes the value into a tree and then writes that as text. Expected strings are compared whole,
// so reordering a record's kFields breaks them even when the data is the same.
template <class T>
std::string JSON(const T& v) {
  return tree::WriteJSON(tree::Encode(v, tree::Form::kJSON));
}

// Sends a value through its JSON text and back. Strict decoding is used so that a key the encoder
// writes but the decoder doesn't know is reported.
template <class T>
T RoundTrip(const T& v) {
  auto t = tree::ReadJSON(JSON(v));
  EXPECT_TRUE(t);
  auto back = tree::Decode<T>(*t, {.strict = true});
  EXPECT_TRUE(back) << (back ? "" : back.error().message);
  // A failed decode is reported above and a default T is returned, because gtest's ASSERT macros
  // can't be used in a function that returns a value.
  return back ? *back : T{};
}

// Builds a UTC instant from calendar parts. The last argument counts nanoseconds, so half a second
// is 500000000. The date isn't validated here.
Instant At(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  Instant t;
  t.at = sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns);
  return t;
}

TEST(RecordsTest, JSONForms) {
  Connection live{.id = "6f1c",
                  .network = "tcp",
                  .dest_ip = "1.2.3.4",
                  .dest_port = "443",
                  .rule = "final",
                  .chain = {"proxy", "a"},
                  .upload = 5,
                  .start = At(2026, 1, 2, 3, 4, 5, 500000000)};
  // The copy differs only in its end and error keys, so both expected texts agree up to "start".
  Connection closed = live;
  closed.end = At(2026, 1, 2, 3, 4, 6);
  closed.error = "a: connection refused";
  closed.error_code = "conn.refused";

  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // Omitempty keys vanish at zero, while Always keys stay: an empty host is "", an empty chain is
  // null and a zero start is the 1970 epoch. Map keys come out sorted, so header B, A is written
  // A, B. The body bytes 68 69 ff give "aGn/", which pins the standard base64 alphabet. A fraction
  // of 120 ns is written .00000012, without its last zero.
  const std::vector<Case> cases = {
      {"delay ok has no error", JSON(Delay{.name = "a", .ms = 12}), R"({"name":"a","ms":12})"},
      {"delay failed has no ms", JSON(Delay{.name = "b", .error = "not found"}), R"({"name":"b","error":"not found"})"},
      {"live connection has no end", JSON(live),
       R"({"id":"6f1c","network":"tcp","host":"","dest_ip":"1.2.3.4","dest_port":"443","rule":"final",)"
       R"("chain":["proxy","a"],"upload":5,"download":0,"start":"2026-01-02T03:04:05.5Z"})"},
      {"closed connection", JSON(closed),
       R"({"id":"6f1c","network":"tcp","host":"","dest_ip":"1.2.3.4","dest_port":"443","rule":"final",)"
       R"("chain":["proxy","a"],"upload":5,"download":0,"start":"2026-01-02T03:04:05.5Z",)"
       R"("end":"2026-01-02T03:04:06Z","error":"a: connection refused","error_code":"conn.refused"})"},
      {"empty chain is null", JSON(Connection{.id = "x"}),
       R"({"id":"x","network":"","host":"","rule":"","chain":null,"upload":0,"download":0,)"
       R"("start":"1970-01-01T00:00:00Z"})"},
      {"numbered line is flat", JSON(NumberedLine(7, {At(2026, 5, 6, 7, 8, 9, 120), "info", "hi", true})),
       R"({"id":7,"time":"2026-05-06T07:08:09.00000012Z","level":"info","text":"hi","cut":true})"},
      {"group state, brief", JSON(GroupState{.name = "g", .type = "select", .selected = "a"}),
       R"({"name":"g","type":"select","members":null,"selected":"a"})"},
      {"group state, smart",
       JSON(GroupState{
           .name = "s",
           .type = "smart",
           .members = {"a", "b"},
           .selected = "b",
           .now = "b",
           .scores = {{"b", MemberScore{.score = 80, .success_rate = 0.5, .samples = 3, .few = true}}},
           .last_switch = GroupSwitch{.from = "a", .to = "b", .reason = "faster", .at = At(2026, 1, 1, 0, 0, 0)},
           .site_moves = 2}),
       R"({"name":"s","type":"smart","members":["a","b"],"selected":"b","now":"b",)"
       R"("scores":{"b":{"score":80,"success_rate":0.5,"samples":3,"few":true}},)"
       R"("last_switch":{"from":"a","to":"b","reason":"faster","at":"2026-01-01T00:00:00Z"},"site_moves":2})"},
      {"probe response body is base64",
       JSON(
           ProbeResponse{
               .status = 200, .header = {{"B", "2"}, {"A", "1"}}, .final_url = "https://x.com/", .body = {"hi\xff"}}),
       R"({"status":200,"header":{"A":"1","B":"2"},"final_url":"https://x.com/","body":"aGn/"})"},
      {"probe request", JSON(ProbeRequest{.method = "GET", .url = "https://x.com/"}),
       R"({"method":"GET","url":"https://x.com/"})"},
      {"dns", JSON(DNSResponse{.rcode = "NOERROR", .answers = {{"a.com", "A", 60, "1.2.3.4"}}}),
       R"({"rcode":"NOERROR","answers":[{"name":"a.com","type":"A","ttl":60,"data":"1.2.3.4"}]})"},
      {"group probe",
       JSON(GroupProbe{.group = "s",
                       .dest = "a.com:443",
                       .key = "a.com",
                       .kind = "tls",
                       .members = {{.member = "m", .ms = 3, .score = 1}}}),
       R"({"group":"s","dest":"a.com:443","key":"a.com","kind":"tls","members":[{"member":"m","ms":3,"score":1}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Fields left at their defaults are mostly absent from the text, so equality also proves that a
// missing key decodes to the default, including an empty map and an absent last_switch.
TEST(RecordsTest, RoundTrips) {
  Connection c{.source_ip = "10.0.0.2",
               .id = "i",
               .network = "udp",
               .host = "a.com",
               .chain = {"x"},
               .download = 9,
               .start = At(2026, 2, 3, 4, 5, 6, 789),
               .end = At(2026, 2, 3, 4, 5, 7)};
  EXPECT_EQ(RoundTrip(c), c);
  NumberedLine l(3, {At(2026, 1, 1, 0, 0, 0, 1), "warn", "w", false});
  EXPECT_EQ(RoundTrip(l), l);
  // The length is given because the literal starts with a NUL; without it the string would be
  // empty and the body key would be left out.
  ProbeResponse p{.status = 301, .final_url = "u", .body = {std::string("\0\1\2", 3)}, .truncated = true};
  EXPECT_EQ(RoundTrip(p), p);
  GroupState g{.name = "g", .type = "fallback", .members = {"a"}, .unhealthy = {{"a", "timed out"}}};
  EXPECT_EQ(RoundTrip(g), g);
}

TEST(RecordsTest, Instants) {
  struct Case {
    std::string text;
    Instant want;
    std::string written;  // "" when it fails
  };
  // Offsets are taken off to reach UTC: 03:04:05.25+01:00 becomes 02:04:05.25Z, and -00:30 moves
  // 03:04:05 on to 03:34:05. The first instant of year 1 is accepted as the zero Instant, yet the
  // next day is refused as out of range. The 1677 and 2262 rows lie one nanosecond outside what a
  // signed 64-bit count holds.
  const std::vector<Case> cases = {
      {"2026-01-02T03:04:05Z", At(2026, 1, 2, 3, 4, 5), "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05.000000001Z", At(2026, 1, 2, 3, 4, 5, 1), "2026-01-02T03:04:05.000000001Z"},
      {"2026-01-02T03:04:05.25+01:00", At(2026, 1, 2, 2, 4, 5, 250000000), "2026-01-02T02:04:05.25Z"},
      {"2026-01-02t03:04:05-00:30", At(2026, 1, 2, 3, 34, 5), "2026-01-02T03:34:05Z"},
      {"0001-01-01T00:00:00Z", Instant{}, "1970-01-01T00:00:00Z"},
      {"2026-01-02 03:04:05Z", {}, ""},
      {"2026-02-30T03:04:05Z", {}, ""},
      {"2026-01-02T03:04:05", {}, ""},
      {"2026-01-02T03:04:05.Z", {}, ""},
      {"2026-01-02T03:04:05Zjunk", {}, ""},
      {"1677-09-21T00:12:43.145224191Z", {}, ""},
      {"2262-04-11T23:47:16.854775808Z", {}, ""},
      {"0001-01-02T00:00:00Z", {}, ""},
      {"9999-12-31T23:59:59Z", {}, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseInstant(c.text);
    if (c.written.empty()) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, "cannot parse \"" + c.text + "\" as an RFC 3339 time");
      continue;
    }
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
    EXPECT_EQ(FormatInstant(*r), c.written);
  }
  // A decode error names the key it arose at, so a number given for "time" must yield a message
  // containing "time: ".
  auto bad = tree::Decode<LogLine>(*tree::ReadJSON(R"({"time":5})"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("time: "), std::string::npos) << bad.error().message;
  auto bad64 = tree::Decode<ProbeResponse>(*tree::ReadJSON(R"({"body":"@@"})"));
  ASSERT_FALSE(bad64);
  EXPECT_NE(bad64.error().message.find("body: illegal base64"), std::string::npos) << bad64.error().message;
}

TEST(RecordsTest, InstantTexts) {
  // Builds from a raw count, which reaches negative values and both 64-bit limits directly.
  auto ns = [](long long n) {
    Instant t;
    t.at = sys_time<nanoseconds>(nanoseconds(n));
    return t;
  };
  struct Case {
    Instant t;
    std::string want;
  };
  // Times before 1970 round down to the second and keep a positive fraction: -500000000 ns is
  // 23:59:59.5, half a second before midnight.
  const Case cases[] = {
      {ns(0), "1970-01-01T00:00:00Z"},
      {ns(-500000000), "1969-12-31T23:59:59.5Z"},
      {ns(-1), "1969-12-31T23:59:59.999999999Z"},
      {At(2000, 2, 29, 23, 59, 59, 10000000), "2000-02-29T23:59:59.01Z"},
      {At(2026, 12, 31, 9, 8, 7, 123456780), "2026-12-31T09:08:07.12345678Z"},
      {ns(std::numeric_limits<long long>::max()), "2262-04-11T23:47:16.854775807Z"},
      {ns(std::numeric_limits<long long>::min()), "1677-09-21T00:12:43.145224192Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatInstant(c.t), c.want);
    // The prefix shows that AppendInstant adds to the string and doesn't replace it.
    std::string out = "at ";
    AppendInstant(out, c.t);
    EXPECT_EQ(out, "at " + c.want);
    auto back = ParseInstant(c.want);
    ASSERT_TRUE(back) << c.want;
    // For the zero instant only successful parsing is checked, not the value that comes back.
    if (c.t.at.time_since_epoch().count() != 0) EXPECT_EQ(*back, c.t) << c.want;
  }
}

TEST(RecordsTest, Tables) {
  EXPECT_EQ(FailureText("conn.refused"), "connection refused");
  EXPECT_EQ(FailureText("conn.tls"), "TLS handshake failed");
  EXPECT_EQ(FailureText("conn.nope"), "connection failed");
  // Adding or removing a failure code means changing this count.
  EXPECT_EQ(FailureTexts().size(), 7u);

  // The last three names aren't known levels and take info's rank, 2.
  const std::vector<std::pair<std::string, int>> ranks = {{"trace", 0}, {"debug", 1}, {"info", 2},  {"warn", 3},
                                                          {"error", 4}, {"fatal", 5}, {"panic", 5}, {"notice", 2},
                                                          {"", 2},      {"INFO", 2}};
  for (const auto& [level, rank] : ranks) EXPECT_EQ(LevelRank(level), rank) << level;
  // Only five names are listed; "fatal" and "panic" rank above them without an entry.
  EXPECT_EQ(std::vector<std::string_view>(LogLevels().begin(), LogLevels().end()),
            (std::vector<std::string_view>{"trace", "debug", "info", "warn", "error"}));
}

TEST(RecordsTest, NotRunningIsACode) {
  failure::Error e = ErrNotRunning();
  EXPECT_EQ(e.message, "core is not running");
  EXPECT_TRUE(e.Is(kNotRunning));
  // Wrapping keeps the code.
  EXPECT_TRUE(e.Wrap("groups").Is(kNotRunning));
  // A single prefix here also shows that the earlier Wrap left e itself unchanged.
  EXPECT_EQ(e.Wrap("groups").message, "groups: core is not running");
}

}  // namespace
}  // namespace ostrel::core
