/*
 * Implements `log list` and `log tail` as clients of the service's log route and registers both
 * with their flags. Listing is a single request whose answer HumanLogs renders. Tailing asks for
 * the latest lines first, prints them, and then opens a follow stream from the position that
 * answer reported, so lines logged between the two requests can still be sent. Both commands build
 * their query with LogPath and share WriteLogLine for the text form.
 */
#include "internal/cli/logs/logs.h"

#include <boost/asio.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/cli/call.h"
#include "internal/cli/cli.h"
#include "internal/cli/commands/format.h"
#include "internal/cli/commands/settings_time.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/client/client.h"
#include "internal/core/httpclient.h"
#include "internal/failure/try.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::cli::logs {

namespace {

namespace asio = boost::asio;

using Printer = std::function<void(const api::LogEntry&)>;

// The path of a log query with the filter flags; "?" even when empty.
std::string LogPath(Env& env, std::int64_t since, std::int64_t limit, bool follow = false) {
  // Filters that were not given go in as empty strings; commands::Query leaves those out of the
  // result.
  std::vector<std::pair<std::string, std::string>> q = {
      {"level", env.Str("level")}, {"source", env.Str("source")}, {"q", env.Str("q")}};
  // Zero stands for "not set" in both numbers: `--limit 0` leaves the choice to the service, and a
  // cursor of 0 sends no starting id.
  if (since > 0) q.emplace_back("since", std::to_string(since));
  if (limit > 0) q.emplace_back("limit", std::to_string(limit));
  if (follow) q.emplace_back("follow", "true");
  std::string query = commands::Query(std::move(q));
  return api::routes::kGetLogs.Target(query.empty() ? "?" : query);
}

// The widths fit "error" and "ostrel", so the texts line up in one column.
void WriteLogLine(std::string& out, const api::LogEntry& e) {
  out += strfmt::Sprintf("%s %s %s %s\n", commands::LocalClockMillis(e.time), commands::PadRight(e.level, 5),
                         commands::PadRight(e.source, 6), e.text);
}

void HumanLogs(std::string& out, const Value& v) {
  auto list = v.As<api::LogList>();
  if (!list) return;
  for (const auto& e : list->logs) WriteLogLine(out, e);
  if (list->logs.empty()) {
    out += strfmt::Sprintf("no log lines (keeping %s and above; change with `ostrel settings set --log-level`)\n",
                           list->level);
  }
}

api::Result<Value> ListLogs(const core::Context& ctx, Env& env) {
  return Do<api::LogList>(ctx, env, "GET", LogPath(env, 0, env.Int("limit")));
}

api::Error Unavailable(std::string message) {
  return api::NewError(api::kUnavailable, std::move(message), "check the service with `ostrel status`", true);
}

// Reads the service's newline-delimited stream of log lines until it ends
// or `ctx` does; `cursor` follows the last id printed.
proxycore::Awaitable<api::Result<void>> ReadStream(core::Context ctx, core::HTTPRequest req, const Printer& print,
                                                   std::int64_t& cursor) {
  core::HTTPClientOptions opts;
  opts.dial = client::DialEndpoint(std::chrono::seconds(10));
  opts.idle_timeout = std::chrono::nanoseconds(0);  // an idle stream is silent
  auto resp = co_await core::HTTPSend(ctx, std::move(opts), std::move(req));
  if (!resp) co_return std::unexpected(Unavailable("cannot reach ostrel daemon: " + resp.error().message));
  auto& r = **resp;
  if (r.status != 200) {
    auto body = co_await r.ReadAll(1 << 20);
    std::string text = body ? body->data : std::string();
    // A refusal normally carries the service's own error, which is passed on unchanged when it
    // decodes and has a code. Any other body is shown trimmed behind the HTTP status line.
    if (auto t = tree::ReadJSON(text)) {
      if (auto e = tree::Decode<api::Error>(*t); e && !e->code.empty()) co_return std::unexpected(std::move(*e));
    }
    co_return std::unexpected(api::NewError(
        api::kInternal, strfmt::Sprintf("HTTP %s: %s", r.StatusLine(), std::string(text::TrimSpace(text)))));
  }
  // Holds the start of a line whose newline has not arrived yet, because a read can stop mid-line
  // or bring several lines at once.
  std::string pending;
  char buf[16384];
  for (;;) {
    auto n = co_await r.ReadSome(buf);
    if (!n) co_return std::unexpected(Unavailable("log stream: " + n.error().message));
    // Even an orderly end is an error here, so this loop has no successful way out; TailLogs
    // decides whether a cancelled context hides it.
    if (*n == 0) co_return std::unexpected(Unavailable("the service ended the log stream"));
    pending.append(buf, *n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (text::TrimSpace(line).empty()) continue;
      auto t = tree::ReadJSON(line);
      // A line that does not parse or decode is skipped, so one odd line does not end the tail.
      if (!t) continue;
      auto e = tree::Decode<api::LogEntry>(*t);
      if (!e) continue;
      cursor = std::max(cursor, e->id);
      print(*e);
    }
    // `line` points into this buffer, so the printed part is dropped only after the inner loop.
    // With "a\nb\nc" read, "c" stays for the next round.
    pending.erase(0, start);
  }
}

// Runs the coroutine on an io_context of its own and blocks the calling thread until it finishes.
// `print` and `cursor` are handed over by reference and must outlive that run, which they do
// because the caller waits here.
api::Result<void> Follow(const core::Context& ctx, Env& env, std::int64_t& cursor, const Printer& print) {
  OSTREL_TRY_ASSIGN(auto c, env.Client());
  core::HTTPRequest req = c->Request("GET", LogPath(env, cursor, 0, true));
  asio::io_context io;
  auto done = asio::co_spawn(io, ReadStream(ctx, std::move(req), print, cursor), asio::use_future);
  io.run();
  return done.get();
}

// Prints the latest lines, then follows new ones until the context ends.
// An interruption is the normal end: no value and no error.
api::Result<Value> TailLogs(const core::Context& ctx, Env& env) {
  const std::int64_t lines = env.Int("lines");
  api::LogList first;
  if (auto r = Call(ctx, env, "GET", LogPath(env, 0, lines > 0 ? lines : 1), nullptr, &first); !r) {
    if (ctx.Done()) return Value();
    return std::unexpected(r.error());
  }
  const bool json = env.json();
  const int fd = env.stdout_fd();
  // Writes each entry straight to the descriptor as it arrives, because a tail has no final value
  // to render.
  Printer print = [json, fd](const api::LogEntry& e) {
    std::string out;
    if (json) {
      out = tree::EncodeJSON(e);
      out += '\n';
    } else {
      WriteLogLine(out, e);
    }
    WriteAll(fd, out);
  };
  if (lines > 0) {
    for (const auto& e : first.logs) print(e);
  }
  std::int64_t cursor = first.next;
  // A stop asked for ends the tail quietly, whatever the stream said last.
  auto followed = Follow(ctx, env, cursor, print);
  if (ctx.Done()) return Value();
  OSTREL_RETURN_IF_ERROR(followed);
  return Value();
}

// --- the rows of these commands ---

using rows::LogLevels;
using rows::Number;
using rows::OneOf;
using rows::Text;

// The flags `log list` and `log tail` share, then the one of each.
std::vector<FlagSpec> LogFlags(FlagSpec last) {
  return {
      OneOf(Text("level", "this level and above"), LogLevels()),
      OneOf(Text("source", "core (the proxy core, and the Ostrel Helper's in enhanced mode) or ostrel"),
            std::vector<std::string>{"core", "ostrel"}),
      Text("q", "only lines with this text (any case)"),
      std::move(last),
  };
}

std::vector<Command> LogRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "log",
      .verb = "list",
      .summary = "the latest log lines from the proxy core and Ostrel, oldest first; secrets are masked",
      .flags = LogFlags(Number("limit", "how many of the latest (at most 2000)", "200")),
      .examples = {"ostrel log list --level warn", "ostrel log list --source core --q tokyo --limit 50"},
  });
  r.push_back({
      .noun = "log",
      .verb = "tail",
      .summary = "print the latest log lines, then new ones as they come, until Ctrl-C (JSON: one object per line)",
      .flags = LogFlags(Number("lines", "how many of the latest to print first", "20")),
      .examples = {"ostrel log tail --level error", "ostrel log tail --source ostrel --lines 0"},
  });
  return r;
}

}  // namespace

void Register() {
  RegisterRows(LogRows());
  cli::Register("log list", ListLogs, HumanLogs);
  // No renderer is passed: TailLogs prints while it runs and returns an empty value.
  cli::Register("log tail", TailLogs);
}

}  // namespace ostrel::cli::logs
