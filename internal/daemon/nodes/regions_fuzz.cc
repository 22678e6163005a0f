// ParseProbe on any answer body: text that is not a JSON object reads as
// trace lines, and whatever was read is stored in regions.json in a form
// that reads back and writes the same again.

#include "internal/daemon/nodes/regions.h"
#include "internal/fuzz/fuzz.h"
#include "internal/text/text.h"
#include "internal/tree/record.h"
#include "internal/tree/tree.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::Text(data, size);
  const daemon::nodes::Region r = daemon::nodes::ParseProbe(body);
  fuzz::Check(r.error.empty() && r.checked_at.IsZero(), "an answer sets no time and no error");
  if (!text::TrimSpace(body).starts_with('{')) {
    const daemon::nodes::TraceAnswer t = daemon::nodes::ParseTrace(text::TrimSpace(body));
    fuzz::Check(r == daemon::nodes::Region{.country = t.country, .ip = t.ip}, "other text reads as trace lines");
  }

  const std::string file = daemon::nodes::EncodeRegions({{"node", r}});
  auto doc = tree::ReadJSON(file);
  fuzz::Check(doc.has_value(), "the cache file is JSON", file);
  api::RegionMap back;
  auto decoded = tree::DecodeInto(*doc, back);
  fuzz::Check(decoded.has_value(), "the cache file decodes", file + (decoded ? "" : "\n" + decoded.error().message));
  // Bytes that are not UTF-8 are mended once; then the file stays the same.
  const std::string again = daemon::nodes::EncodeRegions(back);
  auto doc2 = tree::ReadJSON(again);
  api::RegionMap back2;
  fuzz::Check(doc2.has_value() && tree::DecodeInto(*doc2, back2).has_value() &&
                  daemon::nodes::EncodeRegions(back2) == again,
              "a rewritten cache file reads and writes the same", again);
  return 0;
}
