// The unit reader on any text: it never crashes, and a configuration it
// reads back that passes validation survives writing and reading again.

#include <string>

#include "internal/fuzz/fuzz.h"
#include "internal/server/server.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::Text(data, size);
  auto c = server::ParseUnit(text);
  if (!c) return 0;
  fuzz::Check(!c->bin.empty() && !c->home.empty() && !c->user.empty() && !c->web_addr.empty(),
              "a read unit has all four values", text);
  if (!c->Validate()) return 0;
  auto again = server::ParseUnit(server::Unit(*c));
  fuzz::Check(again && again->bin == c->bin && again->home == c->home && again->user == c->user &&
                  again->web_addr == c->web_addr,
              "a valid configuration survives its unit", text);
  return 0;
}
