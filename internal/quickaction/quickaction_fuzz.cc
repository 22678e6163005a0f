// Parse on any link: it never fails to return, an accepted action is one of
// the five kinds with its bounds held, and a refusal leaves no action.

#include "internal/fuzz/fuzz.h"
#include "internal/quickaction/quickaction.h"
#include "internal/strfmt/format.h"

using namespace ostrel;

// Feeds one input to Parse and checks the promises callers build on: a refusal carries a message,
// and an accepted action has a known kind and bounded fields.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view link = fuzz::Text(data, size);
  auto a = quickaction::Parse(link, "ostrel");
  if (!a) {
    fuzz::Check(!a.error().message.empty(), "a refusal says why", link);
    return 0;
  }
  const std::string& k = a->kind;
  fuzz::Check(k == "install-config" || k == "mode" || k == "open" || k == "route" || k == "select",
              "an accepted link is one of the five actions", k);
  fuzz::Check(link.size() <= 4096, "long links are refused");
  // 253 is the widest limit among these fields, that of the site; the others are held to 200 bytes
  // by the parser.
  for (const std::string* v : {&a->group, &a->member, &a->via, &a->site}) {
    fuzz::Check(v->size() <= 253, "parameters are bounded", *v);
  }
  if (k == "install-config") {
    fuzz::Check(!a->sub_url.empty() && a->sub_url.size() <= 2048, "an address is present and bounded", a->sub_url);
    fuzz::Check(a->sub_url.find(' ') == std::string::npos, "an address has no spaces", a->sub_url);
    fuzz::Check(!a->sub_name.empty(), "a subscription always has a name", a->sub_url);
    fuzz::Check(a->sub_host.ends_with("/…"), "the shown host ends in an ellipsis", a->sub_host);
    // The suffix is four bytes, a slash and a three-byte ellipsis. The subtraction relies on the
    // suffix being there, as a shorter string would wrap around.
    const std::string_view shown(a->sub_host.data(), a->sub_host.size() - std::string_view("/…").size());
    // Unsigned matters: as signed char a non-ASCII byte is negative and would pass the comparison.
    for (unsigned char c : shown) fuzz::Check(c < 0x80, "the shown host is ASCII", a->sub_host);
  }
  return 0;
}
