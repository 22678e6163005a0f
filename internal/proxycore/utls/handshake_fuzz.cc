// The server's handshake messages on any bytes: the input is a flight of
// handshake messages, reassembled as the client does and each parsed by
// its type against a Chrome, a Safari and a Firefox hello (their session
// id fixed, so that a ServerHello can echo it); the server's key shares
// meet ours. What parses stays within the input.

#include <algorithm>

#include "internal/fuzz/fuzz.h"
#include "internal/proxycore/utls/messages.h"

using namespace ostrel;
namespace utls = ostrel::proxycore::utls;

namespace {

// Aborts when a hello cannot be made: that is a broken set-up and says nothing about the input.
utls::HelloState MakeHello(std::string_view fingerprint) {
  auto h = utls::NewHello(utls::FingerprintFor(fingerprint), "proxy.test", {"h2", "http/1.1"});
  if (!h) std::abort();
  h->session_id.fill(0x5a);
  return std::move(*h);
}

// The REALITY key the seeds' certificate was made for.
const std::array<std::uint8_t, 32> kRealityKey = [] {
  std::array<std::uint8_t, 32> k;
  k.fill(0x52);
  return k;
}();

// The server's share meets one of ours of its group.
void Exchange(std::uint16_t group, utls::ByteSpan peer) {
  // Built on the first call and kept, so that inputs do not each pay for generating four key
  // pairs.
  static const std::vector<utls::KeyShare> shares = [] {
    std::vector<utls::KeyShare> v;
    for (auto g : {utls::kX25519, utls::kSecp256r1, utls::kSecp384r1, utls::kX25519MlKem768}) {
      v.push_back(*utls::NewKeyShare(g));
    }
    return v;
  }();
  for (const auto& k : shares) {
    if (k.group != group) continue;
    // A refused peer key is a normal outcome; only a secret that is returned yet empty fails the
    // check.
    if (auto secret = utls::SharedSecret(k, peer)) fuzz::Check(!secret->empty(), "a shared secret");
  }
}

// An empty part passes wherever it points, since its pointer may be null. Otherwise both ends
// count: in a whole of 10 bytes, a part at offset 4 may have 6 bytes but not 7.
bool Within(utls::ByteSpan part, utls::ByteSpan whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void CheckChain(const utls::HsResult<utls::Chain>& chain) {
  if (!chain) return;
  // Also covers the next line, which reads the first certificate.
  fuzz::Check(!chain->certs.empty(), "a parsed chain has a certificate");
  (void)utls::IsRealityCertificate(chain->certs[0].get(), kRealityKey);
}

void OneMessage(const utls::Bytes& msg, const utls::HelloState& hello) {
  // The caller has checked that the 4-byte header is there; without it msg[0] and this subspan
  // would be out of bounds.
  const utls::ByteSpan body = utls::ByteSpan(msg).subspan(4);
  switch (msg[0]) {
    case 2: {
      auto sh = utls::ParseServerHello(msg, hello);
      if (!sh) break;
      for (const auto& e : sh->exts) fuzz::Check(Within(e.body, sh->raw), "an extension lies within the hello");
      if (sh->hrr) {
        // Group 0 stands for a retry that names no group, so there is nothing to compare.
        if (auto ask = utls::ParseRetryRequest(*sh, hello); ask && ask->group != 0) {
          fuzz::Check(utls::SupportedGroup(ask->group), "a retry asks for a group the client does");
        }
        break;
      }
      if (sh->version == utls::kTls13) {
        if (auto share = utls::ParseServerShare(*sh)) {
          fuzz::Check(Within(share->key, sh->raw), "the share lies within");
          Exchange(share->group, share->key);
        }
      } else {
        (void)utls::ParseTls12Extensions(*sh);
      }
      (void)utls::CheckServerExtensions(sh->exts, hello, sh->version, false);
      break;
    }
    case 8:
      if (auto exts = utls::ParseEncryptedExtensions(body)) {
        // No state links one message to the next, so both values of the flag are tried instead of
        // one taken from a handshake. The certificate cases below do the same with theirs.
        for (bool rejected : {false, true}) {
          if (auto o = utls::CheckServerExtensions(*exts, hello, utls::kTls13, rejected)) {
            fuzz::Check(o->max_fragment == 0 || o->max_fragment >= 63, "a record limit of at least 63");
            fuzz::Check(o->alpn.empty() || std::find(hello.alpn.begin(), hello.alpn.end(), o->alpn) != hello.alpn.end(),
                        "the ALPN chosen was offered");
          }
        }
      }
      break;
    case 13:
      (void)utls::ParseCertificateRequest(body);
      break;
    case 11:
      CheckChain(utls::ParseCertificateMessage(body, true));
      CheckChain(utls::ParseCertificateMessage(body, false));
      break;
    case 25:
      if (auto plain = utls::DecompressCertificate(body, hello)) {
        // Bounds the output, since a few compressed bytes can unpack into something far larger
        // than the input.
        fuzz::Check(!plain->empty() && plain->size() <= utls::kMaxHandshakeMessage, "a certificate of a sane size");
        CheckChain(utls::ParseCertificateMessage(*plain, true));
      }
      break;
    case 15:
      for (bool reality : {false, true}) {
        if (auto v = utls::ParseCertificateVerify(body, hello, reality)) fuzz::Check(Within(v->sig, body), "signature within");
      }
      break;
    case 12:
      if (auto ske = utls::ParseServerKeyExchange(body, hello)) {
        // The signature covers the params, so they have to begin at the first byte of the body,
        // and the point used for the exchange has to lie inside them.
        fuzz::Check(ske->params.data() == body.data() && Within(ske->point, ske->params), "the signed part leads");
        fuzz::Check(Within(ske->signature.sig, body), "signature within");
        Exchange(ske->group, ske->point);
      }
      break;
    default:
      break;
  }
  (void)utls::ClassifyPostHandshake(msg, utls::kTls13);
  (void)utls::ClassifyPostHandshake(msg, utls::kTls12);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const utls::HelloState chrome = MakeHello("chrome");
  static const utls::HelloState safari = MakeHello("safari");
  static const utls::HelloState firefox = MakeHello("firefox");
  utls::HandshakeReader reader;
  reader.Append(utls::ByteSpan(data, size));
  std::size_t taken = 0;
  for (;;) {
    auto next = reader.Next();
    // Stops on an error and also when the bytes left do not make a whole message.
    if (!next || !*next) break;
    const utls::Bytes& msg = **next;
    // Summed over all messages: 20 bytes of input may give messages of 6 and 10 with 4 left over,
    // but a sum above 20 would mean bytes that were not in the input.
    taken += msg.size();
    fuzz::Check(msg.size() >= 4 && taken <= size, "messages lie within the input");
    OneMessage(msg, chrome);
    OneMessage(msg, safari);
    OneMessage(msg, firefox);
  }
  return 0;
}
