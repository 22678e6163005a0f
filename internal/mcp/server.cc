// The protocol loop: framing, decoding, dispatch and the answer writer.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "internal/mcp/mcp.h"
#include "internal/strfmt/format.h"
#include "internal/version/version.h"

namespace ostrel::mcp {

namespace {

// Serve reserves this much at the start, 1 << 20 = 1,048,576 bytes, so the usual short lines cause
// no reallocation. It is a starting size and not a limit: the buffer grows past it up to kMaxLine.
constexpr std::size_t kFirstBuffer = std::size_t{1} << 20;

// Sent as "instructions" in the answer to initialize. The tests compare its first sentence word
// for word.
constexpr std::string_view kInstructions =
    "Ostrel is the user's proxy client. Read status first. Prefer explain_route before changing rules. Use dry_run "
    "to preview changes. Do not stop Ostrel or close connections unless the user asked.";

// Versions a client may ask for; any other gets the first.
constexpr std::array<std::string_view, 3> kProtocolVersions = {"2025-06-18", "2025-03-26", "2024-11-05"};

// Indent -1 puts the value on one line without blanks. The replace handler turns bytes that are
// not UTF-8 into U+FFFD, where the default handler would throw.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// "<", ">", "&", U+2028 and U+2029 as escapes. Only for compact JSON,
// where those can stand only inside strings.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  // A sixteenth of spare room covers a few escapes, each of which turns 1 or 3 bytes into 6. More
  // of them only cost a reallocation.
  out.reserve(s.size() + s.size() / 16);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // U+2028 is the bytes E2 80 A8 and U+2029 is E2 80 A9, so the third byte picks the escape.
      // Other characters that begin with E2, such as an arrow (E2 86 92), are copied as they are.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The text is itself JSON, carried as a string, so the later Dump escapes its quotes once more:
// {"a":1} goes out as "{\"a\":1}".
Json TextContent(std::string text, bool is_error) {
  return Json{{"content", Json::array({Json{{"text", std::move(text)}, {"type", "text"}}})}, {"isError", is_error}};
}

const std::string& ToolsListResult() {
  // Built on the first call and kept, so later lists cost nothing. The keys are joined by hand
  // because a Json object would sort them, and then annotations would come before name.
  static const std::string result = [] {
    std::string s = "{\"tools\":[";
    bool first = true;
    for (const Tool& t : Tools()) {
      if (!first) s += ',';
      first = false;
      s += "{\"name\":" + Dump(t.name) + ",\"description\":" + Dump(t.description) +
           ",\"inputSchema\":" + Dump(t.input_schema);
      if (!t.annotations.empty()) s += ",\"annotations\":" + Dump(t.annotations);
      s += '}';
    }
    return s + "]}";
  }();
  return result;
}

// A missing, null or odd params is no error here, it just leaves the first version in place: a
// client asking for "2099-01-01" is answered "2025-06-18".
std::string InitializeResult(const std::optional<Json>& params) {
  std::string_view version = kProtocolVersions[0];
  if (params && params->is_object()) {
    if (auto it = params->find("protocolVersion"); it != params->end() && it->is_string()) {
      const auto& asked = it->get_ref<const std::string&>();
      // version may now point into the string held by params, so the result has to be written out
      // before params goes away, as the return below does.
      if (std::ranges::find(kProtocolVersions, asked) != kProtocolVersions.end()) version = asked;
    }
  }
  return Dump(Json{{"capabilities", {{"tools", Json::object()}}},
                   {"instructions", kInstructions},
                   {"protocolVersion", version},
                   {"serverInfo", {{"name", "ostrel"}, {"version", version::kVersion}}}});
}

// A boolean argument that holds anything else is refused before the call:
// the text "true" must never read as false, nor the other way round.
std::optional<api::Error> CheckBooleans(const Tool& tool, const Json& args) {
  const Json& props = tool.input_schema.at("properties");
  for (const auto& [key, value] : args.items()) {
    auto p = props.find(key);
    // Unknown keys and other types pass through. A null is not a boolean either, so {"dry_run":
    // null} is refused just like {"dry_run": "true"}.
    if (p == props.end() || p->value("type", "") != "boolean" || value.is_boolean()) continue;
    return api::NewError(api::kBadRequest, key + " must be boolean (true or false)");
  }
  return std::nullopt;
}

// Failures take two ways out. Params of the wrong shape and unknown tools become an RPCError;
// whatever goes wrong with a known tool becomes a normal result with isError true, which the agent
// can read.
std::expected<std::string, RPCError> CallTool(const core::Context& ctx, const Caller& call,
                                              const std::optional<Json>& params) {
  const RPCError invalid{-32602, "invalid params"};
  if (!params) return std::unexpected(invalid);
  std::string name;
  Json args = Json::object();
  // Null params differ from missing ones: missing is "invalid params", while null leaves name
  // empty and ends in unknown tool "".
  if (!params->is_null()) {
    if (!params->is_object()) return std::unexpected(invalid);
    if (auto it = params->find("name"); it != params->end()) {
      if (it->is_string()) {
        name = it->get<std::string>();
      } else if (!it->is_null()) {
        return std::unexpected(invalid);
      }
    }
    if (auto it = params->find("arguments"); it != params->end()) {
      if (it->is_object()) {
        args = *it;
      } else if (!it->is_null()) {
        return std::unexpected(invalid);
      }
    }
  }
  const auto& tools = Tools();
  auto tool = std::ranges::find(tools, name, &Tool::name);
  if (tool == tools.end()) return std::unexpected(RPCError{-32602, "unknown tool " + strfmt::Quote(name)});
  if (auto bad = CheckBooleans(*tool, args)) return Dump(ToolError(*bad));
  auto answer = tool->call(ctx, call, args);
  if (!answer) return Dump(ToolError(answer.error()));
  // An empty body is shown as null, since an empty text would not be JSON.
  auto text = Compact(answer->empty() ? std::string_view("null") : std::string_view(*answer));
  if (!text) {
    return Dump(ToolError(api::NewError(api::kInternal, "the service's answer is not JSON: " + text.error().message)));
  }
  return Dump(TextContent(std::move(*text), false));
}

// The answer writer: one write per line under a lock; failures ignored.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  void Line(std::string_view s) {
    std::lock_guard lock(mu_);
    while (!s.empty()) {
      const ssize_t n = ::write(fd_, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // One write may take only part of the line, as a full pipe does. The lock is held until the
      // rest is out, so two answers cannot mix.
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::mutex mu_;
};

// Follows JSON text a byte at a time: whether a byte stands outside every
// string (quotes themselves count as inside).
class StringTracker {
 public:
  // Keeps state between calls, so it has to see each byte of the text once and in order. In "a\"b"
  // the backslash sets escaped_, and the quote after it does not end the string.
  bool Outside(char c) {
    if (!in_string_) {
      in_string_ = c == '"';
      return !in_string_;
    }
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
    }
    return false;
  }

 private:
  bool in_string_ = false;
  bool escaped_ = false;
};

// Nesting deeper than this is refused before parsing: writing a value
// back recurses once per level.
constexpr int kMaxDepth = 256;

// Level 256 passes and level 257 is refused. Unbalanced text may take depth below zero; the parser
// turns such text down afterwards.
bool TooDeep(std::string_view text) {
  int depth = 0;
  StringTracker strings;
  for (char c : text) {
    if (!strings.Outside(c)) continue;
    if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

failure::Result<std::string> Compact(std::string_view text) {
  // The check comes first because StringTracker gives sensible answers only for valid JSON.
  // Working on the text and not on a parsed value keeps key order and number spelling, so 2.50
  // stays 2.50.
  if (!Json::accept(text)) return failure::Fail("not one JSON value", failure::kInvalid);
  std::string out;
  out.reserve(text.size());
  StringTracker strings;
  for (char c : text) {
    // Outside must stand first in the condition: it advances the tracker, and behind the blank
    // test it would be skipped for most bytes.
    if (strings.Outside(c) && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) continue;
    out += c;
  }
  return EscapeHTML(out);
}

failure::Result<Request> DecodeRequest(std::string_view line) {
  if (TooDeep(line)) return failure::Fail("parse error", failure::kInvalid);
  // With the last argument false a syntax error gives a discarded value and no exception.
  Json j = Json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return failure::Fail("parse error", failure::kInvalid);
  Request r;
  for (const auto& [key, value] : j.items()) {
    if (key == "jsonrpc") {
      if (!value.is_string() && !value.is_null()) return failure::Fail("parse error", failure::kInvalid);
    } else if (key == "method") {
      if (value.is_string()) {
        r.method = value.get<std::string>();
      } else if (!value.is_null()) {
        return failure::Fail("parse error", failure::kInvalid);
      }
    } else if (key == "id") {
      // Any JSON value will do as an id. An explicit null is stored as the text "null" and gets an
      // answer, whereas a missing id leaves r.id empty and marks a notification.
      r.id = Dump(value);
    } else if (key == "params") {
      r.params = value;
    }
  }
  return r;
}

Json ToolError(const api::Error& e) {
  Json body = {{"error", e.code}, {"message", e.message}, {"suggestion", e.suggestion}, {"retryable", e.retryable}};
  if (!e.details.empty()) body["details"] = e.details;
  // Compact is used for its escapes as well as for blanks, so error texts look like the successful
  // ones.
  auto text = Compact(Dump(body));
  return TextContent(text ? std::move(*text) : Dump(body), true);
}

std::expected<std::string, RPCError> Handle(const core::Context& ctx, const Caller& call, const Request& req) {
  if (req.method == "ping") return std::string("{}");
  if (req.method == "initialize") return InitializeResult(req.params);
  if (req.method == "tools/list") return ToolsListResult();
  if (req.method == "tools/call") return CallTool(ctx, call, req.params);
  return std::unexpected(RPCError{-32601, "method not found: " + req.method});
}

// The id and the result are spliced in as they are, so both must already be JSON text. Only the
// error message is plain text and goes through Dump.
std::string ResponseLine(std::string_view id, const std::expected<std::string, RPCError>& answer) {
  std::string s = "{\"jsonrpc\":\"2.0\",\"id\":";
  s += id;
  if (answer) {
    s += ",\"result\":" + *answer;
  } else {
    s += ",\"error\":{\"code\":" + std::to_string(answer.error().code) +
         ",\"message\":" + Dump(answer.error().message) + "}";
  }
  s += "}";
  // A second pass over escaped text changes nothing, as the escapes hold none of the replaced
  // characters. The newline comes last and is the only one in the line.
  return EscapeHTML(s) + "\n";
}

failure::Status Serve(const core::Context& ctx, int in, int out, const Caller& call) {
  // The cancel signal wakes the wait for input: SIGTERM ends an idle server.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return failure::Fail(std::string("eventfd: ") + std::strerror(errno));
  auto registration = ctx.OnCancel([wake] {
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{wake};

  Writer writer(out);
  std::string buf;
  buf.reserve(kFirstBuffer);
  std::size_t start = 0;    // the current line's first byte
  std::size_t scanned = 0;  // bytes after start known to hold no "\n"
  bool eof = false;
  for (;;) {
    // Every complete line in the buffer, then more input.
    std::size_t nl = buf.find('\n', start + scanned);
    if (nl == std::string::npos && !eof) {
      // Relative to start, so it stays right when the buffer is shifted. The next search begins
      // after these bytes, and a long line arriving in pieces is not searched from its beginning
      // each time.
      scanned = buf.size() - start;
      if (scanned > kMaxLine) return failure::Fail("mcp: a line is longer than 32 MiB", failure::kTooLarge);
      if (start > 0) {
        // Runs only when no complete line is left, so many short lines from one read cost a single
        // shift.
        buf.erase(0, start);
        start = 0;
      }
      pollfd fds[2] = {{in, POLLIN, 0}, {wake, POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return failure::Fail(std::string("mcp: poll: ") + std::strerror(errno));
      if (fds[1].revents != 0 || ctx.Done()) return std::unexpected(ctx.Err());
      const std::size_t old = buf.size();
      // At most 64 KiB, and never more than one byte past the limit: with scanned at kMaxLine,
      // room is 1, enough for the newline or for proof that the line is too long.
      const std::size_t room = std::min<std::size_t>(std::size_t{64} << 10, kMaxLine + 1 - scanned);
      buf.resize(old + room);
      const ssize_t n = ::read(in, buf.data() + old, room);
      if (n < 0) {
        // Takes off the bytes added for the read, which would otherwise count as input.
        buf.resize(old);
        if (errno == EINTR || errno == EAGAIN) continue;
        return failure::Fail(std::string("mcp: read: ") + std::strerror(errno));
      }
      buf.resize(old + static_cast<std::size_t>(n));
      // The next turn then falls through the block above, so a last line without a newline is
      // still served.
      if (n == 0) eof = true;
      continue;
    }
    if (nl == std::string::npos && start == buf.size()) return {};  // the end of input
    const std::size_t end = nl == std::string::npos ? buf.size() : nl;
    std::string_view line(buf.data() + start, end - start);
    start = nl == std::string::npos ? buf.size() : nl + 1;
    scanned = 0;
    if (line.size() > kMaxLine) return failure::Fail("mcp: a line is longer than 32 MiB", failure::kTooLarge);
    // Checked for each line too, so a cancel also stops a buffer full of waiting requests.
    if (ctx.Done()) return std::unexpected(ctx.Err());
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    auto req = DecodeRequest(line);
    if (!req) {
      writer.Line(ResponseLine("null", std::unexpected(RPCError{-32700, "parse error"})));
      continue;
    }
    if (!req->id) continue;  // a notification: never run, never answered
    writer.Line(ResponseLine(*req->id, Handle(ctx, call, *req)));
  }
}

}  // namespace ostrel::mcp
