// The node noun: listing, sharing, exporting, importing, removing, delays,
// tests, display names, chains and exit locations.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "internal/cli/call.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/commands/format.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/export/export.h"
#include "internal/failure/try.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::cli::commands {

namespace {

// --- what the renderers read of the answers ---

// An export answer, with what the command adds when it writes a file.
struct ExportView {
  // The service's own answer. The codec below flattens it, which is why kFields names just the two
  // additions.
  export_::Result result;
  // NodeExportRun adds "output" and "dry_run" to the JSON by key, not through this struct, so a
  // renamed key has to change there, here and in HumanExport.
  std::string output;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("output", &ExportView::output),
      tree::Omitempty("dry_run", &ExportView::dry_run),
  };
};

}  // namespace
}  // namespace ostrel::cli::commands

namespace ostrel::tree {
// Reads and writes the fields of result on the same level as output and dry_run, so one object
// holds "content", "nodes" and "output" side by side. The specialization has to stand in
// ostrel::tree and ahead of the first Render<ExportView>, hence the unnamed namespace closed
// before it and opened again after it.
template <>
struct TreeCodec<cli::commands::ExportView>
    : FlatCodec<cli::commands::ExportView, &cli::commands::ExportView::result> {};
}  // namespace ostrel::tree

namespace ostrel::cli::commands {
namespace {

// --- handlers ---

// "manual" is the profile's own nodes; a bare name is a subscription.
std::string SourceQuery(const std::string& source) {
  // An empty result means no filter, because Query leaves out parameters with an empty value. The
  // comparison is case-sensitive: "all" lifts the filter, while "All" becomes "subscription:All".
  if (source.empty() || source == "all") return "";
  // These two words are taken before subscription names are considered, so a subscription that is
  // itself called "manual" is reached by writing "subscription:manual".
  if (source == "manual" || source == "profile") return "profile";
  // 13 is the length of "subscription:", so the bare prefix passes through unchanged instead of
  // becoming "subscription:subscription:".
  if (source.size() >= 13 && source.starts_with("subscription:")) return source;
  return "subscription:" + source;
}

// Asks for the list with the filters in the query string; the matching and cutting is left to the
// service. The answer stays a plain tree, so fields that HumanNodes does not read still reach JSON
// output.
api::Result<Value> NodeListRun(const core::Context& ctx, Env& env) {
  // 0, which is also what an absent flag gives, turns into an empty string and drops out of the
  // query. Other values are sent as they are, negative ones included: -1 goes out as limit=-1.
  const std::int64_t limit = env.Int("limit");
  const std::string path =
      api::routes::kGetNodes.Target(Query({{"secrets", env.Bool("secrets") ? "true" : ""},
                                           {"source", SourceQuery(env.Str("source"))},
                                           {"q", env.Str("q")},
                                           {"limit", limit != 0 ? std::to_string(limit) : ""}}));
  return Do<tree::Tree>(ctx, env, "GET", path);
}

api::Result<Value> NodeShareRun(const core::Context& ctx, Env& env) {
  const std::string path =
      api::routes::kGetNodesShare.Target(Query({{"name", env.Str("name")}, {"secrets", env.Bool("secrets") ? "true" : ""}}));
  return Do<tree::Tree>(ctx, env, "GET", path);
}

// Fetches the export and, with --output, writes its content to a file. A dry run sends the same
// request, since the request has no dry-run field; what it skips is the write.
api::Result<Value> NodeExportRun(const core::Context& ctx, Env& env) {
  const std::string& output = env.Str("output");
  if (!output.empty()) {
    // Checked before the request, so a refused path fails without the service being asked for
    // anything, secrets included.
    OSTREL_RETURN_IF_ERROR(CheckOutputPath(output));
  }
  // The secrets choice travels in the query string, while format and names go in the body.
  const std::string path = api::routes::kPostNodesExport.Target(env.Bool("secrets") ? "?secrets=true" : "");
  api::NodesExport req{.format = env.Str("format"), .names = env.Strs("name")};
  tree::Tree result;
  OSTREL_RETURN_IF_ERROR(Call(ctx, env, api::routes::kPostNodesExport.method, path, req, &result));
  // Without --output the answer is returned untouched. The missing "output" key is what later
  // tells HumanExport to print the content.
  if (output.empty()) return Value::Json(std::move(result));
  // The keys added below need an object to go into, so an answer of another kind ends here, before
  // a file is touched.
  if (!result.is_object()) return std::unexpected(api::NewError(api::kInternal, "export answer is not an object"));
  if (DryRun(env)) {
    result["output"] = output;
    result["dry_run"] = true;
    return Value::Json(std::move(result));
  }
  const auto content = result.find("content");
  // Copied out of the tree, and the type is tested first because get on a value that is not a
  // string would throw.
  const std::string text = content != result.end() && content->is_string() ? content->get<std::string>() : "";
  const auto secrets = result.find("secrets");
  // Closed to others when secrets were asked for, whatever the answer says.
  const bool with_secrets =
      env.Bool("secrets") || (secrets != result.end() && secrets->is_boolean() && secrets->get<bool>());
  // The mode follows from either sign of secrets: the flag alone gives 0600 even if the answer
  // says "secrets": false, and so does an answer that says true without the flag. With neither, it
  // is 0644.
  if (auto st = WriteFileMode(output, text, with_secrets ? 0600 : 0644); !st) {
    return std::unexpected(BadRequest(st.error().message));
  }
  // Set after the write has succeeded, because HumanExport reads this key together with an absent
  // dry_run as "wrote".
  result["output"] = output;
  return Value::Json(std::move(result));
}

// Brings the input from one of three places (inline text, a file or standard input) into one
// string and posts it. Parsing the links or YAML is the service's work, so the text is sent as
// read, trailing newline included.
api::Result<Value> NodeImportRun(const core::Context& ctx, Env& env) {
  api::Result<std::string> text;
  if (env.Str("text") == "-") {
    // Links carry credentials: "--text -" takes them from standard input,
    // where other local users cannot read them, as "--file -" does.
    Env from_stdin = env;
    // A copy of the flags in which "file" is "-" lets ReadInput do the reading from standard
    // input. Asking it for "file" alone keeps the "-" in "text" from being taken as the input
    // itself. The caller's env stays as it was, and DryRun reads it below.
    Env::Cell dash{.kind = FlagKind::kString, .text = "-"};
    from_stdin.Define("file", dash);
    text = ReadInput(from_stdin, "file");
  } else {
    // When both flags are given, the inline text wins over the file. With neither, ReadInput fails
    // with bad_request and no request is made.
    text = ReadInput(env, "file", "text");
  }
  if (!text) return std::unexpected(text.error());
  api::ImportRequest req{.text = std::move(*text), .dry_run = DryRun(env)};
  return Do<tree::Tree>(ctx, env, api::routes::kPostNodesImport, req);
}

// Sends all the names in one request, so what happens when just some of them exist is decided by
// the service and not by a loop here.
api::Result<Value> NodeRemoveRun(const core::Context& ctx, Env& env) {
  api::NamesRequest req{.names = env.Strs("name"), .dry_run = DryRun(env)};
  return Do<api::Change>(ctx, env, api::routes::kPostNodesRemove, req);
}

api::Result<Value> NodeDelaysRun(const core::Context& ctx, Env& env) {
  // Always sent, 0 included: the service's own default is not ours.
  return Do<tree::Tree>(ctx, env, "GET",
                        api::routes::kGetDelays.Target(Query({{"max_age", std::to_string(env.Int("max-age"))}})));
}

// Runs the test and then looks at the results to decide whether the command succeeded. The service
// answers normally even if no node did, so without this step a script would see success.
api::Result<Value> NodeTestRun(const core::Context& ctx, Env& env) {
  api::TestRequest req{.names = env.Strs("name"),
                       .group = env.Str("group"),
                       .url = env.Str("url"),
                       .timeout_ms = env.Int("timeout-ms")};
  auto v = Do<tree::Tree>(ctx, env, api::routes::kPostTest, req);
  if (!v) return v;
  // A test in which nothing answered is a failure, each node's reason a detail.
  auto t = v->As<api::TestResult>();
  // An answer that does not decode, or one with no results, is passed on as it is: with nothing
  // tested there is no failure to report.
  if (!t || t->results.empty()) return v;
  std::vector<std::string> missing;
  std::vector<std::string> reasons;
  for (const core::Delay& d : t->results) {
    // One result without an error is enough for success. The whole answer is then returned, failed
    // nodes included, and HumanTest shows both kinds.
    if (d.error.empty()) return v;
    if (d.error == "not found") missing.push_back(d.name);
    reasons.push_back(d.name + ": " + d.error);
  }
  // Not found is reported just when it is the reason for every result. With a "not found" and b
  // "timeout", missing holds 1 of 2, so the error is unavailable with both reasons as details. The
  // results are known not to be empty here, so this never compares 0 with 0.
  if (missing.size() == t->results.size()) {
    return std::unexpected(
        api::NewError(api::kNotFound, "no node or group named " + text::Join(missing, ", "), "ostrel node list shows the names"));
  }
  api::Error e = api::NewError(api::kUnavailable, "no node answered the test", "check the servers, or allow a longer --timeout-ms", true);
  e.details = std::move(reasons);
  return std::unexpected(std::move(e));
}

api::Result<Value> NodeNicknameRun(const core::Context& ctx, Env& env) {
  // An empty nickname is a real value, the request to remove the display name, and is passed on
  // rather than refused.
  api::Nickname req{.name = env.Str("name"), .nickname = env.Str("nickname"), .dry_run = DryRun(env)};
  return Do<api::Change>(ctx, env, api::routes::kPostNodesNickname, req);
}

api::Result<Value> NodeViaRun(const core::Context& ctx, Env& env) {
  api::Via req{.name = env.Str("name"), .via = env.Str("via"), .dry_run = DryRun(env)};
  return Do<api::Change>(ctx, env, api::routes::kPostNodesVia, req);
}

api::Result<Value> NodeSpeedRun(const core::Context& ctx, Env& env) {
  // --last only reads; a --dry-run beside it still makes the run a preview.
  if (env.Bool("last")) return Do<api::SpeedPick>(ctx, env, api::routes::kGetSpeed);
  return Do<api::SpeedPick>(ctx, env, api::routes::kPostSpeed, api::SpeedRequest{.dry_run = DryRun(env)});
}

// Fetches the whole map and filters it here, because the request carries no names. Names the map
// lacks are dropped without an error, so asking for unknown nodes alone gives {}. A name given
// twice still gives one entry.
api::Result<Value> NodeRegionsRun(const core::Context& ctx, Env& env) {
  tree::Tree all;
  OSTREL_RETURN_IF_ERROR(Call(ctx, env, api::routes::kGetRegions, nullptr, &all));
  const std::vector<std::string>& names = env.Strs("name");
  // No names means no filter. An answer that is not an object cannot be searched by name and is
  // returned unchanged.
  if (names.empty() || !all.is_object()) return Value::Json(std::move(all));
  tree::Tree some = tree::Tree::object();
  for (const std::string& name : names) {
    if (auto it = all.find(name); it != all.end()) some[name] = *it;
  }
  return Value::Json(std::move(some));
}

// Like NodeTestRun, turns an answer in which nothing succeeded into an error. The difference is
// that this answer can also hold nodes that were not asked about, so those have to be left out of
// the verdict.
api::Result<Value> NodeLocateRun(const core::Context& ctx, Env& env) {
  api::LocateRequest req{.names = env.Strs("name"), .force = env.Bool("force")};
  auto v = Do<tree::Tree>(ctx, env, api::routes::kPostRegionsLocate, req);
  if (!v) return v;
  // Every node asked failed to be located: a failure, each reason a detail.
  auto regions = v->As<api::RegionMap>();
  if (!regions) return v;
  std::vector<std::string> reasons;
  // req is read again after the call, so it must not be moved into it. An empty list of names
  // stands for all nodes, and then each entry counts.
  const auto asked = [&](const std::string& name) {
    return req.names.empty() || std::find(req.names.begin(), req.names.end(), name) != req.names.end();
  };
  bool any = false;
  for (const auto& [name, r] : *regions) {
    if (!asked(name)) continue;
    any = true;
    // An entry with both an error and a country counts as located. Asked for a, with a "timeout"
    // and b in JP, b is skipped and the command fails with "a: timeout"; asked for all, b makes it
    // a success.
    if (r.error.empty() || !r.country.empty()) return v;
    reasons.push_back(name + ": " + r.error);
  }
  // None of the asked names is in the answer, so there is no reason to quote and the answer goes
  // out as it came.
  if (!any) return v;
  api::Error e = api::NewError(api::kUnavailable, "no node could be located", "ostrel node test shows which nodes answer", true);
  e.details = std::move(reasons);
  return std::unexpected(std::move(e));
}

// --- renderers ---

void HumanNodes(std::string& out, const Value& v) {
  Render<api::NodeList>(out, v, [&](const api::NodeList& list) {
    bool missing = false;
    if (!list.nodes.empty()) out += PadRight("NAME", 28) + " " + PadRight("TYPE", 12) + " SERVER  SOURCE\n";
    for (const api::NodeInfo& info : list.nodes) {
      const node::Node& n = info.node;
      out += PadRight(n.name, 28) + " " + PadRight(n.type, 12) + " " + n.server + ":" + std::to_string(n.port) +
             "  " + info.source + (n.missing_credentials ? "  [missing credentials]" : "") + "\n";
      // Remembered across the loop so that the explanation is printed once below the table,
      // however many nodes need it.
      missing = missing || n.missing_credentials;
    }
    if (missing) {
      out +=
          "missing credentials: restored without a password or key; it refuses connections until you import its "
          "share link again (ostrel node import --file -)\n";
    }
    if (list.truncated) {
      // The cast keeps the unsigned type of size() out of the subtraction. With 3 nodes shown and
      // a total of 45, the line reads "42 more (45 match".
      const auto shown = static_cast<std::int64_t>(list.nodes.size());
      out += strfmt::Sprintf("… %d more (%d match; raise --limit or narrow with --q)\n", list.total - shown,
                             list.total);
    }
  });
}

// The link comes first, on a line of its own, and the notes follow it.
void HumanShare(std::string& out, const Value& v) {
  Render<api::NodeShare>(out, v, [&](const api::NodeShare& s) {
    out += s.uri + "\n";
    if (!s.secrets) out += "note: secrets are placeholders; add --secrets for a link others can import\n";
    for (const std::string& w : s.warnings) out += "note: " + w + "\n";
  });
}

// Prints either the exported content or one line about the file, then the same notes in both
// cases. After a write the content itself is not repeated on the terminal.
void HumanExport(std::string& out, const Value& v) {
  Render<ExportView>(out, v, [&](const ExportView& e) {
    const export_::Result& r = e.result;
    // Decided by the presence of the key in the raw JSON, which NodeExportRun sets both for a
    // written file and for a dry run; dry_run then picks the verb.
    const bool written = v.json().is_object() && v.json().contains("output");
    if (written) {
      out += strfmt::Sprintf("%s %d nodes to %s\n", e.dry_run ? "would write" : "wrote", r.nodes.size(), e.output);
    } else {
      out += r.content;
      // Ends the content with exactly one added newline if it lacks one, so the notes start on a
      // new line. The empty test has to come first, since back() on an empty string is undefined;
      // empty content prints a blank line.
      if (r.content.empty() || r.content.back() != '\n') out += "\n";
    }
    if (!r.secrets) out += "note: secrets are placeholders (YOUR_PASSWORD, ...); add --secrets to include them\n";
    for (const export_::Skipped& s : r.skipped) out += "skipped " + s.name + ": " + s.reason + "\n";
    for (const export_::FromSubscription& f : r.from_subscription) {
      out += "note: " + f.name + " is " +
             strfmt::Sprintf("from subscription %q: better to share the subscription itself", f.subscription) + "\n";
    }
    for (const std::string& w : r.warnings) out += "note: " + w + "\n";
  });
}

void HumanImport(std::string& out, const Value& v) {
  Render<api::ImportResult>(out, v, [&](const api::ImportResult& r) {
    // The import answer carries the fields of a change on its top level, so the same value can go
    // through HumanChange first. The lines below add what that summary does not cover.
    HumanChange(out, v);
    for (const std::string& name : r.filled) out += "filled in " + name + ": it has its credentials again\n";
    for (const node::SkippedItem& s : r.skipped) out += "skipped " + s.item + ": " + s.reason + "\n";
  });
}

// Prints the delays in the order of the map, which is by the bytes of the name: "1x", then "B",
// then "b".
void HumanDelays(std::string& out, const Value& v) {
  Render<api::Delays>(out, v, [&](const api::Delays& d) {
    if (d.delays.empty()) {
      out += "nothing measured in that time: ostrel node test, or --max-age 0 for older results\n";
      return;
    }
    // Read once, so the ages in one listing are all counted from the same moment. Now can be
    // replaced, which lets a test fix the clock.
    const core::Instant now(Now());
    for (const auto& [name, delay] : d.delays) {
      const std::string age = HumanAgo(now.at - delay.at.at);
      out += PadRight(name, 32) + " " + PadRight(age, 12) + " " +
             (delay.error.empty() ? std::to_string(delay.ms) + " ms" : delay.error) + "\n";
    }
  });
}

// Keeps the order of the answer and does no sorting of its own. The number is padded to 5 places,
// so 42 and 1200 line up on the right.
void HumanTest(std::string& out, const Value& v) {
  Render<api::TestResult>(out, v, [&](const api::TestResult& t) {
    for (const core::Delay& d : t.results) {
      if (!d.error.empty()) {
        out += PadRight(d.name, 28) + "  ✗ " + d.error + "\n";
      } else {
        out += PadRight(d.name, 28) + " " + PadLeft(std::to_string(d.ms), 5) + " ms\n";
      }
    }
  });
}

// --- the rows of these commands ---

using rows::Need;
using rows::Number;
using rows::OneOf;
using rows::Switch;
using rows::Text;
using rows::Texts;

// The table of flags, help texts and examples for this noun; the handlers above read the flags by
// the same names. Rows with dry_run set are the ones whose handler calls DryRun, and the two have
// to stay in step. Required flags are wrapped in Need. Import wraps neither of its two, because
// either one will do and ReadInput reports when both are absent.
std::vector<Command> NodeRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "node",
      .verb = "list",
      .summary = "list nodes (secrets masked unless --secrets); --source, --q and --limit narrow a long list, and "
                 "total counts the matches",
      .flags =
          {
              Text("source", "only lines from here: manual (added by hand) or a subscription name"),
              Text("q", "only lines whose name contains this (any case)"),
              Number("limit", "at most this many lines (0: all); truncated says some were left out"),
              Switch("secrets", "include passwords and UUIDs"),
          },
      .example = "ostrel node list --source airport --q JP --limit 20",
  });
  r.push_back({
      .noun = "node",
      .verb = "share",
      .summary = "print a node's share link (secrets are placeholders unless --secrets)",
      .flags =
          {
              Need(Text("name", "node name")),
              Switch("secrets", "include the password, UUID or key: anyone with the link can use the node"),
          },
      .example = "ostrel node share --name \"HK 01\"",
  });
  r.push_back({
      .noun = "node",
      .verb = "export",
      .summary = "export nodes as Clash YAML, as outbounds of the proxy core's own JSON configuration, or as a "
                 "base64 link list; secrets are placeholders unless --secrets",
      .flags =
          {
              Need(OneOf(Text("format", "clash (Clash YAML), core (the proxy core's JSON outbounds) or links (a "
                                        "base64 link list)"),
                         std::vector<std::string>{"clash", "core", "links"})),
              Texts("name", "node to export (repeatable; default: every node)"),
              Switch("secrets", "include passwords, UUIDs and keys"),
              Text("output", "write the export to this file (mode 0600 with --secrets) instead of printing it"),
          },
      .dry_run = true,
      .example = "ostrel node export --format clash --output nodes.yaml",
  });
  // Share links carry credentials, so the example reads them from stdin
  // rather than the command line, where other local users can see them.
  r.push_back({
      .noun = "node",
      .verb = "import",
      .summary = "add nodes from share links (vless/vmess/ss/trojan/hy2/tuic), base64 lists or Clash YAML",
      .flags =
          {
              Text("text", "links or YAML inline; - reads them from stdin (keeps credentials off the command line)"),
              Text("file", "file to read, - for stdin"),
          },
      .dry_run = true,
      .example = "printf '%s\\n' \"$LINKS\" | ostrel node import --text -",
  });
  r.push_back({
      .noun = "node",
      .verb = "remove",
      .summary = "remove profile nodes (and their group and rule references)",
      .flags = {Need(Texts("name", "node name"))},
      .dry_run = true,
      .human = HumanChange,
  });
  // The default of 600 means a plain "node delays" covers the last ten minutes. An explicit 0 is
  // sent as max_age=0 and lifts the age limit.
  r.push_back({
      .noun = "node",
      .verb = "delays",
      .summary = "the last latency measured for each node or group (node test, the window or the menu bar), with "
                 "when; does not measure",
      .flags = {Number("max-age",
                       "only measurements this many seconds old or newer; 0 for every one kept (Ostrel keeps the last "
                       "per node across restarts)",
                       "600")},
      .example = "ostrel node delays --max-age 0",
  });
  // The handler does not require a choice between --name and --group: both are sent when both are
  // given.
  r.push_back({
      .noun = "node",
      .verb = "test",
      .summary = "measure latency through nodes or groups, fastest first",
      .flags =
          {
              Texts("name", "node or group (default: every node)"),
              Text("group", "test every member of this group"),
              Text("url", "test URL (default: profile test_url)"),
              Number("timeout-ms", "per-node timeout", "5000"),
          },
      .example = "ostrel node test --group Proxy",
  });
  // --nickname is not wrapped in Need, since leaving it empty is how a display name is removed.
  // The same holds for --via in the next row.
  r.push_back({
      .noun = "node",
      .verb = "nickname",
      .summary = "give a node a display name (empty --nickname removes it); rules keep using the node name",
      .flags =
          {
              Need(Text("name", "node name")),
              Text("nickname", "name to show, at most 40 characters"),
          },
      .dry_run = true,
      .example = "ostrel node nickname --name \"台湾HiNet[M][Trojan]\" --nickname 台湾家宽",
      .human = HumanChange,
  });
  r.push_back({
      .noun = "node",
      .verb = "via",
      .summary = "chain proxies: the node connects through another node or group (empty --via connects it directly)",
      .flags =
          {
              Need(Text("name", "node name")),
              Text("via", "node or group to connect through; empty removes the chain"),
          },
      .dry_run = true,
      .example = "ostrel node via --name \"US Home\" --via HK",
      .human = HumanChange,
  });
  r.push_back({
      .noun = "node",
      .verb = "speed",
      .summary = "measure download speed through the quickest nodes and move speed-picked groups (Auto, Auto <CC>) "
                 "to the fastest; about 1 MB per node (--dry-run measures and says where they would go)",
      .flags = {Switch("last", "show the last results without measuring")},
      .dry_run = true,
  });
  r.push_back({
      .noun = "node",
      .verb = "regions",
      .summary = "where each node's traffic exits, as measured earlier (node locate); reads the cache, measures "
                 "nothing",
      .flags = {Texts("name", "only these nodes (repeatable)")},
      .example = "ostrel node regions --name \"JP 01\"",
  });
  r.push_back({
      .noun = "node",
      .verb = "locate",
      .summary = "measure where each node's traffic exits (country and city of its real exit IP), through the node; "
                 "cached 24 h",
      .flags =
          {
              Texts("name", "node name (default: every node)"),
              Switch("force", "measure again even if a recent result exists"),
          },
  });
  return r;
}

}  // namespace

// Adds the rows, then ties a handler to each one by "noun verb". The strings must match the rows
// exactly, and a new row needs its own line here. Remove, nickname and via pass no renderer
// because their rows name HumanChange; speed, regions and locate name none in either place.
void RegisterNode() {
  RegisterRows(NodeRows());
  Register("node list", NodeListRun, HumanNodes);
  Register("node share", NodeShareRun, HumanShare);
  Register("node export", NodeExportRun, HumanExport);
  Register("node import", NodeImportRun, HumanImport);
  Register("node remove", NodeRemoveRun);
  Register("node delays", NodeDelaysRun, HumanDelays);
  Register("node test", NodeTestRun, HumanTest);
  Register("node nickname", NodeNicknameRun);
  Register("node via", NodeViaRun);
  Register("node speed", NodeSpeedRun);
  Register("node regions", NodeRegionsRun);
  Register("node locate", NodeLocateRun);
}

}  // namespace ostrel::cli::commands
