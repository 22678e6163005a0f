// The observe slice's rows of the route table.

#include <utility>

#include "internal/daemon/observe/observe.h"
#include "internal/diagzip/diagzip.h"
#include "internal/failure/try.h"
#include "internal/strfmt/format.h"

namespace ostrel::daemon::observe {

namespace {

constexpr std::int64_t kMostProfileSeconds = 60;

void DiagnosticsDownload(Operations& ops, const Request& r, ResponseWriter& w) {
  // The report is built whatever the parameters say.
  auto report = ops.Diagnostics();
  if (!report) {
    WriteError(w, report.error());
    return;
  }
  const std::string format = Query(r.query).Get("format");
  if (format.empty() || format == "json") {
    WriteJSON(w, 200, report->report);
    return;
  }
  if (format != "zip") {
    WriteError(w, api::NewError(api::kBadRequest, strfmt::Sprintf("unknown format %q", format), "format is json or zip"));
    return;
  }
  auto zip = ops.Bundle(*report);
  if (!zip) {
    WriteError(w, zip.error());
    return;
  }
  w.SetHeader("Content-Type", "application/zip");
  w.SetHeader("Cache-Control", "no-store");
  w.SetHeader("Content-Disposition",
              "attachment; filename=\"" + diagzip::Filename(report->generated_at) + ".zip\"");
  w.WriteHeader(200);
  w.Write(*zip);
}

}  // namespace

std::vector<Route> Routes(Operations& ops) {
  Operations* s = &ops;
  std::vector<Route> t;
  t.push_back({"POST /v1/diagnose", JSONRoute([s](const Request&, const core::Context& ctx) -> api::Result<api::Diagnosis> {
                 return s->Diagnose(ctx);
               })});
  t.push_back({"GET /v1/diagnostics", [s](const Request& r, ResponseWriter& w, const core::Context&) {
                 DiagnosticsDownload(*s, r, w);
               }});
  t.push_back({"GET /v1/diagnostics/profile",
               JSONRoute([s](const Request& r, const core::Context& ctx) -> api::Result<api::CPUReport> {
                 std::int64_t seconds = 0;  // the operation's default
                 if (const std::string v = Query(r.query).Get("seconds"); !v.empty()) {
                   auto n = WholeInt(v);
                   if (!n || *n <= 0) {
                     return std::unexpected(api::NewError(api::kBadRequest, strfmt::Sprintf("bad seconds %q", v),
                                                          strfmt::Sprintf("use 1 to %d seconds", kMostProfileSeconds)));
                   }
                   seconds = *n;
                 }
                 return s->Profile(ctx, seconds);
               })});
  t.push_back({"POST /v1/check",
               JSONRoute([s](const Request& r, const core::Context& ctx) -> api::Result<std::vector<api::SiteResult>> {
                 api::CheckRequest req;
                 OSTREL_RETURN_IF_ERROR(Decode(r, req));
                 return s->CheckSites(ctx, std::move(req.sites));
               })});
  t.push_back({"GET /v1/apps", JSONRoute([s](const Request&, const core::Context&) -> api::Result<api::AppList> {
                 return s->Apps();
               })});
  t.push_back({"GET /v1/apps/icon", [s](const Request& r, ResponseWriter& w, const core::Context&) {
                 auto png = s->AppIcon(Query(r.query).Get("path"));
                 if (!png) {
                   WriteError(w, png.error());
                   return;
                 }
                 w.SetHeader("Content-Type", "image/png");
                 w.SetHeader("Cache-Control", "private, max-age=86400");
                 w.WriteHeader(200);
                 w.Write(*png);
               }});
  t.push_back({"GET /v1/requests", JSONRoute([s](const Request& r, const core::Context&) -> api::Result<api::RequestList> {
                 return s->Requests(Query(r.query));
               })});
  return t;
}

}  // namespace ostrel::daemon::observe
