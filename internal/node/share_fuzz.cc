// ParseURI on any line; a node it reads is written back as a link that
// reads again, and after one round the link stays the same.

#include "internal/fuzz/fuzz.h"
#include "internal/node/share.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto n = node::ParseURI(fuzz::Text(data, size));
  if (!n) return 0;
  auto link = node::ShareURI(*n);
  if (!link) return 0;
  auto again = node::ParseURI(link->uri);
  fuzz::Check(again.has_value(), "a written link reads back", link->uri + (again ? "" : "\n" + again.error().message));
  // Writing may mend a name once (bytes that are not UTF-8 become U+FFFD);
  // from then on a link reads and writes back unchanged.
  auto relink = node::ShareURI(*again);
  fuzz::Check(relink.has_value(), "a link read back writes again", relink ? "" : relink.error().message);
  auto third = node::ParseURI(relink->uri);
  fuzz::Check(third.has_value(), "a rewritten link reads back", relink->uri);
  auto stable = node::ShareURI(*third);
  fuzz::Check(stable.has_value() && stable->uri == relink->uri, "a rewritten link writes the same link",
              relink->uri + "\n" + (stable ? stable->uri : stable.error().message));
  return 0;
}
