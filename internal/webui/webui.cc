/*
 * Answers HTTP requests for the embedded web UI from a tree that is built once, with entity tags
 * and gzip forms prepared, and then only read. A request path is decoded, checked and cleaned,
 * then looked up first as a file and then as a folder; other spellings of the same address are
 * redirected to one form. A folder answers with its index.html or, without one, a generated list
 * of links. Files go out whole, gzipped, as one byte range or as a 304. The tree holds views of
 * the file bytes, so these must outlive the handler.
 */
#include "internal/webui/webui.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "internal/httpserve/compress.h"
#include "internal/netaddr/url.h"

namespace ostrel::webui {

namespace {

// Declared ahead because the File constructor needs it to decide on compression. Looks only at the
// ending, so a path works with or without its leading slash; an empty result means no ending.
std::string_view ContentType(std::string_view path);

// Vite names the files it fingerprints "<name>-<8 characters of hash>.<ext>".
bool Fingerprinted(std::string_view path) {
  if (!path.starts_with("assets/")) return false;
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // Makes sure the dash and the 8 hash characters lie inside the last path segment, which also
  // keeps the indexing below in bounds. In "assets/app-abcd1234.js" the slash is at 6 and the dot
  // at 19, so the dash is looked for at 10 and the hash at 11 to 18.
  if (dot == std::string_view::npos || dot < slash + 10) return false;
  const std::string_view hash = path.substr(dot - 8, 8);
  return path[dot - 9] == '-' && std::ranges::all_of(hash, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

// One embedded file with what its answers need: its tag, its gzip form
// when that is smaller, whether its name changes with its bytes.
struct File {
  std::string_view data;
  // Kept with its closing quote, which ServeFile cuts off to build the tag of the gzip form.
  std::string tag;
  // Empty means the file is only ever sent as it is.
  std::string gzip;
  bool immutable = false;

  File(std::string_view path, std::string_view bytes)
      : data(bytes), tag(httpserve::EntityTag(bytes)), immutable(Fingerprinted(path)) {
    if (httpserve::Compressible(ContentType(path)) && bytes.size() >= 256) {
      std::string packed = httpserve::Gzip(bytes, 9);
      // Packing must save more than 64 bytes: for 1000 bytes a packed size of 935 is kept and 936
      // is dropped.
      if (packed.size() + 64 < bytes.size()) gzip = std::move(packed);
    }
  }
};

// The folder tree of the embedded files: every file by its path, every
// folder ("" is the root) with its entries' names (folders end in "/").
struct Folder {
  std::map<std::string, File, std::less<>> files;
  std::map<std::string, std::set<std::string>, std::less<>> dirs;

  // Walks each path from the left and enters every segment in its parent: "assets/js/a.js" puts
  // "assets/" in the root, "js/" in "assets" and "a.js" in "assets/js". The sets merge folders
  // that several files share.
  explicit Folder(const std::vector<EmbeddedFile>& list) {
    // The root exists even for an empty list, so "/" then shows an empty page instead of a 404.
    dirs[""];
    for (const EmbeddedFile& f : list) {
      const std::string path(f.path);
      // With a repeated path the first file stays, and no second one is built or compressed.
      files.try_emplace(path, path, f.data);
      std::string parent;
      std::size_t from = 0;
      for (;;) {
        const std::size_t slash = path.find('/', from);
        if (slash == std::string::npos) {
          dirs[parent].insert(path.substr(from));
          break;
        }
        dirs[parent].insert(path.substr(from, slash - from) + "/");
        parent = path.substr(0, slash);
        dirs[parent];
        from = slash + 1;
      }
    }
  }
};

std::string_view ContentType(std::string_view path) {
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return {};
  std::string_view ext = path.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".json") return "application/json";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".ico") return "image/x-icon";
  return "application/octet-stream";
}

void Plain(httpserve::ResponseWriter& w, int status, std::string_view text) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

// Escapes both kinds of quotes as well, so the result fits in an attribute value and in text.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// `to` is a decoded path: cleaned (no "//host" form that leaves this
// origin) and escaped again (no raw bytes in the header) here.
void Redirect(httpserve::ResponseWriter& w, std::string_view to, std::string_view query) {
  std::string location = netaddr::Escape(httpserve::CleanPath(to), netaddr::Encoding::kPath);
  // The query is passed on as it came; only the path was decoded and needs escaping again.
  if (!query.empty()) location.append("?").append(query);
  w.SetHeader("Location", location);
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  w.Write("<a href=\"" + HTMLEscape(location) + "\">Moved Permanently</a>.\n\n");
}

// One byte range of a "Range" header against a body of `size` bytes.
struct Span {
  // Filled in only for kOne, and then length is at least 1 and the span lies within the body.
  std::size_t start = 0, length = 0;
};
enum class RangeKind { kWhole, kOne, kUnsatisfiable };

// Digits only, to the very end: a sign, a space, trailing text such as "12k" or a value too large
// for size_t gives nullopt.
std::optional<std::size_t> Number(std::string_view s) {
  std::size_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Only a single range is answered with 206; a header that cannot be read,
// or asks for several ranges, gets the whole body (which HTTP allows).
RangeKind ParseRange(std::string_view header, std::size_t size, Span& out) {
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return RangeKind::kWhole;
  std::string_view ranges = header.substr(kUnit.size());
  while (!ranges.empty() && ranges.front() == ' ') ranges.remove_prefix(1);
  while (!ranges.empty() && ranges.back() == ' ') ranges.remove_suffix(1);
  if (ranges.find(',') != std::string_view::npos) return RangeKind::kWhole;
  auto dash = ranges.find('-');
  if (dash == std::string_view::npos) return RangeKind::kWhole;
  std::string_view a = ranges.substr(0, dash), b = ranges.substr(dash + 1);
  if (a.empty()) {  // the last n bytes
    auto n = Number(b);
    if (!n) return RangeKind::kWhole;
    if (*n == 0 || size == 0) return RangeKind::kUnsatisfiable;
    // For 1000 bytes, "-200" gives start 800 and length 200; "-5000" is cut down to the whole
    // body, still as a range.
    const std::size_t len = std::min(*n, size);
    out = {size - len, len};
    return RangeKind::kOne;
  }
  auto first = Number(a);
  if (!first) return RangeKind::kWhole;
  std::optional<std::size_t> last;
  if (!b.empty()) {
    last = Number(b);
    if (!last || *last < *first) return RangeKind::kWhole;
  }
  // Also catches an empty body, so size - 1 below cannot wrap around.
  if (*first >= size) return RangeKind::kUnsatisfiable;
  // The last position is inclusive and may lie past the end: "900-5000" of 1000 bytes ends at 999,
  // giving length 100. "900-" does the same.
  const std::size_t end = last ? std::min(*last, size - 1) : size - 1;
  out = {*first, end - *first + 1};
  return RangeKind::kOne;
}

void ServeFile(const httpserve::Request& r, httpserve::ResponseWriter& w, std::string_view path, const File& file) {
  if (auto ct = ContentType(path); !ct.empty()) w.SetHeader("Content-Type", ct);
  w.SetHeader("Accept-Ranges", "bytes");
  // A fingerprinted name never changes its bytes; the rest is checked
  // again on each use, answered 304 while it is the same.
  w.SetHeader("Cache-Control", file.immutable ? "public, max-age=31536000, immutable" : "no-cache");
  // A request with a Range header never gets the gzip form, so the offsets always count plain
  // bytes.
  const bool ranged = !r.Header("Range").empty();
  const bool packed = !file.gzip.empty() && !ranged && httpserve::AcceptsGzip(r);
  // Each coding is its own representation, with its own tag.
  const std::string tag = packed ? file.tag.substr(0, file.tag.size() - 1) + "-gz\"" : file.tag;
  // Sent with the plain form too, because a cache must know that another client could get a
  // different answer at this address.
  if (!file.gzip.empty()) w.SetHeader("Vary", "Accept-Encoding");
  w.SetHeader("ETag", tag);
  // Comes after the caching headers and the tag, so the 304 carries them, and before any range is
  // looked at.
  if (const std::string_view inm = r.Header("If-None-Match"); !inm.empty() && httpserve::TagMatches(inm, tag)) {
    w.WriteHeader(304);
    return;
  }
  if (packed) {
    w.SetHeader("Content-Encoding", "gzip");
    w.WriteHeader(200);
    w.Write(file.gzip);
    return;
  }
  const std::string_view data = file.data;
  Span span;
  switch (ParseRange(r.Header("Range"), data.size(), span)) {
    case RangeKind::kWhole:
      w.WriteHeader(200);
      w.Write(data);
      return;
    case RangeKind::kUnsatisfiable:
      w.SetHeader("Content-Range", "bytes */" + std::to_string(data.size()));
      Plain(w, 416, "invalid range: failed to overlap");
      return;
    case RangeKind::kOne:
      // Content-Range names the last byte itself, hence the - 1: start 900 and length 100 of 1000
      // read "bytes 900-999/1000".
      w.SetHeader("Content-Range", "bytes " + std::to_string(span.start) + "-" +
                                       std::to_string(span.start + span.length - 1) + "/" +
                                       std::to_string(data.size()));
      w.WriteHeader(206);
      w.Write(data.substr(span.start, span.length));
      return;
  }
}

}  // namespace

httpserve::Handler HandlerFor(std::vector<EmbeddedFile> list) {
  // Copies of the handler share this one tree; being const, it can be read by several requests
  // without a lock.
  auto folder = std::make_shared<const Folder>(list);
  return [folder](const httpserve::Request& r, httpserve::ResponseWriter& w, const core::Context&) {
    auto decoded = netaddr::PathUnescape(r.path);
    if (!decoded) {
      Plain(w, 400, "invalid URL escape");
      return;
    }
    // Runs on the decoded path, so an escaped control character is caught too. The parameter is
    // unsigned char because bytes from 0x80 up could be negative as plain char and would wrongly
    // count as below 0x20.
    if (std::ranges::any_of(*decoded, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
      Plain(w, 400, "invalid control character in URL");
      return;
    }
    std::string raw = *decoded;
    if (raw.empty() || raw.front() != '/') raw.insert(raw.begin(), '/');
    constexpr std::string_view kIndex = "/index.html";
    if (raw.size() >= kIndex.size() && raw.compare(raw.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
      // Keeps the slash before the name: "/docs/index.html" goes to "/docs/", so an index page has
      // a single address.
      Redirect(w, raw.substr(0, raw.size() - kIndex.size() + 1), r.query);
      return;
    }
    std::string clean = httpserve::CleanPath(raw);
    // The trailing slash is dropped for the lookup only; `raw` still has it and decides below
    // between an answer and a redirect.
    if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    const std::string key = clean.substr(1);  // "" for the root
    if (auto f = folder->files.find(key); f != folder->files.end()) {
      if (raw.back() == '/') {  // a file asked for as a folder
        Redirect(w, clean, r.query);
        return;
      }
      ServeFile(r, w, clean, f->second);
      return;
    }
    auto d = folder->dirs.find(key);
    if (d == folder->dirs.end()) {
      Plain(w, 404, "404 page not found");
      return;
    }
    // Relative links in an index page or listing resolve against the folder only when its address
    // ends in a slash.
    if (raw.back() != '/') {
      Redirect(w, clean == "/" ? "/" : clean + "/", r.query);
      return;
    }
    const std::string index = key.empty() ? "index.html" : key + "/index.html";
    if (auto f = folder->files.find(index); f != folder->files.end()) {
      ServeFile(r, w, index, f->second);
      return;
    }
    std::string page = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const std::string& name : d->second) {
      const std::string shown = HTMLEscape(name);
      // The folder's slash is taken off before escaping and put back afterwards, so it stays a
      // separator. The name is escaped for the URL first and for HTML second.
      page += "<a href=\"" + HTMLEscape(netaddr::PathEscape(name.back() == '/' ? name.substr(0, name.size() - 1) : name)) +
              (name.back() == '/' ? "/" : "") + "\">" + shown + "</a>\n";
    }
    page += "</pre>\n";
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    w.Write(page);
  };
}

httpserve::Handler Handler() {
  // Built on the first call, so that call pays for compressing the files; later calls return
  // copies that share the same tree.
  static const httpserve::Handler h = HandlerFor(EmbeddedFiles());
  return h;
}

}  // namespace ostrel::webui
