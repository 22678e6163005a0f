// The download rows: the diagnostics report (JSON or ZIP), the CPU profile
// and app icons.

#include <time.h>

#include <cstdio>
#include <string>

#include "internal/daemon/server_routes.h"

namespace ostrel::daemon {

namespace {

constexpr std::int64_t kMostProfileSeconds = 60;

}  // namespace

// Names the download by UTC time, so the result does not depend on the machine's time zone.
// tm_year counts from 1900 and tm_mon from 0, hence the additions: month 0 prints as 01. The
// extension is left to the caller.
std::string DiagnosticsFilename(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  ::gmtime_r(&secs, &utc);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "ostrel-diagnostics-%04d%02d%02d-%02d%02d%02d", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return buf;
}

httpserve::Handler DiagnosticsRoute(Operations& ops) {
  return [s = &ops](const Request& r, ResponseWriter& w, const core::Context&) {
    // The report is built whatever the parameters say.
    auto report = s->Diagnostics();
    if (!report) {
      WriteError(w, report.error());
      return;
    }
    // Read after the report is built, so a failed report is answered with its own error even when
    // the format is unknown too.
    const std::string format = Query(r.query).Get("format");
    if (format.empty() || format == "json") {
      WriteJSON(w, 200, report->report);
      return;
    }
    if (format != "zip") {
      WriteError(w, Errorf(api::kBadRequest, "format is json or zip", "unknown format %q", format));
      return;
    }
    // Packed from the report already in hand, whose generated_at also names the file. Headers wait
    // until this has succeeded, so a failure can still be answered as an error.
    auto zip = s->DiagnosticsZip(*report);
    if (!zip) {
      WriteError(w, zip.error());
      return;
    }
    w.SetHeader("Content-Type", "application/zip");
    w.SetHeader("Cache-Control", "no-store");
    w.SetHeader("Content-Disposition",
                "attachment; filename=\"" + DiagnosticsFilename(report->generated_at) + ".zip\"");
    w.WriteHeader(200);
    w.Write(*zip);
  };
}

httpserve::Handler ProfileRoute(Operations& ops) {
  return JSONRoute([s = &ops](const Request& r, const core::Context& ctx) -> api::Result<tree::Tree> {
    std::int64_t seconds = 0;  // the operation's default
    if (const std::string v = Query(r.query).Get("seconds"); !v.empty()) {
      auto n = WholeInt(v);
      // An explicit 0 is refused, because 0 is what Profile() receives when the parameter is
      // absent.
      if (!n || *n <= 0) {
        return std::unexpected(Errorf(api::kBadRequest, strfmt::Sprintf("use 1 to %d seconds", kMostProfileSeconds),
                                      "bad seconds %q", v));
      }
      seconds = *n;
    }
    return s->Profile(ctx, seconds);
  });
}

httpserve::Handler AppIconRoute(Operations& ops) {
  return [s = &ops](const Request& r, ResponseWriter& w, const core::Context&) {
    auto png = s->AppIcon(Query(r.query).Get("path"));
    if (!png) {
      WriteError(w, png.error());
      return;
    }
    w.SetHeader("Content-Type", "image/png");
    // 86400 seconds let the client reuse an icon for one day; "private" keeps it out of shared
    // caches.
    w.SetHeader("Cache-Control", "private, max-age=86400");
    w.WriteHeader(200);
    w.Write(*png);
  };
}

}  // namespace ostrel::daemon
