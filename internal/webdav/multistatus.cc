/*
 * Turns a WebDAV multistatus answer into a list of files sorted by name, in two passes. Expat
 * callbacks first collect the raw text of each response into a Reader; ParseMultistatus then
 * interprets paths, lengths and dates once the whole document has proved well-formed. Elements are
 * matched by local name, whatever their namespace. Broken XML or a bad length fails the whole
 * list, whereas an unreadable date only leaves that file's time unset.
 */
#include <expat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/netaddr/url.h"
#include "internal/text/text.h"
#include "internal/webdav/webdav.h"

namespace ostrel::webdav {

namespace {

// Expat joins a namespace and a local name with this byte.
constexpr char kNamespaceSep = '\x01';

// Values stay as text until the document has ended, because the status that decides whether they
// count may come after them.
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

// The elements the reader looks at; any other is kOther.
enum class Tag : std::uint8_t {
  kOther,
  kResponse,
  kHref,
  kPropstat,
  kProp,
  kStatus,
  kLength,
  kModified,
  kResourceType,
  kCollection,
  // Must stay last: it sizes Reader::depth, which is indexed by tag.
  kCount,
};

Tag TagOf(std::string_view local) {
  static constexpr std::pair<std::string_view, Tag> kTags[] = {
      {"response", Tag::kResponse},
      {"href", Tag::kHref},
      {"propstat", Tag::kPropstat},
      {"prop", Tag::kProp},
      {"status", Tag::kStatus},
      {"getcontentlength", Tag::kLength},
      {"getlastmodified", Tag::kModified},
      {"resourcetype", Tag::kResourceType},
      {"collection", Tag::kCollection},
  };
  for (const auto& [name, tag] : kTags) {
    if (local == name) return tag;
  }
  return Tag::kOther;
}

// The reader's state: the open elements, how many of each are open, and
// the text of the element being collected, if any.
struct Reader {
  std::vector<Tag> open;
  std::array<int, static_cast<std::size_t>(Tag::kCount)> depth{};
  std::vector<Response> responses;
  // Points into a string held by the responses vector, which may move its elements when it grows.
  // OnStart therefore clears it before adding a response or propstat.
  std::string* text = nullptr;

  bool Inside(Tag t) const { return depth[static_cast<std::size_t>(t)] > 0; }
  // The last propstat, but only while one is open, so an element outside it cannot change a
  // finished one.
  Propstat* CurrentPropstat() {
    if (responses.empty() || responses.back().propstats.empty() || !Inside(Tag::kPropstat)) return nullptr;
    return &responses.back().propstats.back();
  }
};

std::string_view LocalName(const char* name) {
  std::string_view n(name);
  // With namespaces on, Expat reports "DAV:", the separator byte and "href" as one name; this
  // leaves "href". A name without a namespace comes back whole.
  if (auto at = n.rfind(kNamespaceSep); at != std::string_view::npos) n.remove_prefix(at + 1);
  return n;
}

// The new tag is pushed at the end, so the checks before that describe its ancestors only.
// Starting a child also ends the collecting of its parent's text, which does not resume after the
// child.
void OnStart(void* data, const char* name, const char**) {
  auto* r = static_cast<Reader*>(data);
  const Tag tag = TagOf(LocalName(name));
  r->text = nullptr;
  const bool in_response = !r->responses.empty() && r->Inside(Tag::kResponse);
  if (tag == Tag::kResponse) {
    r->responses.emplace_back();
  } else if (tag == Tag::kHref && in_response && !r->Inside(Tag::kPropstat)) {
    // An href inside a propstat belongs to some property and is not taken for the entry's address.
    // If a response has several of its own, the last one wins.
    r->responses.back().href.clear();
    r->text = &r->responses.back().href;
  } else if (tag == Tag::kPropstat && in_response) {
    r->responses.back().propstats.emplace_back();
  } else if (Propstat* p = r->CurrentPropstat()) {
    const bool in_prop = r->Inside(Tag::kProp);
    // The status sits beside prop, whereas length and date sit inside it; the same names elsewhere
    // are ignored.
    if (tag == Tag::kStatus && !in_prop) {
      p->status.clear();
      r->text = &p->status;
    } else if (tag == Tag::kLength && in_prop) {
      p->length.clear();
      r->text = &p->length;
    } else if (tag == Tag::kModified && in_prop) {
      p->modified.clear();
      r->text = &p->modified;
    } else if (tag == Tag::kCollection && in_prop && !r->open.empty() && r->open.back() == Tag::kResourceType) {
      // Counts only directly under resourcetype, so an element of that name within another
      // property does not make the entry a folder.
      p->collection = true;
    }
  }
  // Unknown elements are pushed too, so that OnEnd always pops the element that is closing.
  r->open.push_back(tag);
  ++r->depth[static_cast<std::size_t>(tag)];
}

void OnEnd(void* data, const char*) {
  auto* r = static_cast<Reader*>(data);
  r->text = nullptr;
  if (r->open.empty()) return;
  --r->depth[static_cast<std::size_t>(r->open.back())];
  r->open.pop_back();
}

void OnText(void* data, const char* s, int len) {
  auto* r = static_cast<Reader*>(data);
  // Expat may deliver one element's text in several calls, so pieces are appended. The text is not
  // null-terminated, hence the length.
  if (r->text != nullptr) r->text->append(s, static_cast<std::size_t>(len));
}

failure::Error Unreadable() { return failure::Error{"", "unreadable answer", {}}; }

// A whole number, surrounding white space allowed; empty is 0.
std::optional<std::int64_t> ParseLength(std::string_view s) {
  s = text::AsciiTrimSpace(s);
  if (s.empty()) return 0;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: " 12 " gives 12, while "12kb" or a number beyond 64 bits gives
  // none. A negative number passes here and is ignored by the caller.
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

// Gives -1 at the first character that is not a digit, which the range checks in FixDate then
// refuse. Callers pass at most four characters, so the value cannot overflow.
int Digits(std::string_view s) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// IMF-fixdate as servers write it ("Sun, 06 Nov 1994 08:49:37 GMT"), read
// without strptime's locale look-ups; none for any other spelling, which
// the general reader takes. A day past the month's end counts on into the
// next month, as timegm does.
std::optional<std::chrono::sys_seconds> FixDate(std::string_view s) {
  static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length is tested first, which keeps the fixed positions that follow in range.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s.substr(25) != " GMT") {
    return std::nullopt;
  }
  // The weekday must be a known name but is not compared with the date.
  if (std::find(std::begin(kDays), std::end(kDays), s.substr(0, 3)) == std::end(kDays)) return std::nullopt;
  const auto month = std::find(std::begin(kMonths), std::end(kMonths), s.substr(8, 3));
  const int day = Digits(s.substr(5, 2)), year = Digits(s.substr(12, 4));
  const int hour = Digits(s.substr(17, 2)), minute = Digits(s.substr(20, 2)), second = Digits(s.substr(23, 2));
  // A second of 60 is refused here and so left to strptime.
  if (month == std::end(kMonths) || day < 1 || day > 31 || year < 0 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  using namespace std::chrono;
  // Starting from the first of the month keeps the calendar date valid. "31 Feb 2023" becomes 1
  // February plus 30 days, which is 3 March.
  const year_month_day ymd{std::chrono::year(year),
                           std::chrono::month(static_cast<unsigned>(month - std::begin(kMonths) + 1)),
                           std::chrono::day(1)};
  return sys_days(ymd) + days(day - 1) + hours(hour) + minutes(minute) + seconds(second);
}

}  // namespace

std::optional<std::chrono::sys_seconds> ParseHTTPDate(std::string_view text) {
  if (auto fast = FixDate(text::AsciiTrimSpace(text))) return fast;
  // IMF-fixdate, RFC 850 and asctime, the forms HTTP allows, in that order.
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S", "%a %b %e %H:%M:%S %Y"};
  const std::string s(text::AsciiTrimSpace(text));
  for (const char* form : kForms) {
    // Fresh for each form, so a failed attempt leaves no fields behind for the next.
    std::tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    if (end == nullptr) continue;
    // RFC 850 names a zone after the time; only GMT/UTC offsets of zero are taken.
    std::string_view rest = text::AsciiTrimSpace(end);
    // The pointer comparison works because form is copied from kForms itself. The RFC 850 form
    // needs a zone after the time; the other two must have used up the whole text.
    if (form == kForms[1] && !(rest == "GMT" || rest == "UTC" || rest == "Z")) continue;
    if (form != kForms[1] && !rest.empty()) continue;
    // timegm reads the fields as UTC, where mktime would apply the local time zone.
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
  // A body of 2.5 MiB goes in as pieces of 1, 1 and 0.5 MiB, the last marked final. An empty body
  // still makes one final call, which Expat rejects for lack of a root element.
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
    // Checks each propstat, even those skipped later for their status, so the unchecked
    // dereference of ParseLength below always has a value.
    for (const Propstat& p : resp.propstats) {
      if (!ParseLength(p.length)) return failure::Fail(Unreadable());
    }
    std::string path = EntryPath(resp.href);
    // A trailing slash marks a folder, often the listed folder itself, which Depth 1 includes.
    if (path.ends_with('/')) continue;
    const auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "/") continue;
    File f{.name = std::move(name)};
    bool folder = false;
    for (const Propstat& p : resp.propstats) {
      // A missing status counts as success. In "HTTP/1.1 404 Not Found" there is no " 200", so
      // that group's properties are skipped.
      if (!p.status.empty() && p.status.find(" 200") == std::string::npos) continue;
      // A length of 0 or less leaves the size as it was, so a later propstat without a length does
      // not wipe an earlier value.
      if (const std::int64_t len = *ParseLength(p.length); len > 0) f.size = len;
      if (!p.modified.empty()) {
        if (auto t = ParseHTTPDate(p.modified)) f.modified = *t;
      }
      folder = folder || p.collection;
    }
    if (!folder) files.push_back(std::move(f));
  }
  // Names compare byte by byte, so upper case sorts before lower case in ASCII. Entries with equal
  // names are all kept, in no fixed order.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.name < b.name; });
  return files;
}

}  // namespace ostrel::webdav
