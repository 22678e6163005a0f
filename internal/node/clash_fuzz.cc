// Clash proxy entries from any YAML: an entry that reads is written as an
// entry that reads again.

#include "internal/fuzz/fuzz.h"
#include "internal/node/clash.h"

using namespace ostrel;

namespace {

void Entry(const tree::Tree& entry) {
  auto n = node::FromClash(entry);
  if (!n) return;
  auto back = node::ToClash(*n);
  if (!back) return;
  auto again = node::FromClash(*back);
  fuzz::Check(again.has_value(), "a written Clash entry reads back",
              tree::WriteYAML(*back) + (again ? "" : again.error().message));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto t = tree::ReadYAML(fuzz::Text(data, size));
  if (!t) return 0;
  if (t->is_array()) {
    for (const auto& e : *t) Entry(e);
  } else {
    Entry(*t);
  }
  return 0;
}
