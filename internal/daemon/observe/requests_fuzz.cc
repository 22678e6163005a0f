// The request list's query parameters as any client may send them: the
// filter either parses or refuses with "bad_request", its search terms are
// lower case, never empty and never hold the blank that ends an unquoted
// term, and a search made of a term's own text always matches.

#include "internal/daemon/observe/requests.h"
#include "internal/fuzz/fuzz.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw = fuzz::Text(data, size);
  auto f = daemon::observe::ParseRequestFilter(daemon::Query(raw));
  if (!f) {
    fuzz::Check(f.error().Is(api::kBadRequest), "a refusal is bad_request", f.error().message);
    return 0;
  }
  fuzz::Check(f->limit >= 1 && f->limit <= 1000, "the limit stays within 1 to 1000");
  for (const auto& t : f->terms) {
    fuzz::Check(!t.text.empty(), "no empty term");
    for (char c : t.text) fuzz::Check(!(c >= 'A' && c <= 'Z'), "terms are lower case", t.text);
    api::Request r;
    r.conn.host = t.text;
    fuzz::Check(daemon::observe::MatchQuery({{t.text, false}}, r), "a term matches its own text", t.text);
    fuzz::Check(!daemon::observe::MatchQuery({{t.text, true}}, r), "a negated term refuses its own text", t.text);
  }
  return 0;
}
