#ifndef OSTREL_INTERNAL_CORE_CORE_H_
#define OSTREL_INTERNAL_CORE_CORE_H_

// The engine contract: what the service calls on whatever runs the proxy
// core. `Core` has the nine operations every engine has; each optional
// capability is an interface of its own, and a caller tests the engine
// value for it at the moment of use:
//
//   if (auto* stats = dynamic_cast<core::Stats*>(&engine)) { ... }
//
// A missing capability is ordinary: fall back or report the refusal.
// Records handed out are fresh values; the receiver owns them.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/records.h"
#include "internal/failure/error.h"
#include "internal/failure/try.h"
#include "internal/tree/tree.h"

namespace ostrel::core {

class Core {
 public:
  virtual ~Core() = default;

  // Checks a configuration document without starting anything.
  virtual failure::Status Check(std::string_view config) = 0;
  // The policy groups of the running core, in its outbound order.
  virtual failure::Result<std::vector<GroupState>> Groups() = 0;
  // The proxy core's product name.
  virtual std::string Name() = 0;
  virtual bool Running() = 0;
  // Makes a select group use the member.
  virtual failure::Status Select(std::string_view group, std::string_view member) = 0;
  // Starts the core with the document; a document that does not parse
  // leaves a running core untouched.
  virtual failure::Status Start(std::string_view config) = 0;
  // Stopping when nothing runs succeeds.
  virtual failure::Status Stop() = 0;
  // One Delay per name, in the order asked; each attempt bounded by
  // `timeout`; a success is at least 1 ms.
  virtual failure::Result<std::vector<Delay>> Test(const Context& ctx, const std::vector<std::string>& names,
                                                   std::string_view url, std::chrono::nanoseconds timeout) = 0;
  virtual std::string Version() = 0;
};

// --- optional capabilities ---

class RuleChecker {
 public:
  virtual ~RuleChecker() = default;
  // Builds the document without starting it; the route rules as text, in order.
  virtual failure::Result<std::vector<std::string>> CheckRules(std::string_view config) = 0;
  // The same check of a document the caller also holds as a tree: `doc` is
  // `config` read as JSON, so the engine need not read the text again.
  virtual failure::Result<std::vector<std::string>> CheckRulesOf(const tree::Tree& /*doc*/,
                                                                 std::string_view config) {
    return CheckRules(config);
  }
  // CheckRulesOf of a document the caller has no more use for: the engine
  // may keep parts of it in place of copies.
  virtual failure::Result<std::vector<std::string>> CheckRulesTaking(tree::Tree doc, std::string_view config) {
    return CheckRulesOf(doc, config);
  }
  // While on, the engine may keep what a check built, for a start of the
  // very same document that follows; turning it off drops what is kept.
  virtual void KeepChecked(bool /*on*/) {}
  // True when CheckRulesOf reads only `doc` while nothing is kept, so that
  // a caller keeping nothing (a dry run) need not write the text at all.
  virtual bool ChecksTheTreeAlone() const { return false; }
};

// Receives the core's log lines; an empty function means none.
using LogSink = std::function<void(const LogLine&)>;

class LogSource {
 public:
  virtual ~LogSource() = default;
  virtual void SetLogSink(LogSink sink) = 0;
};

class LogLeveler {
 public:
  virtual ~LogLeveler() = default;
  // The lowest level the core logs, one of LogLevels().
  virtual void SetLogLevel(std::string_view level) = 0;
};

class ConnCounter {
 public:
  virtual ~ConnCounter() = default;
  virtual failure::Result<std::int64_t> ConnectionCount() = 0;
};

struct URLTestState {
  bool alive = false;  // the running core holds a URL-test result for the outbound
  bool known = false;  // false when no core runs
};

class URLTestHistory {
 public:
  virtual ~URLTestHistory() = default;
  virtual URLTestState URLTestAlive(std::string_view tag) = 0;
};

struct ClosedPage {
  std::vector<Connection> connections;
  std::uint64_t next = 0;  // the cursor to pass next time (opaque)
};

class History {
 public:
  virtual ~History() = default;
  // Connections closed after `since` (0 the first time).
  virtual failure::Result<ClosedPage> ClosedConnections(std::uint64_t since) = 0;
};

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // GET through one outbound; an answer other than 200 is an error.
  virtual failure::Result<std::string> Fetch(const Context& ctx, std::string_view outbound, std::string_view url) = 0;
};

struct DownloadResult {
  std::int64_t bytes = 0;
  std::chrono::nanoseconds took{0};
  // Set when the download failed; bytes and took still say how far it got.
  std::optional<failure::Error> error;
};

class Downloader {
 public:
  virtual ~Downloader() = default;
  // Downloads and discards at most `max` bytes through one outbound.
  virtual DownloadResult Download(const Context& ctx, std::string_view outbound, std::string_view url,
                                  std::int64_t max) = 0;
};

class DNSResolver {
 public:
  virtual ~DNSResolver() = default;
  // The query type is a record type name such as "A" (empty: "A").
  virtual failure::Result<DNSResponse> QueryDNS(const Context& ctx, std::string_view name, std::string_view qtype) = 0;
};

class GroupProber {
 public:
  virtual ~GroupProber() = default;
  // Times every member of a smart group to "host:port".
  virtual failure::Result<GroupProbe> ProbeGroup(const Context& ctx, std::string_view group, std::string_view dest,
                                                 bool dry_run) = 0;
};

class Prober {
 public:
  virtual ~Prober() = default;
  // One checked HTTPS request through one outbound (probe.h).
  virtual failure::Result<ProbeResponse> Probe(const Context& ctx, std::string_view outbound,
                                               const ProbeRequest& request) = 0;
};

struct Traffic {
  std::int64_t up = 0;
  std::int64_t down = 0;
};

class Stats {
 public:
  virtual ~Stats() = default;
  // Closes one live connection by id; an empty id closes every one.
  virtual failure::Status CloseConnection(std::string_view id) = 0;
  virtual failure::Result<std::vector<Connection>> Connections() = 0;
  // Bytes sent and received since the core started.
  virtual failure::Result<Traffic> Totals() = 0;
  // Closes in one call the live connections whose chain, as Connections()
  // shows it, passes through `through` but not through `except`; how many
  // it closed. This form lists them and closes them one by one.
  virtual failure::Result<int> CloseThrough(std::string_view through, std::string_view except);
};

// What the last start of an engine that was running already (a reload)
// did with its open connections.
struct ReloadOutcome {
  bool reloaded = false;     // the last start was a reload
  bool restarted = false;    // the old core closed first, and every connection with it
  bool router_only = false;  // only the routing changed: outbounds, DNS and listeners stayed
  int kept = 0;              // open connections that go on
  int closed = 0;            // open connections the reload closed
};

class Reloader {
 public:
  virtual ~Reloader() = default;
  virtual ReloadOutcome LastReload() = 0;
  // How long a connection may go on, after a reload, on the core that
  // accepted it; then it is closed. 10 minutes unless set.
  virtual void SetDrainTime(std::chrono::nanoseconds limit) = 0;
  // As Stop, but the open connections go on (within the drain time) while
  // the listening ports close now: for a move of the core to another
  // process. How many go on.
  virtual failure::Result<int> StopKeepingConnections() = 0;
};

// How the service words what a start of a running engine did: "reloaded;
// 3 open connections kept, 1 closed", "reloaded the rules in place; 2
// open connections kept", "reloaded, so open connections restarted" (the
// old core closed first), or "reloaded" when the engine does not tell.
std::string ReloadWords(Core& engine);

inline failure::Result<int> Stats::CloseThrough(std::string_view through, std::string_view except) {
  OSTREL_TRY_ASSIGN(auto conns, Connections());
  int closed = 0;
  for (const Connection& c : conns) {
    if (std::find(c.chain.begin(), c.chain.end(), through) == c.chain.end()) continue;
    if (std::find(c.chain.begin(), c.chain.end(), except) != c.chain.end()) continue;
    if (CloseConnection(c.id)) ++closed;
  }
  return closed;
}

}  // namespace ostrel::core

#endif  // OSTREL_INTERNAL_CORE_CORE_H_
