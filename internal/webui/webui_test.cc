/*
 * Calls the handler in-process: each test builds requests by hand, passes them with a Recorder to
 * the handler, and checks the status, headers and body recorded. Two helpers make the calls, one
 * splitting off a query and optionally adding a Range, the other taking a whole header list. Tests
 * of the serving rules run HandlerFor over small made-up files, so the expected bytes are known
 * exactly; EmbeddedPage checks the real build through Handler and EmbeddedFiles. The tests share
 * only the constant kFixture, so their order does not matter.
 */
#include "internal/webui/webui.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/httpserve/compress.h"

namespace ostrel::webui {
namespace {

// The target stays whole in r.target while its parts go to r.query and r.path:
// "/index.html?session=header" gives the query "session=header" and the path "/index.html".
// Percent escapes are left in the path, so decoding is up to the handler.
httpserve::Recorder Get(const httpserve::Handler& h, std::string target, std::string range = "") {
  httpserve::Request r;
  r.method = "GET";
  r.target = target;
  if (auto q = target.find('?'); q != std::string::npos) {
    // Copied before the resize, which cuts the query off.
    r.query = target.substr(q + 1);
    target.resize(q);
  }
  r.path = target;
  // An empty range sends no Range header at all, rather than one with an empty value.
  if (!range.empty()) r.headers.emplace_back("Range", range);
  httpserve::Recorder w;
  h(r, w, core::Context());
  return w;
}

// Holds a folder with an index (docs), one without (assets) and a name with a space. The suffixes
// 1a2b and 9f do not count as fingerprints, so FileRules expects no-cache for these files too.
const std::vector<EmbeddedFile> kFixture = {
    {"index.html", "<title>x</title>"},
    {"assets/app-1a2b.js", "console.log(1)"},
    {"assets/de.svg", "<svg/>"},
    {"assets/style-9f.css", "body{}"},
    {"docs/index.html", "docs"},
    {"docs/a b.txt", "spaced"},
};

TEST(WebUI, FileRules) {
  const auto h = HandlerFor(kFixture);
  struct Case {
    std::string target;
    int status;
    std::string content_type;
    std::string body;  // exact, or empty to skip
    // Compared in every case, so an empty string means that no redirect target may be given.
    std::string location;
  };
  // Paths are cleaned before lookup: in "/assets//./x/../de.svg" the empty and "." parts drop out
  // and ".." cancels "x", which leaves "/assets/de.svg", served directly without a redirect. A
  // missing slash after a folder, or an extra one after a file, does redirect, and a redirect
  // keeps the query. A broken escape such as "%zz" is a 400, not a 404.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<title>x</title>", ""},
      {"/index.html", 301, "", "", "/"},
      {"/docs/index.html", 301, "", "", "/docs/"},
      {"/index.html?session=header", 301, "", "", "/?session=header"},
      {"/docs", 301, "", "", "/docs/"},
      {"/docs/", 200, "text/html; charset=utf-8", "docs", ""},
      {"/assets/app-1a2b.js", 200, "text/javascript; charset=utf-8", "console.log(1)", ""},
      {"/assets/style-9f.css", 200, "text/css; charset=utf-8", "body{}", ""},
      {"/assets/de.svg", 200, "image/svg+xml", "<svg/>", ""},
      {"/assets//./x/../de.svg", 200, "image/svg+xml", "<svg/>", ""},
      {"/docs/a%20b.txt", 200, "application/octet-stream", "spaced", ""},
      {"/assets/de.svg/", 301, "", "", "/assets/de.svg"},
      // Unknown paths never fall back to index.html.
      {"/nodes", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"/assets/missing.js", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"/../../etc/passwd", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"/%zz", 400, "text/plain; charset=utf-8", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto w = Get(h, c.target);
    EXPECT_EQ(w.status(), c.status);
    if (!c.content_type.empty()) {
      EXPECT_EQ(w.GetHeader("Content-Type"), c.content_type);
    }
    if (!c.body.empty()) {
      EXPECT_EQ(w.body(), c.body);
    }
    EXPECT_EQ(w.GetHeader("Location"), c.location);
    // Holds for redirects and errors as well as files.
    EXPECT_EQ(w.GetHeader("Last-Modified"), "");
    // Files are revalidated (none of these names carries a fingerprint).
    EXPECT_EQ(w.GetHeader("Cache-Control"), c.status == 200 || c.status == 206 ? "no-cache" : "");
  }
}

// What a request puts in a path never reaches a header or the page raw,
// and a redirect never leaves this origin.
TEST(WebUI, RedirectsStayEncodedAndOnThisOrigin) {
  const auto h = HandlerFor(kFixture);
  struct Case {
    std::string target;
    int status;
    std::string location;
  };
  // Escapes are decoded first: a line break or NUL in the result gives 400 instead of a redirect.
  // Leading slashes then shrink to one, because browsers read a Location starting with "//" as
  // another host. The rest is encoded again, so "%5c" comes back as "%5C" and "(" as "%28", while
  // "%2F" becomes a plain slash.
  const Case cases[] = {
      {"/assets/x%0d%0aSet-Cookie:%20ostrel_session=attacker/index.html", 400, ""},
      {"/assets/%00/index.html", 400, ""},
      {"//evil.example/index.html", 301, "/evil.example/"},
      {"/%2fevil.example/index.html", 301, "/evil.example/"},
      {"/%5cevil.example/index.html", 301, "/%5Cevil.example/"},
      {"/%3Cscript%3Ealert(1)%3C%2Fscript%3E/index.html", 301, "/%3Cscript%3Ealert%281%29%3C/script%3E/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto w = Get(h, c.target);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.GetHeader("Set-Cookie"), "");
    EXPECT_EQ(w.body().find('\r'), std::string::npos);
    // Searched without the closing bracket, so a tag with attributes would be found too.
    EXPECT_EQ(w.body().find("<script"), std::string::npos) << w.body();
    if (c.status == 301) {
      EXPECT_EQ(w.GetHeader("Location"), c.location);
    }
  }
}

TEST(WebUI, FolderWithoutIndexListsEntries) {
  auto w = Get(HandlerFor(kFixture), "/assets/");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.GetHeader("Content-Type"), "text/html; charset=utf-8");
  // The links are relative to the folder, so they resolve correctly only because the listing's own
  // address ends in a slash.
  EXPECT_NE(w.body().find("<a href=\"app-1a2b.js\">app-1a2b.js</a>"), std::string::npos) << w.body();
  EXPECT_NE(w.body().find("<a href=\"de.svg\">de.svg</a>"), std::string::npos);
  // Folders are listed with a trailing slash.
  auto root = Get(HandlerFor({{"assets/x.js", "x"}}), "/");
  // No entry is named "assets/"; the folder follows from the path of the file inside it.
  EXPECT_NE(root.body().find("<a href=\"assets/\">assets/</a>"), std::string::npos) << root.body();
}

TEST(WebUI, ByteRanges) {
  // Each digit equals its own offset, so a body shows directly which bytes were cut.
  const auto h = HandlerFor({{"f.js", "0123456789"}});
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  // Both ends are inclusive, so 2-4 is three bytes. A suffix counts from the end: -3 starts at 10
  // - 3 = 7, and -50 is cut to the whole file yet still answers 206. An end past the file is
  // clamped to 9, but a start at 10 overlaps nothing and gives 416. Several ranges, another unit
  // or a reversed range are ignored, and the whole file is sent with 200.
  const Case cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=-50", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""},
      {"items=1-2", 200, "0123456789", ""},
      {"bytes=5-2", 200, "0123456789", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    auto w = Get(h, "/f.js", c.range);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.GetHeader("Content-Range"), c.content_range);
  }
}

// The built web UI as the programs embed it: a start page that loads one
// module script and one style sheet from "./assets/", both served with
// their types, and the flag images beside them.
TEST(WebUI, EmbeddedPage) {
  auto w = Get(Handler(), "/");
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.GetHeader("Content-Type"), "text/html; charset=utf-8");
  const std::string page = w.body();
  EXPECT_NE(page.find("<title>Ostrel</title>"), std::string::npos);
  EXPECT_NE(page.find("<div id=\"app\"></div>"), std::string::npos) << page;

  // Returns the attribute value that follows the given text, up to the next quote, or an empty
  // string if the text is not in the page.
  auto ref = [&](std::string_view before) -> std::string {
    auto at = page.find(before);
    if (at == std::string::npos) return "";
    at += before.size();
    return page.substr(at, page.find('"', at) - at);
  };
  const std::string script = ref("<script type=\"module\" crossorigin src=\"");
  const std::string style = ref("<link rel=\"stylesheet\" crossorigin href=\"");
  // These must be ASSERTs: if ref found nothing, substr(1) on the empty string below would throw.
  ASSERT_TRUE(script.starts_with("./assets/") && script.ends_with(".js")) << page;
  ASSERT_TRUE(style.starts_with("./assets/") && style.ends_with(".css")) << page;
  // Dropping the leading dot turns "./assets/..." into the absolute path a request needs.
  EXPECT_EQ(Get(Handler(), script.substr(1)).GetHeader("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(Get(Handler(), style.substr(1)).GetHeader("Content-Type"), "text/css; charset=utf-8");
  // The built names carry their fingerprint: cached for good.
  EXPECT_EQ(Get(Handler(), script.substr(1)).GetHeader("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(Get(Handler(), "/favicon.ico").GetHeader("Content-Type"), "image/x-icon");

  // The counts pin the built set, so adding or removing a flag image means changing the number
  // below.
  int scripts = 0, styles = 0, flags = 0;
  for (const auto& f : EmbeddedFiles()) {
    if (f.path == "index.html" || f.path == "favicon.ico") continue;
    EXPECT_TRUE(f.path.starts_with("assets/")) << f.path;
    if (f.path.ends_with(".js")) ++scripts;
    if (f.path.ends_with(".css")) ++styles;
    if (f.path.ends_with(".svg")) {
      ++flags;
      EXPECT_EQ(Get(Handler(), "/" + std::string(f.path)).GetHeader("Content-Type"), "image/svg+xml");
    }
  }
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(styles, 1);
  EXPECT_EQ(flags, 7);
  EXPECT_EQ(Get(Handler(), "/nodes").status(), 404);
}

// A request with the given headers.
httpserve::Recorder GetWith(const httpserve::Handler& h, std::string path, httpserve::Headers headers) {
  httpserve::Request r;
  r.method = "GET";
  // Target and path get the same string and no query is split off, so callers must pass a path
  // without "?".
  r.target = r.path = std::move(path);
  r.headers = std::move(headers);
  httpserve::Recorder w;
  h(r, w, core::Context());
  return w;
}

TEST(WebUI, CachingAndCoding) {
  // 4027 bytes, nearly all spaces, so the gzip form falls far below the limit of 4027 / 4 = 1006
  // checked below.
  const std::string script = "let a = 1;\n" + std::string(4000, ' ') + "console.log(a);\n";
  // The files hold views: the bytes must outlive the handler.
  const std::string index = "<title>" + std::string(2000, 'x') + "</title>";
  // "Ab_9-xYz" counts as a fingerprint even with a dash and an underscore in it.
  const std::vector<EmbeddedFile> files = {
      {"index.html", index},
      {"assets/app-Ab_9-xYz.js", script},
      {"assets/logo.svg", "<svg/>"},
  };
  const auto h = HandlerFor(files);

  // A fingerprinted script: immutable, gzipped for a client that takes it.
  auto plain = GetWith(h, "/assets/app-Ab_9-xYz.js", {});
  EXPECT_EQ(plain.status(), 200);
  EXPECT_EQ(plain.body(), script);
  EXPECT_EQ(plain.GetHeader("Cache-Control"), "public, max-age=31536000, immutable");
  // Needed on the plain answer too: a shared cache must know that the body depends on this request
  // header.
  EXPECT_EQ(plain.GetHeader("Vary"), "Accept-Encoding");
  EXPECT_EQ(plain.GetHeader("Content-Encoding"), "");
  auto packed = GetWith(h, "/assets/app-Ab_9-xYz.js", {{"Accept-Encoding", "gzip, deflate, br"}});
  EXPECT_EQ(packed.GetHeader("Content-Encoding"), "gzip");
  EXPECT_LT(packed.body().size(), script.size() / 4);
  // Ties the handler to compression level 9; another level could change the bytes.
  EXPECT_EQ(packed.body(), httpserve::Gzip(script, 9));
  // A strong tag stands for exact bytes, so the two forms may not share one.
  EXPECT_NE(packed.GetHeader("ETag"), plain.GetHeader("ETag"));

  // Revalidation: the tag of what was sent answers 304 without a body.
  const std::string tag(packed.GetHeader("ETag"));
  auto again = GetWith(h, "/assets/app-Ab_9-xYz.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", tag}});
  EXPECT_EQ(again.status(), 304);
  EXPECT_EQ(again.body(), "");
  EXPECT_EQ(again.GetHeader("ETag"), tag);
  auto stale = GetWith(h, "/assets/app-Ab_9-xYz.js", {{"If-None-Match", "\"old\""}});
  EXPECT_EQ(stale.status(), 200);

  // The page itself is revalidated on each load.
  auto page = GetWith(h, "/", {{"Accept-Encoding", "gzip"}});
  // The page names the fingerprinted script, so it has to be checked again for a new build to be
  // noticed.
  EXPECT_EQ(page.GetHeader("Cache-Control"), "no-cache");
  auto page304 = GetWith(h, "/", {{"Accept-Encoding", "gzip"}, {"If-None-Match", std::string(page.GetHeader("ETag"))}});
  EXPECT_EQ(page304.status(), 304);

  // A name without a fingerprint, too small to pack.
  auto svg = GetWith(h, "/assets/logo.svg", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(svg.GetHeader("Cache-Control"), "no-cache");
  // The gzip header and trailer alone take 18 bytes, more than the 6 of this file.
  EXPECT_EQ(svg.GetHeader("Content-Encoding"), "");
  EXPECT_EQ(svg.body(), "<svg/>");

  // A range is cut from the bytes themselves.
  auto part = GetWith(h, "/assets/app-Ab_9-xYz.js", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-2"}});
  EXPECT_EQ(part.status(), 206);
  // Offsets count in the unpacked script, so 0-2 is "let" even though the client accepts gzip.
  EXPECT_EQ(part.body(), "let");
  EXPECT_EQ(part.GetHeader("Content-Encoding"), "");
}

}  // namespace
}  // namespace ostrel::webui
