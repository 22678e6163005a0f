/*
 * Keeps a bounded history of closed connections and answers searches over it together with the
 * live ones. Add stores each new connection once by id; ToRequest turns a connection into the
 * API's record; ParseRequestFilter reads the query parameters into a filter, which ListRequests
 * applies to both lists before it sorts, folds and cuts them. Text is compared in lower case, and
 * the parser lowers the filter's side once so that Match need not. The log's state sits behind one
 * mutex, while the other functions work only on what they are passed.
 */
#include "internal/daemon/observe/requests.h"

#include <algorithm>
#include <array>
#include <utility>

#include "internal/api/error.h"
#include "internal/daemon/base/appname.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::daemon::observe {

namespace {

// The last code is the catch-all that ToRequest puts in place of an unlisted one.
constexpr std::array<std::string_view, 7> kFailureCodes = {"conn.timeout", "conn.refused", "conn.dns",
                                                             "conn.tls",     "conn.closed",  "conn.unreachable",
                                                             "conn.failed"};
// A larger limit is lowered to this, not refused.
constexpr std::int64_t kMostLimit = 1000;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: bytes of UTF-8 text can be negative as char, and std::tolower is undefined
  // for those.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An empty needle is found in every text, so Match skips empty fields and ParseQuery drops empty
// terms.
bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

api::Error BadParam(std::string_view format, std::string_view value, std::string suggestion) {
  return api::NewError(api::kBadRequest, strfmt::Sprintf(format, std::string(value)), std::move(suggestion));
}

}  // namespace

// The callback runs with the lock held, so it must not call back into this log. The answer holds
// every new connection, even those too old to stay in the history.
std::vector<core::Connection> RequestLog::Add(std::vector<core::Connection> batch, const LayerOf& layer_of) {
  std::vector<core::Connection> added;
  std::lock_guard lock(mu_);
  for (core::Connection& c : batch) {
    // A failed insert means the id is stored already or came earlier in this batch. Connections
    // without an id are skipped, as they could not be told apart.
    if (c.id.empty() || !seen_.insert(c.id).second) continue;
    if (layer_of) {
      if (std::string l = layer_of(c.rule); !l.empty()) layers_[c.id] = std::move(l);
    }
    added.push_back(std::move(c));
  }
  // Of a batch larger than the history only its newest entries can stay;
  // the others are forgotten at once instead of being stored first.
  const std::size_t fresh = std::min(added.size(), kClosedKept);
  // With 1001 new entries fresh is 1000, so only the first is forgotten. Its id leaves seen_ too,
  // and a later batch may add it again.
  for (std::size_t i = 0; i + fresh < added.size(); ++i) {
    seen_.erase(added[i].id);
    layers_.erase(added[i].id);
  }
  // Copies instead of moving, because added is still to be returned.
  items_.insert(items_.end(), added.end() - static_cast<std::ptrdiff_t>(fresh), added.end());
  if (items_.size() > kClosedKept) {
    // 900 stored and 200 fresh make 1100, so the oldest 100 go, along with their ids and layers.
    const std::size_t drop = items_.size() - kClosedKept;
    for (std::size_t i = 0; i < drop; ++i) {
      seen_.erase(items_[i].id);
      layers_.erase(items_[i].id);
    }
    // A fresh list, so the dropped entries' memory goes back.
    std::vector<core::Connection> kept(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(drop)),
                                       std::make_move_iterator(items_.end()));
    items_ = std::move(kept);
  }
  return added;
}

std::vector<core::Connection> RequestLog::Closed() const {
  std::lock_guard lock(mu_);
  return items_;
}

// Empty for an unknown or dropped id as well as for a rule without a layer.
std::string RequestLog::Layer(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = layers_.find(std::string(id));
  return it == layers_.end() ? std::string() : it->second;
}

std::uint64_t RequestLog::Cursor() const {
  std::lock_guard lock(mu_);
  return cursor_;
}

// Add does not move the cursor; whoever polls must set it.
void RequestLog::SetCursor(std::uint64_t c) {
  std::lock_guard lock(mu_);
  cursor_ = c;
}

bool KnownFailureCode(std::string_view code) {
  return std::find(kFailureCodes.begin(), kFailureCodes.end(), code) != kFailureCodes.end();
}

// An empty error code stays empty. The last chain entry decides via, compared with case: "direct"
// in lower case counts as a proxy's name, and an empty chain leaves via empty.
api::Request ToRequest(core::Connection c, bool active) {
  if (!c.error_code.empty() && !KnownFailureCode(c.error_code)) c.error_code = "conn.failed";
  api::Request r;
  if (!c.chain.empty()) {
    const std::string& last = c.chain.back();
    r.via = last == "DIRECT" ? "direct" : last == "REJECT" ? "reject" : "proxy";
  }
  r.active = active;
  if (!c.process.empty()) r.app = DisplayName(c.process);
  // Moved last, because the lines above still read the chain and the process.
  r.conn = std::move(c);
  return r;
}

// Splits at blanks, with quotes holding a phrase together and a leading minus negating: GitHub
// -"raw content" gives "github" and a negated "raw content".
std::vector<QueryTerm> ParseQuery(std::string_view query) {
  // Code points matter only for the two delimiters, which are ASCII, so
  // walking bytes splits UTF-8 text in the same places.
  const std::string q = Lower(query);
  std::vector<QueryTerm> terms;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (i < q.size()) {
    if (blank(q[i])) {
      ++i;
      continue;
    }
    QueryTerm t;
    // Only one minus is taken off, so --a is a negated "-a". A lone minus leaves an empty text,
    // which is dropped below.
    if (q[i] == '-') {
      t.negated = true;
      ++i;
    }
    std::string text;
    if (i < q.size() && q[i] == '"') {
      const std::size_t close = q.find('"', i + 1);
      if (close == std::string::npos) {
        // A quote that is never closed takes the rest of the query.
        text = q.substr(i + 1);
        i = q.size();
      } else {
        text = q.substr(i + 1, close - i - 1);
        // Text right after the closing quote starts a term of its own.
        i = close + 1;
      }
    } else {
      // A quote inside a word is an ordinary character here.
      const std::size_t start = i;
      while (i < q.size() && !blank(q[i])) ++i;
      text = q.substr(start, i - start);
    }
    t.text = std::string(text::TrimSpace(text));
    if (!t.text.empty()) terms.push_back(std::move(t));
  }
  return terms;
}

bool MatchQuery(const std::vector<QueryTerm>& terms, const api::Request& r) {
  if (terms.empty()) return true;
  std::vector<std::string> fields = {Lower(r.conn.host), Lower(r.conn.dest_ip), Lower(r.app), Lower(r.conn.rule)};
  for (const std::string& c : r.conn.chain) fields.push_back(Lower(c));
  for (const QueryTerm& t : terms) {
    const bool hit = std::any_of(fields.begin(), fields.end(), [&](const std::string& f) { return Contains(f, t.text); });
    // Refuses in both cases at once: a plain term found nowhere, or a negated one found somewhere.
    if (hit == t.negated) return false;
  }
  return true;
}

bool RequestFilter::Match(const api::Request& r) const {
  if (!via.empty() && via != r.via) return false;
  if (state == "active" && !r.active) return false;
  if (state == "closed" && r.active) return false;
  // Goes by the error text, not the code.
  if (state == "failed" && r.conn.error.empty()) return false;
  if (!host.empty() && !Contains(Lower(r.conn.host), host) && !Contains(r.conn.dest_ip, host)) return false;
  if (!app.empty() && !Contains(Lower(r.app), app) && !Contains(Lower(r.conn.process), app)) return false;
  return MatchQuery(terms, r);
}

// Id and times stay out, so repeats of one request get equal keys. The zero bytes keep
// neighbouring parts apart: "ab" and "c" must not equal "a" and "bc".
std::string RepeatKey(const api::Request& r) {
  const core::Connection& c = r.conn;
  std::string outcome = r.active ? "open" : !c.error.empty() ? "failed:" + c.error_code : "ok";
  std::string key = c.host.empty() ? c.dest_ip : c.host;
  for (const std::string* part : {&c.dest_port, c.process.empty() ? &r.app : &c.process}) {
    key.push_back('\0');
    key += *part;
  }
  key.push_back('\0');
  if (!c.chain.empty()) key += c.chain.back();
  key.push_back('\0');
  key += outcome;
  return key;
}

// Compares each line with the one before only, so the caller's order decides what folds. The first
// line of a run stays; a count of 0 means it was not repeated.
std::vector<api::Request> CollapseRequests(std::vector<api::Request> lines) {
  std::vector<api::Request> out;
  std::string last_key;
  for (api::Request& r : lines) {
    std::string key = RepeatKey(r);
    if (!out.empty() && key == last_key) {
      out.back().count = out.back().count == 0 ? 2 : out.back().count + 1;
      continue;
    }
    last_key = std::move(key);
    out.push_back(std::move(r));
  }
  return out;
}

api::Result<RequestFilter> ParseRequestFilter(const Query& q) {
  RequestFilter f;
  f.app = Lower(text::TrimSpace(q.Get("app")));
  f.host = Lower(text::TrimSpace(q.Get("host")));
  f.via = Lower(q.Get("via"));
  f.state = Lower(q.Get("state"));
  f.terms = ParseQuery(q.Get("q"));
  if (const std::string c = q.Get("collapse"); !c.empty()) {
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    if (std::find(std::begin(kTrue), std::end(kTrue), c) != std::end(kTrue)) {
      f.collapse = true;
    } else if (std::find(std::begin(kFalse), std::end(kFalse), c) == std::end(kFalse)) {
      return std::unexpected(BadParam("bad collapse %q", c, "use collapse=true or false"));
    }
  }
  if (!f.via.empty() && f.via != "direct" && f.via != "proxy" && f.via != "reject") {
    return std::unexpected(BadParam("unknown via %q", q.Get("via"), "use direct, proxy or reject"));
  }
  if (!f.state.empty() && f.state != "active" && f.state != "closed" && f.state != "failed") {
    return std::unexpected(BadParam("unknown state %q", q.Get("state"), "use active, closed or failed"));
  }
  if (const std::string l = q.Get("limit"); !l.empty()) {
    std::int64_t n = 0;
    // At most 18 digits always fit in 64 bits, so the sum below cannot overflow. Longer numbers
    // are refused, even though 5000 is merely lowered to 1000.
    bool digits = l.size() <= 18 && std::all_of(l.begin(), l.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      for (char c : l) n = n * 10 + (c - '0');
    }
    if (!digits || n < 1) return std::unexpected(BadParam("bad limit %q", l, "pass a positive number"));
    f.limit = std::min(n, kMostLimit);
  }
  return f;
}

api::RequestList ListRequests(std::vector<api::Request> live, std::vector<api::Request> closed,
                              const RequestFilter& f) {
  std::vector<api::Request> lines;
  std::vector<bool> gone;                           // lines whose closed record no longer passes
  std::unordered_map<std::string, std::size_t> at;  // id -> index in lines
  auto walk = [&](api::Request& r) {
    auto it = at.find(r.conn.id);
    if (it == at.end()) {
      // A refused record leaves no entry in at, so with state=closed the live line fails here and
      // its closed record can still come in as a new line.
      if (!f.Match(r)) return;
      at.emplace(r.conn.id, lines.size());
      lines.push_back(std::move(r));
      gone.push_back(false);
      return;
    }
    if (r.active) return;
    // The closed record of a connection seen live stands in for it, but only
    // when it passes the filter itself: state=active must never answer a
    // closed line.
    if (f.Match(r)) {
      lines[it->second] = std::move(r);
    } else {
      // Marked rather than erased, since erasing would shift the indexes held in at.
      gone[it->second] = true;
    }
  };
  for (api::Request& r : live) walk(r);
  for (api::Request& r : closed) walk(r);
  std::size_t keep = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (gone[i]) continue;
    if (keep != i) lines[keep] = std::move(lines[i]);
    ++keep;
  }
  lines.resize(keep);
  // Sorting must come before folding, which sees only neighbours. On equal start times the stable
  // sort keeps lines taken from the live list first.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const api::Request& a, const api::Request& b) { return a.conn.start > b.conn.start; });
  if (f.collapse) lines = CollapseRequests(std::move(lines));
  api::RequestList out;
  // Counted after folding and before the cut, so a client can tell that more lines exist than it
  // got.
  out.total = static_cast<std::int64_t>(lines.size());
  if (static_cast<std::int64_t>(lines.size()) > f.limit) lines.resize(static_cast<std::size_t>(f.limit));
  out.requests = std::move(lines);
  return out;
}

}  // namespace ostrel::daemon::observe
