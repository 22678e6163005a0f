// The record layer on any bytes: the input is what a server sends, cut
// into records by their headers as the client reads them. Each body goes
// to the handshake reader as a plaintext record of TLS 1.2 and of TLS 1.3,
// and as a TLS 1.3 inner plaintext; the messages it gives are classified as
// after the handshake.

#include "internal/fuzz/fuzz.h"
#include "internal/proxycore/utls/messages.h"

using namespace ostrel;
namespace utls = ostrel::proxycore::utls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  utls::ByteSpan in(data, size);
  utls::HandshakeReader tls12, tls13;
  bool failed12 = false, failed13 = false;
  auto drain = [](utls::HandshakeReader& r, std::uint16_t version, std::size_t limit) {
    for (;;) {
      auto next = r.Next();
      if (!next || !*next) return;
      fuzz::Check((*next)->size() >= 4 && (*next)->size() <= limit, "a message lies within the input");
      (void)utls::ClassifyPostHandshake(**next, version);
    }
  };
  while (in.size() >= 5) {
    auto h = utls::ParseRecordHeader(in);
    if (!h) {
      fuzz::Check(h.error().alert != 0, "a refused record header names an alert");
      break;
    }
    fuzz::Check(h->type >= 20 && h->type <= 23 && h->length <= utls::kMaxCipher, "a record header in bounds");
    if (in.size() < 5 + h->length) break;
    utls::ByteSpan body = in.subspan(5, h->length);
    in = in.subspan(5 + h->length);
    if (auto inner = utls::ParseInnerPlaintext(body)) {
      fuzz::Check(inner->length < body.size() && body[inner->length] == inner->type, "the content type ends the content");
    }
    if (!failed12) {
      auto r = tls12.Add(h->type, body, utls::kTls12);
      failed12 = !r.has_value();
      if (!failed12) drain(tls12, utls::kTls12, size);
    }
    if (!failed13) {
      auto r = tls13.Add(h->type, body, utls::kTls13);
      failed13 = !r.has_value() || *r;
      fuzz::Check(!r || !*r, "no ChangeCipherSpec message in TLS 1.3");
      if (!failed13) drain(tls13, utls::kTls13, size);
    }
  }
  return 0;
}
