/*
 * Answers the helper's POST requests by looking up the path in a table of closures and turning
 * each result into an HTTP response. Serve finds the route, the route decodes its body, asks the
 * engine and encodes the answer, and a failure at any of these steps travels back as a Result that
 * Serve writes as an error record. Optional engine abilities are found by a cast at request time,
 * so a plain engine still gets every route and refuses the ones it cannot do. The log ring is
 * shared with the engine's sink, which the constructor installs.
 */
#include "internal/core/remote/handler.h"

#include <utility>

#include "internal/core/dual/dual.h"
#include "internal/core/probe.h"
#include "internal/core/remote/protocol.h"
#include "internal/failure/try.h"
#include "internal/netaddr/addr.h"
#include "internal/netaddr/url.h"
#include "internal/strfmt/format.h"

namespace ostrel::remote {

namespace {

using failure::Fail;
using Result = failure::Result<std::string>;

// The answer of routes that return nothing; Serve adds the newline, so the client reads "{}\n".
constexpr std::string_view kEmpty = "{}";

// Decodes a request body into the route's own type. Routes that take no fields never call it, so
// "/stop" works with an empty body.
template <class T>
failure::Result<T> Body(const Request& r) {
  // Tested before decoding, so an oversized request is reported as such and not as a JSON error.
  if (r.too_large) return Fail("http: request body too large");
  return ReadBody<T>(r.body);
}

// The helper dials as root: a fetch may only name a web address.
failure::Status CheckFetchURL(std::string_view raw) {
  auto u = netaddr::ParseURLQuiet(raw);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname().empty()) {
    return Fail("fetch: only http and https URLs");
  }
  return failure::Ok();
}

// A group probe measures through every member, so it may not be aimed at
// this machine or its networks; names are refused when they are dialled.
failure::Status CheckProbeDest(std::string_view dest) {
  std::string host(dest);
  // A dest that does not split into host and port is taken whole as the host. "[::1]:443" yields
  // "::1", which the address parser can read.
  if (auto hp = netaddr::SplitHostPort(dest)) host = hp->host;
  if (auto a = netaddr::Addr::Parse(host); a && core::IsLocalAddress(*a)) {
    return Fail(strfmt::Sprintf("dest %q: a local address", dest));
  }
  return failure::Ok();
}

// Asks whether the engine also implements another interface. The result is null when it does not,
// and otherwise a borrowed pointer that lives as long as the engine.
template <class Cap>
Cap* As(const std::shared_ptr<core::Core>& e) {
  return dynamic_cast<Cap*>(e.get());
}

}  // namespace

// Only a list of names: requests are dispatched through routes_, so a new route has to be entered
// in both places.
const std::vector<std::string_view>& Handler::Routes() {
  static const std::vector<std::string_view> kRoutes = {
      "/info",   "/network-state", "/check",  "/start",  "/stop",  "/groups", "/select",
      "/test",   "/group-probe",   "/totals", "/connections",      "/connection-count",
      "/closed", "/logs",          "/close",  "/fetch",  "/probe", "/dns",    "/download"};
  return kRoutes;
}

// applied_ starts at the info rank to match the level set below; otherwise the first "/logs"
// request for "info" would set it again.
Handler::Handler(std::shared_ptr<core::Core> engine, std::string ostrel_version)
    : engine_(std::move(engine)),
      ostrel_version_(std::move(ostrel_version)),
      ring_(core::NewLogRing(kRingLines, kRingBytes)),
      applied_(core::kRankInfo) {
  if (auto* src = As<core::LogSource>(engine_)) {
    // The sink holds its own reference to the ring, not to the handler, so the ring stays alive
    // for as long as the engine keeps the sink.
    src->SetLogSink([ring = ring_](const core::LogLine& line) { ring->Add(line); });
  }
  if (auto* lv = As<core::LogLeveler>(engine_)) lv->SetLogLevel("info");

  // e names the member engine_, so the closures' [&e] refers to that member and stays valid after
  // the constructor returns. The deleted copy operations keep it, and the captured this, in place.
  auto& e = engine_;
  routes_ = {
      {"/info",
       [this](const Request&, const core::Context&) -> Result {
         InfoResp info{engine_->Name(), engine_->Version(), engine_->Running(), ostrel_version_};
         return WriteBody(info);
       }},
      {"/network-state",
       [&e](const Request&, const core::Context&) -> Result {
         auto* n = As<dual::NetworkReporter>(e);
         if (!n) return Fail("helper has no network change report");
         // Passed on as the engine wrote it, without WriteBody: the string has to be JSON already.
         return n->NetworkState();
       }},
      {"/check",
       [&e](const Request& r, const core::Context& ctx) -> Result {
         OSTREL_TRY_ASSIGN(auto req, Body<StartReq>(r));
         // An engine with the context form can drop the work when the request's context ends; the
         // plain Check has no context to watch.
         OSTREL_RETURN_IF_ERROR(As<ConfigContextCore>(e) ? As<ConfigContextCore>(e)->CheckContext(ctx, req.config.data)
                                                         : e->Check(req.config.data));
         return std::string(kEmpty);
       }},
      {"/start",
       [&e](const Request& r, const core::Context& ctx) -> Result {
         OSTREL_TRY_ASSIGN(auto req, Body<StartReq>(r));
         OSTREL_RETURN_IF_ERROR(As<ConfigContextCore>(e) ? As<ConfigContextCore>(e)->StartContext(ctx, req.config.data)
                                                         : e->Start(req.config.data));
         return std::string(kEmpty);
       }},
      {"/stop",
       [&e](const Request&, const core::Context&) -> Result {
         OSTREL_RETURN_IF_ERROR(e->Stop());
         return std::string(kEmpty);
       }},
      {"/groups",
       [&e](const Request&, const core::Context&) -> Result {
         OSTREL_TRY_ASSIGN(auto g, e->Groups());
         return WriteBody(g);
       }},
      {"/select",
       [&e](const Request& r, const core::Context&) -> Result {
         OSTREL_TRY_ASSIGN(auto req, Body<SelectReq>(r));
         OSTREL_RETURN_IF_ERROR(e->Select(req.group, req.member));
         return std::string(kEmpty);
       }},
      {"/test",
       [&e](const Request& r, const core::Context& ctx) -> Result {
         OSTREL_TRY_ASSIGN(auto req, Body<TestReq>(r));
         OSTREL_TRY_ASSIGN(auto d, e->Test(ctx, req.names, req.url, std::chrono::milliseconds(req.timeout_ms)));
         return WriteBody(d);
       }},
      {"/group-probe",
       [&e](const Request& r, const core::Context& ctx) -> Result {
         OSTREL_TRY_ASSIGN(auto req, Body<GroupProbeReq>(r));
         auto* p = As<core::GroupProber>(e);
         if (!p) return Fail("core cannot probe groups");
         // Decoding, ability, destination, in that order: an engine without group probes says so
         // even for a local dest, and the prober never sees a refused one.
         OSTREL_RETURN_IF_ERROR(CheckProbeDest(req.dest));
         OSTREL_TRY_ASSIGN(auto g, p->ProbeGroup(ctx, req.group, req.dest, req.dry_run));
         return WriteBody(g);
       }},
      {"/totals",
       [&e](const Request&, const core::Context&) -> Result {
         auto* st = As<core::Stats>(e);
         if (!st) return Fail("core has no stats");
         OSTREL_TRY_ASSIGN(auto t, st->Totals());
         return WriteBody(TotalsResp{t.up, t.down});
       }},
      {"/connections",
       [&e](const Request&, const core::Context&) -> Result {
         auto* st = As<core::Stats>(e);
         if (!st) return Fail("core has no stats");
         OSTREL_TRY_ASSIGN(auto c, st->Connections());
         return WriteBody(c);
       }},
      {"/connection-count",
       [&e](const Request&, const core::Context&) -> Result {
         auto* st = As<core::Stats>(e);
         if (!st) return Fail("core has no stats");
         // A counter avoids building the whole list just to measure it. Stats is still required
         // first, so an engine with a counter but no stats is refused.
         if (auto* cc = As<core::ConnCounter>(e)) {
           OSTREL_TRY_ASSIGN(auto n, cc->ConnectionCount());
           return WriteBody(CountResp{n});
         }
         OSTREL_TRY_ASSIGN(auto c, st->Connections());
         return WriteBody(CountResp{static_cast<std::int64_t>(c.size())});
       }},
      {"/closed",
       [&e](const Request& r, const core::Context&) -> Result {
         OSTREL_TRY_ASSIGN(auto req, Body<ClosedReq>(r));
         auto* h = As<core::History>(e);
         if (!h) return Fail("core keeps no connection history");
         OSTREL_TRY_ASSIGN(auto page, h->ClosedConnections(req.since));
         // next is the cursor for the client's following request, sent back as since.
         return WriteBody(ClosedResp{std::move(page.connections), page.next});
       }},
      {"/logs", [this](const Request& r, const core::Context&) -> Result { return Logs(r); }},
      {"/close",
       [&e](const Request& r, const core::Context&) -> Result {
         OSTREL_TRY_ASSIGN(auto req, Body<CloseReq>(r));
         auto* st = As<core::Stats>(e);
         if (!st) return Fail("core has no stats");
         OSTREL_RETURN_IF_ERROR(st->CloseConnection(req.id));
         return std::string(kEmpty);
       }},
      {"/fetch",
       [&e](const Request& r, const core::Context& ctx) -> Result {
         OSTREL_TRY_ASSIGN(auto req, Body<FetchReq>(r));
         auto* f = As<core::Fetcher>(e);
         if (!f) return Fail("core cannot fetch");
         OSTREL_RETURN_IF_ERROR(CheckFetchURL(req.url));
         OSTREL_TRY_ASSIGN(auto b, f->Fetch(ctx, req.outbound, req.url));
         // The Bytes wrapper makes the body a base64 JSON string, so arbitrary content survives
         // the encoding: "ok" is sent as "b2s=".
         return WriteBody(core::Bytes{std::move(b)});
       }},
      {"/probe",
       [&e](const Request& r, const core::Context& ctx) -> Result {
         OSTREL_TRY_ASSIGN(auto req, Body<ProbeReq>(r));
         auto* p = As<core::Prober>(e);
         if (!p) return Fail("core cannot check services");
         // The request is validated before the engine sees it; a PUT, for example, never reaches
         // Probe.
         OSTREL_RETURN_IF_ERROR(core::ValidateProbe(req.req));
         OSTREL_TRY_ASSIGN(auto a, p->Probe(ctx, req.outbound, req.req));
         return WriteBody(a);
       }},
      {"/dns",
       [&e](const Request& r, const core::Context& ctx) -> Result {
         OSTREL_TRY_ASSIGN(auto req, Body<DnsReq>(r));
         auto* d = As<core::DNSResolver>(e);
         if (!d) return Fail("core cannot answer DNS queries");
         OSTREL_TRY_ASSIGN(auto a, d->QueryDNS(ctx, req.name, req.type));
         return WriteBody(a);
       }},
      {"/download",
       [&e](const Request& r, const core::Context& ctx) -> Result {
         OSTREL_TRY_ASSIGN(auto req, Body<FetchReq>(r));
         auto* d = As<core::Downloader>(e);
         if (!d) return Fail("core cannot measure downloads");
         OSTREL_RETURN_IF_ERROR(CheckFetchURL(req.url));
         auto a = d->Download(ctx, req.outbound, req.url, req.max);
         // Download reports failure inside its result and not as a Result, so the error is lifted
         // out by hand.
         if (a.error) return Fail(*a.error);
         return WriteBody(DownloadResp{a.bytes, a.took.count()});
       }},
  };
}

// Serves lines after the client's cursor and, on the way, moves ring and engine to the level asked
// for. An unlisted level such as "fatal" only filters the answer.
failure::Result<std::string> Handler::Logs(const Request& r) {
  OSTREL_TRY_ASSIGN(auto req, Body<LogsReq>(r));
  bool listed = false;
  for (auto name : core::LogLevels()) listed = listed || name == req.level;
  if (listed) {
    const int rank = core::LevelRank(req.level);
    // exchange stores the new rank and returns the old one, so repeated polls at one level set
    // nothing. From info, a first "debug" request differs and is applied; the second finds its own
    // rank and skips.
    if (applied_.exchange(rank) != rank) {
      ring_->SetLevel(req.level);
      if (auto* lv = As<core::LogLeveler>(engine_)) lv->SetLogLevel(req.level);
    }
  }
  auto page = ring_->Since(req.since, req.level);
  return WriteBody(LogsResp{std::move(page.lines), page.last, ring_->Boot()});
}

// Paths must match exactly. The nullptr becomes an empty function, which Serve tests before
// calling.
Handler::Route Handler::Find(std::string_view path) const {
  for (const auto& [p, route] : routes_) {
    if (p == path) return route;
  }
  return nullptr;
}

Response Handler::Serve(const Request& request, const core::Context& ctx) {
  // The path is looked up before the method is tested, so a GET of an unknown path is a 404 and
  // not a 405.
  Route route = Find(request.path);
  if (!route) return Response{404, "text/plain; charset=utf-8", "404 page not found\n", {}};
  if (request.method != "POST") {
    return Response{405, "text/plain; charset=utf-8", "Method Not Allowed\n", {{"Allow", "POST"}}};
  }
  auto body = route(request, ctx);
  // Every route failure is a 500, malformed JSON included; the client tells them apart by the
  // message.
  if (!body) return Response{500, "application/json", WriteBody(ErrResp{body.error().message}) + "\n", {}};
  body->push_back('\n');
  return Response{200, "application/json", std::move(*body), {}};
}

Server::Serve Handler::AsServe() {
  return [this](const Request& r, const core::Context& ctx) { return Serve(r, ctx); };
}

}  // namespace ostrel::remote
