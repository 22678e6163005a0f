// The server's frames and padding schemes on any bytes. Frames parse within
// the input and encode back to the same bytes; a scheme that parses keeps
// its sizes in range, and the writes it shapes from some frames parse back
// to those frames followed by Waste frames only.

#include <cstring>

#include "internal/fuzz/fuzz.h"
#include "internal/proxycore/anytls/anytls.h"

using namespace ostrel;
namespace at = ostrel::proxycore::anytls;
using Bytes = ostrel::proxycore::wire::Bytes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  Bytes frames;
  for (std::size_t pos = 0; pos < size;) {
    auto f = at::ParseFrame(in.subspan(pos));
    if (!f) {
      auto n = at::FrameSize(in.subspan(pos));
      fuzz::Check(!n || *n > size - pos, "a whole frame parses");
      break;
    }
    fuzz::Check(f->size() <= size - pos, "the frame lies within the input");
    Bytes again;
    at::AppendFrame(again, f->cmd, f->stream, f->data);
    fuzz::Check(again.size() == f->size() && std::memcmp(again.data(), data + pos, again.size()) == 0,
                "frame round trip");
    frames.insert(frames.end(), again.begin(), again.end());
    pos += f->size();
  }

  auto scheme = at::PaddingScheme::Parse(fuzz::Text(data, size));
  if (!scheme) return 0;
  fuzz::Check(scheme->stop() <= 1024 && scheme->md5().size() == 32, "stop and md5");
  // Shape the frames read above (or one frame of the text) for a few packets.
  if (frames.empty()) at::AppendFrame(frames, at::Cmd::kPsh, 1, std::span(data, std::min<std::size_t>(size, 3000)));
  for (std::uint32_t n = 0; n < std::min<std::uint32_t>(scheme->stop(), 4); ++n) {
    std::size_t budget = 0;
    for (const auto& s : scheme->Steps(n)) {
      fuzz::Check(s.check || (s.min <= s.max && s.max <= 65535), "step range");
      budget += s.min;
    }
    if (budget > (std::size_t{1} << 20)) continue;  // filler only: slow, not interesting
    auto parts = scheme->Shape(n, frames, [](at::PaddingScheme::Step s) { return s.min; });
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    fuzz::Check(all.size() >= frames.size() && std::equal(frames.begin(), frames.end(), all.begin()),
                "the frames come first and whole");
    std::span<const std::uint8_t> rest(all.data() + frames.size(), all.size() - frames.size());
    while (!rest.empty()) {
      auto f = at::ParseFrame(rest);
      fuzz::Check(f && f->cmd == at::Cmd::kWaste, "only Waste frames follow");
      rest = rest.subspan(f->size());
    }
  }
  return 0;
}
