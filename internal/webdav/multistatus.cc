#include <expat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "internal/netaddr/url.h"
#include "internal/text/text.h"
#include "internal/webdav/webdav.h"

namespace ostrel::webdav {

namespace {

// Expat joins a namespace and a local name with this byte.
constexpr char kNamespaceSep = '\x01';

struct Propstat {
  std::string status;
  std::string length;
  std::string modified;
  bool collection = false;
};

struct Response {
  std::string href;
  std::vector<Propstat> propstats;
};

// The reader's state: the open elements (local names) and the text of the
// element being collected, if any.
struct Reader {
  std::vector<std::string> open;
  std::vector<Response> responses;
  std::string* text = nullptr;

  bool Inside(std::string_view name) const { return std::find(open.begin(), open.end(), name) != open.end(); }
  Propstat* CurrentPropstat() {
    if (responses.empty() || responses.back().propstats.empty() || !Inside("propstat")) return nullptr;
    return &responses.back().propstats.back();
  }
};

std::string_view LocalName(const char* name) {
  std::string_view n(name);
  if (auto at = n.rfind(kNamespaceSep); at != std::string_view::npos) n.remove_prefix(at + 1);
  return n;
}

void OnStart(void* data, const char* name, const char**) {
  auto* r = static_cast<Reader*>(data);
  const std::string_view local = LocalName(name);
  r->text = nullptr;
  const bool in_response = !r->responses.empty() && r->Inside("response");
  if (local == "response") {
    r->responses.emplace_back();
  } else if (local == "href" && in_response && !r->Inside("propstat")) {
    r->responses.back().href.clear();
    r->text = &r->responses.back().href;
  } else if (local == "propstat" && in_response) {
    r->responses.back().propstats.emplace_back();
  } else if (Propstat* p = r->CurrentPropstat()) {
    const bool in_prop = r->Inside("prop");
    if (local == "status" && !in_prop) {
      p->status.clear();
      r->text = &p->status;
    } else if (local == "getcontentlength" && in_prop) {
      p->length.clear();
      r->text = &p->length;
    } else if (local == "getlastmodified" && in_prop) {
      p->modified.clear();
      r->text = &p->modified;
    } else if (local == "collection" && in_prop && !r->open.empty() && r->open.back() == "resourcetype") {
      p->collection = true;
    }
  }
  r->open.emplace_back(local);
}

void OnEnd(void* data, const char*) {
  auto* r = static_cast<Reader*>(data);
  r->text = nullptr;
  if (!r->open.empty()) r->open.pop_back();
}

void OnText(void* data, const char* s, int len) {
  auto* r = static_cast<Reader*>(data);
  if (r->text != nullptr) r->text->append(s, static_cast<std::size_t>(len));
}

failure::Error Unreadable() { return failure::Error{"", "unreadable answer", {}}; }

// A whole number, surrounding white space allowed; empty is 0.
std::optional<std::int64_t> ParseLength(std::string_view s) {
  s = text::AsciiTrimSpace(s);
  if (s.empty()) return 0;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The entry's path: the href percent-decoded, reduced to its path when it
// is a whole address.
std::string EntryPath(const std::string& href) {
  std::string decoded = netaddr::PathUnescape(href).value_or(href);
  if (auto u = netaddr::ParseURLQuiet(decoded); u && !u->path.empty()) return u->path;
  return decoded;
}

}  // namespace

std::optional<std::chrono::sys_seconds> ParseHTTPDate(std::string_view text) {
  // IMF-fixdate, RFC 850 and asctime, the forms HTTP allows, in that order.
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S", "%a %b %e %H:%M:%S %Y"};
  const std::string s(text::AsciiTrimSpace(text));
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    if (end == nullptr) continue;
    // RFC 850 names a zone after the time; only GMT/UTC offsets of zero are taken.
    std::string_view rest = text::AsciiTrimSpace(end);
    if (form == kForms[1] && !(rest == "GMT" || rest == "UTC" || rest == "Z")) continue;
    if (form != kForms[1] && !rest.empty()) continue;
    return std::chrono::sys_seconds(std::chrono::seconds(timegm(&tm)));
  }
  return std::nullopt;
}

failure::Result<std::vector<File>> ParseMultistatus(std::string_view body) {
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreateNS(nullptr, kNamespaceSep),
                                                                      &XML_ParserFree);
  if (!parser) return failure::Fail(Unreadable());
  Reader reader;
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser.get(), OnText);
  // Feed in pieces: expat takes an int length.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  for (std::size_t at = 0;; at += kPiece) {
    const std::size_t n = std::min(kPiece, body.size() - std::min(at, body.size()));
    const bool last = at + n >= body.size();
    if (XML_Parse(parser.get(), body.data() + std::min(at, body.size()), static_cast<int>(n), last ? 1 : 0) !=
        XML_STATUS_OK) {
      return failure::Fail(Unreadable());
    }
    if (last) break;
  }

  std::vector<File> files;
  for (const Response& resp : reader.responses) {
    for (const Propstat& p : resp.propstats) {
      if (!ParseLength(p.length)) return failure::Fail(Unreadable());
    }
    std::string path = EntryPath(resp.href);
    if (path.ends_with('/')) continue;
    const auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "/") continue;
    File f{.name = std::move(name)};
    bool folder = false;
    for (const Propstat& p : resp.propstats) {
      if (!p.status.empty() && p.status.find(" 200") == std::string::npos) continue;
      if (const std::int64_t len = *ParseLength(p.length); len > 0) f.size = len;
      if (!p.modified.empty()) {
        if (auto t = ParseHTTPDate(p.modified)) f.modified = *t;
      }
      folder = folder || p.collection;
    }
    if (!folder) files.push_back(std::move(f));
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.name < b.name; });
  return files;
}

}  // namespace ostrel::webdav
