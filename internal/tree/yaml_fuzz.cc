// ReadYAML on any text; what it reads, both writers write and the readers
// read back unchanged.

#include "internal/fuzz/fuzz.h"
#include "internal/tree/tree.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto t = tree::ReadYAML(fuzz::Text(data, size));
  if (!t || !fuzz::Writable(*t, false)) return 0;
  const std::string yaml = tree::WriteYAML(*t);
  auto y = tree::ReadYAML(yaml);
  fuzz::Check(y.has_value(), "written YAML reads back", y ? yaml : y.error().message + "\n" + yaml);
  fuzz::Check(fuzz::SameTree(*t, *y, false), "YAML read-write-read keeps the tree", yaml);
  if (!fuzz::Writable(*t, true)) return 0;
  const std::string json = tree::WriteJSON(*t);
  auto j = tree::ReadJSON(json);
  fuzz::Check(j.has_value(), "written JSON reads back", json);
  fuzz::Check(fuzz::SameTree(*t, *j, true), "JSON write-read keeps the tree", json);
  return 0;
}
