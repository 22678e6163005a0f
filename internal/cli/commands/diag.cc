// The diagnostics export: the service's redacted report written as a ZIP
// or JSON file, or printed, with an optional CPU profile in the ZIP.

#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "internal/api/observe.h"
#include "internal/cli/call.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/commands/format.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/diagzip/diagzip.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::cli::commands {

namespace {

// Used for both the check and its message. The help text in DiagRows spells out "1 to 60" by hand,
// so a new limit has to be changed there as well.
constexpr std::int64_t kMostProfileSeconds = 60;

// What the export wrote, or would write in a dry run.
struct DiagWritten {
  std::string output;
  std::string format;
  // Size of the content as built. In a dry run with --profile it covers the report alone, since
  // the profile is not recorded.
  std::int64_t bytes = 0;
  std::int64_t logs = 0;
  std::int64_t events = 0;
  std::string version;
  // Seconds asked for, with 0 meaning no profile. It is filled in for a dry run too, so the
  // summary can mention it.
  std::int64_t profile = 0;
  bool dry_run = false;

  // The JSON keys of the result. A zero profile is left out, while the other fields are written
  // even when zero, empty or false.
  static constexpr auto kFields = std::tuple{
      tree::Always("output", &DiagWritten::output),  tree::Always("format", &DiagWritten::format),
      tree::Always("bytes", &DiagWritten::bytes),    tree::Always("logs", &DiagWritten::logs),
      tree::Always("events", &DiagWritten::events),  tree::Always("version", &DiagWritten::version),
      tree::Omitempty("profile_seconds", &DiagWritten::profile), tree::Always("dry_run", &DiagWritten::dry_run),
  };
};

// For errors the user can cure by changing a flag or path, each with a hint; a bad answer from the
// service is reported as kInternal instead.
api::Error Refused(std::string message, std::string suggestion) {
  return api::NewError(api::kBadRequest, std::move(message), std::move(suggestion));
}

// From the last "." of the last path element; empty when it has none.
std::string Extension(std::string_view path) {
  // Cutting at the last slash first keeps dots in folder names out: "out.d/report" gives "" and
  // not ".d/report".
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  // Lower case lets "r.JSON" count as ".json".
  return dot == std::string_view::npos ? std::string() : text::AsciiLower(last.substr(dot));
}

// The report as indented JSON with "<", ">" and "&" escaped, and a line break.
std::string ReportJSON(const tree::Tree& report) {
  std::string out;
  for (char c : tree::WriteJSON(report, 2)) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out + "\n";
}

// A missing key, or one that is not an array, counts as 0, so an incomplete report can still be
// exported.
std::int64_t Count(const tree::Tree& report, const char* key) {
  auto it = report.find(key);
  return it != report.end() && it->is_array() ? static_cast<std::int64_t>(it->size()) : 0;
}

// Checks the flags that need no report, fetches the report, settles the file name, builds the
// content and then writes it. The file is touched last, so a failure in any earlier step leaves an
// existing one as it was.
api::Result<Value> ExportDiagnostics(const core::Context& ctx, Env& env) {
  std::string output = env.Str("output");
  if (!output.empty() && output != "-") OSTREL_RETURN_IF_ERROR(CheckOutputPath(output));
  const std::int64_t profile = env.Int("profile");
  // 0 stands for no profile, so the range check applies to other values only: -1 and 61 are
  // refused.
  if (profile != 0) {
    if (profile < 1 || profile > kMostProfileSeconds) {
      return std::unexpected(Refused(strfmt::Sprintf("--profile %d: use 1 to %d seconds", profile, kMostProfileSeconds),
                                     "for example --profile 15"));
    }
    // "-" is tested by itself because its extension is empty. Other endings such as .txt pass here
    // and are refused once the report has arrived.
    if (output == "-" || Extension(output) == ".json") {
      return std::unexpected(
          Refused("--profile adds files to the .zip report", "leave out --output, or name a .zip file"));
    }
  }
  client::RawJSON raw;
  OSTREL_RETURN_IF_ERROR(Call(ctx, env, api::routes::kGetDiagnostics, nullptr, &raw));
  auto parsed = tree::ReadJSON(raw.bytes);
  // The lookups by key further down rely on an object.
  if (!parsed || !parsed->is_object()) {
    return std::unexpected(api::NewError(api::kInternal, "the service answered a report that is not a JSON object"));
  }
  const tree::Tree report = std::move(*parsed);
  // Returns the report itself, not a DiagWritten; HumanDiag tells the two apart. No file is
  // involved, so the dry-run flag is not consulted on this path.
  if (output == "-") return Value::Json(report);

  auto at = tree::Decode<core::Instant>(report.value("generated_at", tree::Tree()));
  // A missing or unreadable time falls back to the clock. The same instant names the default file
  // and is handed to the zip.
  const auto generated_at = at ? std::chrono::time_point_cast<std::chrono::system_clock::duration>(at->at)
                               : std::chrono::system_clock::now();
  if (output.empty()) output = diagzip::Filename(generated_at) + ".zip";
  // Checked after the default name is filled in, so one test covers both; the default ends in .zip
  // and passes.
  const std::string ext = Extension(output);
  if (ext != ".json" && ext != ".zip") {
    return std::unexpected(Refused(strfmt::Sprintf("--output %q: the report is a .zip or a .json file", output),
                                   "name the file report.zip or report.json, or use --output - for JSON on stdout"));
  }
  // A dry run still builds the content, to report its size, but skips the profile request and the
  // write.
  const bool dry_run = DryRun(env);
  DiagWritten w{.output = output,
                .logs = Count(report, "logs"),
                .events = Count(report, "events"),
                .version = report.value("version", std::string()),
                .profile = profile,
                .dry_run = dry_run};
  std::string content;
  if (ext == ".json") {
    content = ReportJSON(report);
    w.format = "json";
  } else {
    std::vector<diagzip::File> extra;
    if (profile > 0 && !dry_run) {
      api::CPUReport cpu;
      // The seconds go into the query, for example /v1/diagnostics/profile?seconds=2. An error
      // here ends the export before anything is written.
      OSTREL_RETURN_IF_ERROR(Call(ctx, env, "GET",
                                  std::string(api::routes::kGetDiagnosticsProfile.path) + "?seconds=" +
                                      std::to_string(profile),
                                  nullptr, &cpu));
      // HumanDiag names these two entries in its summary, so keep the names in step.
      extra.push_back({"goroutines.txt", std::move(cpu.goroutines)});
      extra.push_back({"cpu.pprof", std::move(cpu.cpu.data)});
    }
    auto zip = diagzip::Zip(report, generated_at, extra);
    if (!zip) return std::unexpected(api::NewError(api::kInternal, zip.error().message));
    content = std::move(*zip);
    w.format = "zip";
  }
  w.bytes = static_cast<std::int64_t>(content.size());
  if (!dry_run) {
    // Mode 0600 lets only the owner read and write the file.
    if (auto s = WriteFileMode(output, content, 0600); !s) {
      return std::unexpected(Refused(s.error().message, "choose a writable path"));
    }
  }
  return Value::Of(w);
}

void HumanDiag(std::string& out, const Value& v) {
  auto w = v.As<DiagWritten>();
  // Both file branches of the export set format, so an empty one means the value is the printed
  // report and not a summary.
  if (!w || w->format.empty()) {
    out += ReportJSON(v.json());  // the report itself, for --output -
    return;
  }
  out += strfmt::Sprintf("%s %s (%s, %d bytes): %d log lines, %d events; no passwords, UUIDs, tokens or subscription URLs\n",
                         std::string(w->dry_run ? "would write" : "wrote"), w->output, w->format, w->bytes, w->logs,
                         w->events);
  // Says "with" in a dry run as well, because profile holds what was asked for.
  if (w->profile >= 1) {
    out += strfmt::Sprintf(
        "with %ds of CPU profile (cpu.pprof) and the goroutine stacks (goroutines.txt): code locations only\n",
        w->profile);
  }
}

// --- the rows of these commands ---

using rows::Number;
using rows::Text;

std::vector<Command> DiagRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "diag",
      .verb = "export",
      .summary = "save a report for support: version, system, settings and profile summary (names and counts), "
                 "recent logs, events and errors; secrets are left out",
      .flags =
          {
              Text("output",
                   "file to write: .zip (diagnostics.json and logs.txt) or .json, mode 0600; an existing file is replaced; - prints the JSON (default: "
                   "ostrel-diagnostics-<time>.zip here)"),
              Number("profile",
                     "also record for this many seconds (1 to 60) where Ostrel spends its time, for high CPU use or "
                     "a hang: adds a stack dump of every task and a CPU profile (code locations only) to the .zip"),
          },
      .dry_run = true,
      .examples = {"ostrel diag export", "ostrel diag export --output report.json", "ostrel diag export --output -",
                   "ostrel diag export --profile 15"},
  });
  return r;
}

}  // namespace

// The name must stay the same as the noun and verb in DiagRows, since the row and the handler are
// registered separately.
void RegisterDiag() {
  RegisterRows(DiagRows());
  Register("diag export", ExportDiagnostics, HumanDiag);
}

}  // namespace ostrel::cli::commands
