// The helper service: the owner socket, the filtered engine and the
// clean-up of routes a crashed run left behind.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <netlink/netlink.h>
#include <netlink/route/route.h>
#include <netlink/route/rule.h>

#include "internal/core/remote/server.h"
#include "internal/failure/try.h"
#include "internal/helper/filtered.h"
#include "internal/helper/paths.h"
#include "internal/helper/policy.h"
#include "internal/strfmt/format.h"
#include "internal/tree/tree.h"
#include "internal/version/version.h"

namespace ostrel::helper {

namespace {

void Log(const std::string& line) { std::fprintf(stderr, "ostrel helper: %s\n", line.c_str()); }

// Failures joined one per line; none when all worked.
failure::Status Join(const std::vector<failure::Error>& errs) {
  if (errs.empty()) return {};
  std::string msg;
  for (const auto& e : errs) msg += (msg.empty() ? "" : "\n") + e.message;
  return failure::Fail(msg, errs.front().code);
}

void Collect(std::vector<failure::Error>& errs, const failure::Status& s) {
  if (!s) errs.push_back(s.error());
}

// Creates `path` and its missing parents with `mode`.
failure::Status MkdirAll(const std::string& path, mode_t mode) {
  std::string at;
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    at = path.substr(0, i);
    if (::mkdir(at.c_str(), mode) != 0 && errno != EEXIST) return SysFail("mkdir", at, errno);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return failure::Fail("mkdir " + path + ": not a folder");
  return {};
}

// A file of the state folder: its text, or nothing when it is missing.
failure::Result<std::optional<std::string>> ReadOptional(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::optional<std::string>();
    return failure::Fail(strfmt::Sprintf("open %s: %s", path, std::strerror(errno)));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::optional<std::string>(ss.str());
}

// --- netlink ---

struct NlSock {
  nl_sock* sk = nullptr;
  ~NlSock() {
    if (sk != nullptr) nl_socket_free(sk);
  }
};

std::string NlError(std::string_view what, int err) { return std::string(what) + ": " + nl_geterror(err); }

struct RuleCtx {
  nl_sock* sk;
  RouteRange range;
  int family;
  std::vector<failure::Error>* errs;
};

void DeleteRule(nl_object* obj, void* arg) {
  auto* c = static_cast<RuleCtx*>(arg);
  auto* rule = reinterpret_cast<rtnl_rule*>(obj);
  const std::uint32_t table = rtnl_rule_get_table(rule);
  const std::uint32_t prio = rtnl_rule_get_prio(rule);
  const bool table_match = table == static_cast<std::uint32_t>(c->range.table);
  const bool prio_match = prio >= static_cast<std::uint32_t>(c->range.priority) &&
                          prio < static_cast<std::uint32_t>(c->range.priority + kRulePriorities);
  if (!table_match && !prio_match) return;
  rtnl_rule* del = rtnl_rule_alloc();
  rtnl_rule_set_family(del, c->family);
  rtnl_rule_set_prio(del, prio);
  if (table_match) rtnl_rule_set_table(del, table);
  int r = rtnl_rule_delete(c->sk, del, 0);
  rtnl_rule_put(del);
  if (r < 0 && r != -NLE_OBJ_NOTFOUND) {
    c->errs->push_back(failure::Error{{}, NlError(strfmt::Sprintf("delete rule %d", prio), r), {}});
  }
}

struct RouteCtx {
  nl_sock* sk;
  std::uint32_t table;
  std::vector<failure::Error>* errs;
};

void DeleteRoute(nl_object* obj, void* arg) {
  auto* c = static_cast<RouteCtx*>(arg);
  auto* route = reinterpret_cast<rtnl_route*>(obj);
  if (rtnl_route_get_table(route) != c->table) return;
  int r = rtnl_route_delete(c->sk, route, 0);
  if (r < 0 && r != -NLE_OBJ_NOTFOUND) {
    c->errs->push_back(failure::Error{{}, NlError(strfmt::Sprintf("delete route in table %d", c->table), r), {}});
  }
}

// Releases a configuration lease when the operation returns.
struct Lease {
  std::function<void()> release;
  ~Lease() { release(); }
};

bool FamilyUnsupported(int err) { return err == -NLE_AF_NOSUPPORT || err == -NLE_OPNOTSUPP || err == -NLE_PROTO_MISMATCH; }

}  // namespace

failure::Status RemoveLeftoverRoutes(const std::string& dir) {
  const RouteRange range = RouteRangeFor(dir);
  NlSock s;
  s.sk = nl_socket_alloc();
  if (s.sk == nullptr) return failure::Fail("netlink: cannot allocate a socket");
  if (int r = nl_connect(s.sk, NETLINK_ROUTE); r < 0) return failure::Fail(NlError("netlink connect", r));
  std::vector<failure::Error> errs;
  for (int family : {AF_INET, AF_INET6}) {
    const char* fname = family == AF_INET ? "IPv4" : "IPv6";
    nl_cache* rules = nullptr;
    int r = rtnl_rule_alloc_cache(s.sk, family, &rules);
    if (r < 0) {
      if (!FamilyUnsupported(r)) errs.push_back(failure::Error{{}, NlError(std::string("list ") + fname + " rules", r), {}});
      continue;
    }
    RuleCtx rc{s.sk, range, family, &errs};
    nl_cache_foreach(rules, DeleteRule, &rc);
    nl_cache_free(rules);

    nl_cache* routes = nullptr;
    r = rtnl_route_alloc_cache(s.sk, family, 0, &routes);
    if (r < 0) {
      errs.push_back(failure::Error{{}, NlError(std::string("list ") + fname + " routes", r), {}});
      continue;
    }
    RouteCtx rt{s.sk, static_cast<std::uint32_t>(range.table), &errs};
    nl_cache_foreach(routes, DeleteRoute, &rt);
    nl_cache_free(routes);
  }
  return Join(errs);
}

// --- the filtered engine ---

Filtered::Filtered(const ServeOptions& o) : core_(o.core), opts_(o) {
  prepare_ = [home = o.owner_home, dir = o.dir, uid = o.owner_uid](const core::Context& ctx, std::string_view c) {
    return PrepareConfig(ctx, c, home, dir, uid);
  };
}

failure::Result<PreparedConfig> Filtered::Vet(const core::Context& ctx, std::string_view config) {
  if (ctx.Done()) return std::unexpected(ctx.Err());
  if (opts_.before_config) OSTREL_RETURN_IF_ERROR(opts_.before_config(config));
  if (ctx.Done()) return std::unexpected(ctx.Err());
  if (opts_.authorize_config) OSTREL_RETURN_IF_ERROR(opts_.authorize_config(ctx, config));
  OSTREL_TRY_ASSIGN(PreparedConfig prepared, prepare_(ctx, config));
  if (ctx.Done()) return std::unexpected(ctx.Err());
  OSTREL_RETURN_IF_ERROR(core_->Check(prepared.data()));
  return prepared;
}

failure::Status Filtered::Check(std::string_view config) { return CheckContext(core::Context(), config); }

failure::Status Filtered::CheckContext(const core::Context& ctx, std::string_view config) {
  OSTREL_TRY_ASSIGN(auto release, LeaseConfigContext(ctx, opts_.require_config_auth));
  Lease lease{std::move(release)};
  std::lock_guard lock(mu_);
  OSTREL_TRY_ASSIGN(PreparedConfig prepared, Vet(ctx, config));
  if (ctx.Done()) return std::unexpected(ctx.Err());
  return {};
}

failure::Status Filtered::Start(std::string_view config) { return StartContext(core::Context(), config); }

failure::Status Filtered::StartContext(const core::Context& ctx, std::string_view config) {
  OSTREL_TRY_ASSIGN(auto release, LeaseConfigContext(ctx, opts_.require_config_auth));
  Lease lease{std::move(release)};
  std::lock_guard lock(mu_);
  OSTREL_TRY_ASSIGN(PreparedConfig prepared, Vet(ctx, config));
  if (ctx.Done()) return std::unexpected(ctx.Err());
  auto started = core_->Start(prepared.data());
  if (!started) {
    if (core_->Running()) return started;
    auto released = ReleaseInputsLocked();
    if (opts_.flush) opts_.flush();
    std::vector<failure::Error> errs{started.error()};
    Collect(errs, released);
    return Join(errs);
  }
  if (auto released = ReleaseInputsLocked(); !released) Log("input cleanup: " + released.error().message);
  if (auto r = prepared.TakeRelease()) inputs_.push_back(std::move(r));
  if (opts_.flush) opts_.flush();
  return {};
}

failure::Status Filtered::Stop() {
  std::lock_guard lock(mu_);
  std::vector<failure::Error> errs;
  Collect(errs, core_->Stop());
  if (!core_->Running()) Collect(errs, ReleaseInputsLocked());
  if (opts_.flush) opts_.flush();
  return Join(errs);
}

failure::Status Filtered::ReleaseInputsLocked() {
  std::vector<failure::Error> errs;
  std::vector<std::function<failure::Status()>> failed;
  for (auto& r : inputs_) {
    if (auto s = r(); !s) {
      errs.push_back(s.error());
      failed.push_back(std::move(r));
    }
  }
  inputs_ = std::move(failed);
  return Join(errs);
}

std::size_t Filtered::held_inputs() {
  std::lock_guard lock(mu_);
  return inputs_.size();
}

void Filtered::SetLogSink(core::LogSink sink) {
  if (auto* c = As<core::LogSource>()) c->SetLogSink(std::move(sink));
}

void Filtered::SetLogLevel(std::string_view level) {
  if (auto* c = As<core::LogLeveler>()) c->SetLogLevel(level);
}

failure::Status Filtered::CloseConnection(std::string_view id) {
  if (auto* c = As<core::Stats>()) return c->CloseConnection(id);
  return failure::Fail("core has no stats", failure::kUnsupported);
}

failure::Result<std::vector<core::Connection>> Filtered::Connections() {
  if (auto* c = As<core::Stats>()) return c->Connections();
  return failure::Fail("core has no stats", failure::kUnsupported);
}

failure::Result<core::Traffic> Filtered::Totals() {
  if (auto* c = As<core::Stats>()) return c->Totals();
  return failure::Fail("core has no stats", failure::kUnsupported);
}

failure::Result<core::ClosedPage> Filtered::ClosedConnections(std::uint64_t since) {
  if (auto* c = As<core::History>()) return c->ClosedConnections(since);
  // An empty page with the cursor unchanged; the refusal is the message.
  (void)since;
  return failure::Fail("core keeps no connection history", failure::kUnsupported);
}

failure::Result<std::string> Filtered::Fetch(const core::Context& ctx, std::string_view outbound,
                                             std::string_view url) {
  if (auto* c = As<core::Fetcher>()) return c->Fetch(ctx, outbound, url);
  return failure::Fail("core cannot fetch", failure::kUnsupported);
}

core::DownloadResult Filtered::Download(const core::Context& ctx, std::string_view outbound, std::string_view url,
                                        std::int64_t max) {
  if (auto* c = As<core::Downloader>()) return c->Download(ctx, outbound, url, max);
  core::DownloadResult r;
  r.error = failure::Error{std::string(failure::kUnsupported), "core cannot measure downloads", {}};
  return r;
}

failure::Result<core::DNSResponse> Filtered::QueryDNS(const core::Context& ctx, std::string_view name,
                                                      std::string_view qtype) {
  if (auto* c = As<core::DNSResolver>()) return c->QueryDNS(ctx, name, qtype);
  return failure::Fail("core cannot answer DNS queries", failure::kUnsupported);
}

failure::Result<core::GroupProbe> Filtered::ProbeGroup(const core::Context& ctx, std::string_view group,
                                                       std::string_view dest, bool dry_run) {
  if (auto* c = As<core::GroupProber>()) return c->ProbeGroup(ctx, group, dest, dry_run);
  return failure::Fail("core cannot probe groups", failure::kUnsupported);
}

failure::Result<core::ProbeResponse> Filtered::Probe(const core::Context& ctx, std::string_view outbound,
                                                     const core::ProbeRequest& request) {
  if (auto* c = As<core::Prober>()) return c->Probe(ctx, outbound, request);
  return failure::Fail("core cannot check services", failure::kUnsupported);
}

failure::Result<std::string> Filtered::NetworkState() {
  std::lock_guard lock(mu_);
  tree::Tree out = tree::Tree::object();
  OSTREL_TRY_ASSIGN(auto dns, ReadOptional(JoinPath(opts_.dir, "dns-report.json")));
  if (dns) {
    auto t = tree::ReadJSON(*dns);
    if (!t || !t->is_object()) return failure::Fail("dns-report.json: invalid DNS change record", failure::kInvalid);
    out["dns"] = std::move(*t);
  }
  OSTREL_TRY_ASSIGN(auto session, ReadOptional(JoinPath(opts_.dir, "network-session.json")));
  if (session) {
    auto t = tree::ReadJSON(*session);
    if (!t || !t->is_object()) return failure::Fail("invalid network session record", failure::kInvalid);
    auto at = t->find("started_at");
    const bool zero = at == t->end() || !at->is_string() || at->get<std::string>().empty() ||
                      at->get<std::string>().starts_with("0001-01-01T00:00:00");
    if (zero) return failure::Fail("invalid network session record", failure::kInvalid);
    out["session"] = std::move(*t);
  }
  return tree::WriteJSON(out);
}

// --- Serve ---

failure::Status Serve(const core::Context& ctx, const ServeOptions& o) {
  if (o.socket.empty() || o.dir.empty() || o.owner_home.empty() || o.core == nullptr) {
    return failure::Fail("helper: socket, dir, owner home and core are required");
  }
  struct stat before {};
  const bool fresh = ::lstat(o.dir.c_str(), &before) != 0;
  OSTREL_RETURN_IF_ERROR(MkdirAll(CleanPath(o.dir), 0700));
  if (fresh) {
    // A folder the helper made is its installer's to take over and remove.
    const std::string mark = JoinPath(o.dir, kMadeMark);
    if (int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  }
  const std::string sock_dir = CleanPath(o.socket + "/..");
  OSTREL_RETURN_IF_ERROR(MkdirAll(sock_dir, 0755));

  if (auto cleared = RemoveLeftoverRoutes(o.dir); !cleared) {
    Log("removing leftover routing rules: " + cleared.error().message);
  }

  auto engine = std::make_shared<Filtered>(o);
  remote::Handler handler(engine, std::string(version::kVersion));
  remote::Server::Options so;
  so.socket = o.socket;
  so.owner_uid = o.owner_uid;
  so.header_timeout = std::chrono::seconds(10);
  // Decided on the peer's credentials before a byte of the request is read.
  so.admit = [owner = o.owner_uid](int fd) {
    auto uid = remote::PeerUID(fd);
    if (uid && (static_cast<long long>(*uid) == owner || *uid == 0)) return true;
    const long long shown = uid ? static_cast<long long>(*uid) : -1;
    const std::string why = uid ? "<nil>" : uid.error().message;
    Log(strfmt::Sprintf("refused a connection from uid %d (%s)", shown, why));
    return false;
  };
  OSTREL_TRY_ASSIGN(auto server, remote::Server::Listen(std::move(so), handler.AsServe()));
  Log("serving local endpoint " + o.socket);
  if (o.ready) o.ready();

  std::mutex m;
  std::condition_variable cv;
  auto reg = ctx.OnCancel([&] {
    std::lock_guard l(m);
    cv.notify_all();
  });
  {
    std::unique_lock l(m);
    while (!ctx.Done()) cv.wait_for(l, std::chrono::milliseconds(200));
  }
  server->Stop();
  if (auto s = engine->Stop(); !s) Log("shutdown recovery: " + s.error().message);
  ::unlink(o.socket.c_str());
  return {};
}

}  // namespace ostrel::helper
