// What the server sends on any bytes: frames opened by the reader the
// stream uses, the first answer, the datagrams of a UDP session. Frames
// sealed from the input open to the same payloads however the bytes are
// cut, and one changed byte fails them.

#include "internal/fuzz/fuzz.h"
#include "internal/proxycore/snell/snell.h"

using namespace ostrel;
namespace cipher = ostrel::proxycore::cipher;
namespace snell = ostrel::proxycore::snell;
using Bytes = ostrel::proxycore::wire::Bytes;

namespace {

snell::FrameReader Reader(int version, const cipher::Bytes& key) {
  return snell::FrameReader(version, *snell::Crypter::FromKey(version, key));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const cipher::Bytes key = snell::DeriveKey("fuzz", cipher::View("saltsaltsaltsalt"));
  if (size == 0) return 0;
  const int version = data[0] % 4 + 1;
  const std::span<const std::uint8_t> in(data + 1, size - 1);

  {
    auto r = Reader(version, key);
    Bytes raw(in.begin(), in.end());
    std::size_t used = 0;
    (void)snell::OpenFrames(r, raw, used);
    fuzz::Check(used <= raw.size(), "taken within the input");
  }
  if (auto a = snell::ParseAnswer(in)) {
    fuzz::Check(a->status <= 2 && a->data_at <= in.size() && a->message.size() <= 255, "answer fields");
  }
  if (auto u = snell::ParseUdpReply(in)) {
    fuzz::Check(u->data_at <= in.size() && u->from.port == ostrel::proxycore::wire::GetU16(in.data() + u->data_at - 2),
                "datagram source");
  }

  // Payloads from the input: a length byte, then up to that many bytes
  // repeated to a size of up to 64 times it. Version 4 has no empty frame.
  auto writer = *snell::Crypter::FromKey(version, key);
  std::vector<Bytes> want;
  Bytes sealed;
  for (std::size_t pos = 0; pos < in.size();) {
    std::size_t n = std::min<std::size_t>(in[pos] * 64u, snell::kMaxPayload);
    ++pos;
    if (n == 0 && version >= 4) continue;
    const std::size_t left = in.size() - pos;
    Bytes p(n, 0x5A);
    for (std::size_t i = 0; left > 0 && i < n; ++i) p[i] = in[pos + i % left];
    pos += std::min(n, left);
    snell::SealFrame(version, writer, p.data(), p.size(), sealed);
    want.push_back(std::move(p));
  }
  if (sealed.empty()) return 0;
  const std::size_t cut = (data[0] * 7919u + size) % (sealed.size() + 1);
  {
    auto r = Reader(version, key);
    Bytes copy = sealed;
    std::size_t used = 0;
    auto first = snell::OpenFrames(r, std::span(copy).first(cut), used);
    fuzz::Check(first.has_value(), "a prefix opens");
    std::span<std::uint8_t> rest = std::span(copy).subspan(used);
    auto second = snell::OpenFrames(r, rest, used);
    fuzz::Check(second.has_value() && used == rest.size(), "the rest opens");
    first->insert(first->end(), second->begin(), second->end());
    fuzz::Check(*first == want, "frames round trip");
  }
  {
    auto r = Reader(version, key);
    Bytes copy = sealed;
    copy[cut % copy.size()] ^= 0x20;
    std::size_t used = 0;
    fuzz::Check(!snell::OpenFrames(r, copy, used), "a changed byte fails");
  }
  return 0;
}
