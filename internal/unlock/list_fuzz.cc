// Parse on any bytes: it either refuses with one sentence or gives a list
// whose every request is filled in and whose every expression is compiled,
// and matching those expressions against the input itself is safe.

#include "internal/fuzz/fuzz.h"
#include "internal/unlock/list.h"

using namespace ostrel;

namespace {

void Touch(const unlock::Pattern& p, std::string_view input) {
  fuzz::Check(p.text.empty() == p.Empty(), "an expression is compiled exactly when it has text", p.text);
  if (!p.Empty()) (void)re2::RE2::PartialMatch(re2::StringPiece(input.data(), input.size()), *p.re);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  auto list = unlock::Parse(input);
  if (!list) {
    const std::string& m = list.error().message;
    fuzz::Check(!m.empty() && m.find('\n') == std::string::npos, "a refusal is one line", m);
    return 0;
  }
  fuzz::Check(input.size() <= unlock::kMaxListBytes, "a list within the size limit");
  fuzz::Check((*list)->version == 1, "version 1");
  fuzz::Check((*list)->Info().size() == (*list)->targets.size(), "one record per service");
  for (const auto& t : (*list)->targets) {
    fuzz::Check((*list)->Target(t.id) == &t, "ids are unique", t.id);
    for (const auto& s : t.steps) {
      fuzz::Check(s.request.method == "GET" || s.request.method == "HEAD", "the method is filled in");
      for (const auto& r : s.rules) {
        Touch(r.body, input);
        Touch(r.location, input);
        Touch(r.final_url, input);
        if (r.header) Touch(r.header->re, input);
        if (r.region) Touch(r.region->re, input);
      }
    }
    for (const auto& l : t.region) Touch(l.re, input);
  }
  return 0;
}
