// The server's records on any bytes, cut by their headers: the ServerHello
// read for its random and version, v3's unwrapping of handshake records and
// its checks of data records. A ServerHello built around a random gives
// that random back; an unwrapped record keeps a header that matches its
// size; a record that is not application data or an alert never passes
// the data check.

#include "internal/fuzz/fuzz.h"
#include "internal/proxycore/shadowtls/shadowtls.h"

using namespace ostrel;
namespace st = ostrel::proxycore::shadowtls;
using Bytes = ostrel::proxycore::wire::Bytes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  std::array<std::uint8_t, 32> random{};
  std::copy_n(data, std::min<std::size_t>(size, 32), random.begin());

  // ServerHello: header, type 2, length, version, the random, an empty
  // session id, a suite, no compression, supported_versions 0304.
  Bytes hello = {0x16, 0x03, 0x03, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x03};
  hello.insert(hello.end(), random.begin(), random.end());
  hello.insert(hello.end(), {0x00, 0x13, 0x01, 0x00, 0x00, 0x06, 0x00, 0x2b, 0x00, 0x02, 0x03, 0x04});
  auto h = st::ParseServerHello(hello);
  fuzz::Check(h && h->random == random && h->tls13, "ServerHello fields");

  st::V3Records v3("fuzz", random);
  bool handshake = true;
  for (std::size_t pos = 0; pos < size;) {
    auto n = st::RecordSize(in.subspan(pos));
    if (!n || *n > size - pos) break;
    Bytes rec(data + pos, data + pos + *n);
    pos += *n;
    if (auto sh = st::ParseServerHello(rec)) fuzz::Check(rec[0] == 0x16 && rec[5] == 0x02, "only a ServerHello parses");
    if (rec[0] == 0x14) handshake = false;  // a ChangeCipherSpec ends the phase here
    if (handshake) {
      v3.Unwrap(rec);
      fuzz::Check(st::RecordSize(rec) == rec.size(), "an unwrapped record's header fits");
      continue;
    }
    auto kind = v3.Check(rec);
    if (rec[0] != 0x17 && rec[0] != 0x15) fuzz::Check(kind == st::V3Records::Kind::kBad, "not data");
    if (kind == st::V3Records::Kind::kData) fuzz::Check(rec.size() >= st::kRecordHeader + 4, "a tag and data");
  }
  (void)v3.TagOurs(in);
  return 0;
}
