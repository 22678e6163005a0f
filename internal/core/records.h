#ifndef OSTREL_INTERNAL_CORE_RECORDS_H_
#define OSTREL_INTERNAL_CORE_RECORDS_H_

// The records engines hand back. They double as wire records (the helper
// protocol, the service's API answers), so every field is declared with its
// JSON key; keys marked Omitempty are left out when the value is zero,
// false, empty or absent.

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/failure/error.h"
#include "internal/tree/record.h"

namespace ostrel::core {

// A wall-clock instant with nanoseconds. Written as RFC 3339 text in UTC
// with as many fraction digits as needed ("2026-01-02T03:04:05.5Z"); read
// from RFC 3339 text with any zone offset. The zero instant (the default)
// is what "omitted when empty" leaves out.
struct Instant {
  std::chrono::sys_time<std::chrono::nanoseconds> at{};

  Instant() = default;
  Instant(std::chrono::system_clock::time_point t)  // NOLINT: implicit on purpose
      : at(std::chrono::time_point_cast<std::chrono::nanoseconds>(t)) {}
  static Instant Now() { return Instant(std::chrono::system_clock::now()); }

  bool IsZero() const { return at.time_since_epoch().count() == 0; }
  friend auto operator<=>(const Instant&, const Instant&) = default;
  friend bool operator==(const Instant&, const Instant&) = default;
};

// "2026-01-02T03:04:05.123456789Z", trailing zero digits of the fraction
// dropped (no fraction at all for whole seconds).
std::string FormatInstant(const Instant& t);
// The same text appended to `out`.
void AppendInstant(std::string& out, const Instant& t);
// RFC 3339 text: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; "t" and
// "z" are accepted in lower case. Failure: "cannot parse \"x\" as an RFC 3339 time",
// also for a time outside what Instant holds (1677 to 2262).
failure::Result<Instant> ParseInstant(std::string_view text);

// A byte string, written in JSON as standard base64 with padding.
struct Bytes {
  std::string data;
  bool empty() const { return data.empty(); }
  std::size_t size() const { return data.size(); }
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// --- engine records ---

// One URL-test result. A success has ms >= 1 and no error.
struct Delay {
  std::string name;
  std::int64_t ms = 0;
  std::string error;       // "not found" when the core has no such outbound
  std::string error_code;  // filled by the service from the error text

  static constexpr auto kFields =
      std::tuple{tree::Always("name", &Delay::name), tree::Omitempty("ms", &Delay::ms),
                 tree::Omitempty("error", &Delay::error), tree::Omitempty("error_code", &Delay::error_code)};
  friend bool operator==(const Delay&, const Delay&) = default;
};

// A smart-group member's standing.
struct MemberScore {
  std::int64_t score = 0;
  double success_rate = 0;  // 0 to 1, two decimals
  std::int64_t latency_ms = 0;
  std::int64_t samples = 0;
  bool few = false;
  bool down = false;
  std::string down_reason;  // "failures" or "check"
  std::int64_t failures = 0;

  static constexpr auto kFields = std::tuple{tree::Always("score", &MemberScore::score),
                                             tree::Always("success_rate", &MemberScore::success_rate),
                                             tree::Omitempty("latency_ms", &MemberScore::latency_ms),
                                             tree::Always("samples", &MemberScore::samples),
                                             tree::Omitempty("few", &MemberScore::few),
                                             tree::Omitempty("down", &MemberScore::down),
                                             tree::Omitempty("down_reason", &MemberScore::down_reason),
                                             tree::Omitempty("failures", &MemberScore::failures)};
  friend bool operator==(const MemberScore&, const MemberScore&) = default;
};

// The last member switch of a smart group.
struct GroupSwitch {
  std::string from;
  std::string to;
  std::string reason;
  bool failover = false;
  Instant at;

  static constexpr auto kFields =
      std::tuple{tree::Always("from", &GroupSwitch::from), tree::Always("to", &GroupSwitch::to),
                 tree::Always("reason", &GroupSwitch::reason), tree::Omitempty("failover", &GroupSwitch::failover),
                 tree::Always("at", &GroupSwitch::at)};
  friend bool operator==(const GroupSwitch&, const GroupSwitch&) = default;
};

// One policy group as the engine reports it.
struct GroupState {
  std::string name;
  std::string type;      // "select", "url-test", "fallback", "smart", "load-balance", or the core's word
  std::string strategy;  // load-balance: "round-robin" or "consistent-hashing"
  std::vector<std::string> members;
  std::int64_t member_count = 0;  // when a brief listing leaves members out
  std::string selected;
  std::string now;                               // the member finally carrying traffic (at most 8 levels down)
  std::map<std::string, std::string> unhealthy;  // member -> reason
  std::map<std::string, MemberScore> scores;
  std::optional<GroupSwitch> last_switch;
  std::int64_t site_moves = 0;

  static constexpr auto kFields = std::tuple{tree::Always("name", &GroupState::name),
                                             tree::Always("type", &GroupState::type),
                                             tree::Omitempty("strategy", &GroupState::strategy),
                                             tree::Always("members", &GroupState::members),
                                             tree::Omitempty("member_count", &GroupState::member_count),
                                             tree::Always("selected", &GroupState::selected),
                                             tree::Omitempty("now", &GroupState::now),
                                             tree::Omitempty("unhealthy", &GroupState::unhealthy),
                                             tree::Omitempty("scores", &GroupState::scores),
                                             tree::Omitempty("last_switch", &GroupState::last_switch),
                                             tree::Omitempty("site_moves", &GroupState::site_moves)};
  friend bool operator==(const GroupState&, const GroupState&) = default;
};

struct GroupProbeMember {
  std::string member;
  std::int64_t ms = 0;
  std::string error;
  std::int64_t score = 0;
  bool down = false;

  static constexpr auto kFields =
      std::tuple{tree::Always("member", &GroupProbeMember::member), tree::Omitempty("ms", &GroupProbeMember::ms),
                 tree::Omitempty("error", &GroupProbeMember::error), tree::Always("score", &GroupProbeMember::score),
                 tree::Omitempty("down", &GroupProbeMember::down)};
  friend bool operator==(const GroupProbeMember&, const GroupProbeMember&) = default;
};

// The answer of ProbeGroup: every member of a smart group timed to one destination.
struct GroupProbe {
  std::string group;
  std::string dest;  // host:port
  std::string key;   // the group's destination key
  std::string kind;  // "tls", or "http" for port 80
  std::string pick;
  std::string pick_reason;
  std::string fastest;
  std::vector<GroupProbeMember> members;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{tree::Always("group", &GroupProbe::group),
                                             tree::Always("dest", &GroupProbe::dest),
                                             tree::Always("key", &GroupProbe::key),
                                             tree::Always("kind", &GroupProbe::kind),
                                             tree::Omitempty("pick", &GroupProbe::pick),
                                             tree::Omitempty("pick_reason", &GroupProbe::pick_reason),
                                             tree::Omitempty("fastest", &GroupProbe::fastest),
                                             tree::Always("members", &GroupProbe::members),
                                             tree::Omitempty("dry_run", &GroupProbe::dry_run)};
  friend bool operator==(const GroupProbe&, const GroupProbe&) = default;
};

// A live or closed connection.
struct Connection {
  std::string source_ip;
  std::string source_port;
  std::string source_name;
  std::string id;       // UUID text
  std::string network;  // "tcp" or "udp"
  std::string host;     // empty when the destination is only an address
  std::string dest_ip;
  std::string dest_port;
  std::string process;
  std::string inbound;
  std::string rule;
  std::vector<std::string> chain;  // outermost group first, the carrying node last
  std::int64_t upload = 0;
  std::int64_t download = 0;
  Instant start;
  Instant end;             // zero while live (the key is then left out)
  std::string error;       // the code's text, led by "<node>: " when known
  std::string error_code;  // a key of FailureTexts()
  // Filled by the service: the user's line that decided the connection, as
  // written, and where it lives (the profile's row, or a layer's name, or
  // "override:<name>").
  std::string rule_line;
  std::optional<std::int64_t> rule_row;
  std::string rule_layer;

  static constexpr auto kFields = std::tuple{tree::Omitempty("source_ip", &Connection::source_ip),
                                             tree::Omitempty("source_port", &Connection::source_port),
                                             tree::Omitempty("source_name", &Connection::source_name),
                                             tree::Always("id", &Connection::id),
                                             tree::Always("network", &Connection::network),
                                             tree::Always("host", &Connection::host),
                                             tree::Omitempty("dest_ip", &Connection::dest_ip),
                                             tree::Omitempty("dest_port", &Connection::dest_port),
                                             tree::Omitempty("process", &Connection::process),
                                             tree::Omitempty("inbound", &Connection::inbound),
                                             tree::Always("rule", &Connection::rule),
                                             tree::Always("chain", &Connection::chain),
                                             tree::Always("upload", &Connection::upload),
                                             tree::Always("download", &Connection::download),
                                             tree::Always("start", &Connection::start),
                                             tree::Omitempty("end", &Connection::end),
                                             tree::Omitempty("error", &Connection::error),
                                             tree::Omitempty("error_code", &Connection::error_code),
                                             tree::Omitempty("rule_line", &Connection::rule_line),
                                             tree::Omitempty("rule_row", &Connection::rule_row),
                                             tree::Omitempty("rule_layer", &Connection::rule_layer)};
  friend bool operator==(const Connection&, const Connection&) = default;
};

struct DNSRecord {
  std::string name;  // without the final dot
  std::string type;  // "A", "AAAA", "CNAME", ...
  std::uint32_t ttl = 0;
  std::string data;  // presentation form

  static constexpr auto kFields =
      std::tuple{tree::Always("name", &DNSRecord::name), tree::Always("type", &DNSRecord::type),
                 tree::Always("ttl", &DNSRecord::ttl), tree::Always("data", &DNSRecord::data)};
  friend bool operator==(const DNSRecord&, const DNSRecord&) = default;
};

struct DNSResponse {
  std::string rcode;  // "NOERROR", "NXDOMAIN", ...
  std::vector<DNSRecord> answers;

  static constexpr auto kFields =
      std::tuple{tree::Always("rcode", &DNSResponse::rcode), tree::Omitempty("answers", &DNSResponse::answers)};
  friend bool operator==(const DNSResponse&, const DNSResponse&) = default;
};

// One checked HTTPS request through one outbound (see probe.h).
struct ProbeRequest {
  std::string method;
  std::string url;
  std::map<std::string, std::string> header;
  bool follow_redirects = false;
  std::int64_t max_body = 0;  // 0: the default cap

  static constexpr auto kFields =
      std::tuple{tree::Always("method", &ProbeRequest::method), tree::Always("url", &ProbeRequest::url),
                 tree::Omitempty("header", &ProbeRequest::header),
                 tree::Omitempty("follow_redirects", &ProbeRequest::follow_redirects),
                 tree::Omitempty("max_body", &ProbeRequest::max_body)};
  friend bool operator==(const ProbeRequest&, const ProbeRequest&) = default;
};

struct ProbeResponse {
  std::int64_t status = 0;
  std::map<std::string, std::string> header;
  std::string final_url;
  Bytes body;
  bool truncated = false;

  static constexpr auto kFields =
      std::tuple{tree::Always("status", &ProbeResponse::status), tree::Omitempty("header", &ProbeResponse::header),
                 tree::Always("final_url", &ProbeResponse::final_url), tree::Omitempty("body", &ProbeResponse::body),
                 tree::Omitempty("truncated", &ProbeResponse::truncated)};
  friend bool operator==(const ProbeResponse&, const ProbeResponse&) = default;
};

// One log line.
struct LogLine {
  Instant time;
  std::string level;
  std::string text;
  bool cut = false;  // the text was shortened

  static constexpr auto kFields =
      std::tuple{tree::Always("time", &LogLine::time), tree::Always("level", &LogLine::level),
                 tree::Always("text", &LogLine::text), tree::Omitempty("cut", &LogLine::cut)};
  friend bool operator==(const LogLine&, const LogLine&) = default;
};

// A kept log line with its number. JSON: one flat object, "id" beside the
// line's own keys ("id", "time", "level", "text", "cut").
struct NumberedLine : LogLine {
  std::int64_t id = 0;

  NumberedLine() = default;
  NumberedLine(std::int64_t i, LogLine line) : LogLine(std::move(line)), id(i) {}
  friend bool operator==(const NumberedLine&, const NumberedLine&) = default;
};

// --- shared tables ---

// Level names, lowest first; a level's rank is its index.
std::span<const std::string_view> LogLevels();
// "trace" 0 ... "error" 4; "fatal" and "panic" 5; any other name (the empty
// one included) ranks as "info".
inline constexpr int kRankTrace = 0, kRankDebug = 1, kRankInfo = 2, kRankWarn = 3, kRankError = 4, kRankFatal = 5;
int LevelRank(std::string_view level);

// Connection-failure codes.
inline constexpr std::string_view kConnTimeout = "conn.timeout";
inline constexpr std::string_view kConnRefused = "conn.refused";
inline constexpr std::string_view kConnDNS = "conn.dns";
inline constexpr std::string_view kConnTLS = "conn.tls";
inline constexpr std::string_view kConnClosed = "conn.closed";
inline constexpr std::string_view kConnUnreachable = "conn.unreachable";
inline constexpr std::string_view kConnFailed = "conn.failed";

// Code -> short text ("conn.refused" -> "connection refused").
const std::map<std::string, std::string, std::less<>>& FailureTexts();
// The text of a code; a code missing from the table reads as "conn.failed"'s.
const std::string& FailureText(std::string_view code);

// --- shared error values (compare with Is(code), never by text) ---

inline constexpr std::string_view kNotRunning = failure::kNotRunning;
// "core is not running", code kNotRunning.
failure::Error ErrNotRunning();

}  // namespace ostrel::core

namespace ostrel::tree {

template <>
struct TreeCodec<core::Instant> {
  static Tree Encode(const core::Instant& v, Form);
  static failure::Status Decode(const Tree& t, core::Instant& out, const DecodeOptions&, std::string_view path);
  static bool Empty(const core::Instant& v) { return v.IsZero(); }
  static void AppendJSON(std::string& out, const core::Instant& v);
};

template <>
struct TreeCodec<core::Bytes> {
  static Tree Encode(const core::Bytes& v, Form);
  static failure::Status Decode(const Tree& t, core::Bytes& out, const DecodeOptions&, std::string_view path);
  static bool Empty(const core::Bytes& v) { return v.data.empty(); }
  static void AppendJSON(std::string& out, const core::Bytes& v);
};

template <>
struct TreeCodec<core::NumberedLine> {
  static Tree Encode(const core::NumberedLine& v, Form form);
  static failure::Status Decode(const Tree& t, core::NumberedLine& out, const DecodeOptions& opts,
                                std::string_view path);
  static void AppendJSON(std::string& out, const core::NumberedLine& v);
};

}  // namespace ostrel::tree

#endif  // OSTREL_INTERNAL_CORE_RECORDS_H_
