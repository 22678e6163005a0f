// ML-KEM-768 on a line protocol, for checking against another
// implementation (mlkem_noble.mjs). Hex in, hex out, one answer line each:
//   keygen [d z]   -> ek dk
//   encaps ek [m]  -> ciphertext secret   (or "error ...")
//   decaps dk c    -> secret              (or "error ...")

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>

#include "internal/proxycore/cipher/cipher.h"
#include "internal/proxycore/utls/mlkem.h"
#include "internal/text/text.h"

namespace mlkem = ostrel::proxycore::utls::mlkem;

namespace {

using ostrel::proxycore::cipher::Hex;

std::vector<std::uint8_t> Unhex(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(ostrel::text::HexValue(s[i]) * 16 + ostrel::text::HexValue(s[i + 1])));
  }
  return out;
}

mlkem::Seed ToSeed(const std::string& s) {
  mlkem::Seed seed{};
  auto b = Unhex(s);
  std::copy_n(b.begin(), std::min(b.size(), seed.size()), seed.begin());
  return seed;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, a, b;
    in >> cmd >> a >> b;
    if (cmd == "keygen") {
      auto k = a.empty() ? mlkem::GenerateKey() : mlkem::GenerateKey(ToSeed(a), ToSeed(b));
      std::cout << Hex(k.encaps_key) << ' ' << Hex(k.decaps_key.bytes) << '\n';
    } else if (cmd == "encaps") {
      auto ek = Unhex(a);
      auto e = b.empty() ? mlkem::Encapsulate(ek) : mlkem::Encapsulate(ek, ToSeed(b));
      if (e) {
        std::cout << Hex(e->ciphertext) << ' ' << Hex(e->secret) << '\n';
      } else {
        std::cout << "error " << e.error().message << '\n';
      }
    } else if (cmd == "decaps") {
      auto dk = Unhex(a);
      mlkem::DecapsKey key;
      std::copy_n(dk.begin(), std::min(dk.size(), key.bytes.size()), key.bytes.begin());
      auto s = mlkem::Decapsulate(key, Unhex(b));
      if (s) {
        std::cout << Hex(*s) << '\n';
      } else {
        std::cout << "error " << s.error().message << '\n';
      }
    } else {
      std::cout << "error unknown command\n";
    }
    std::cout.flush();
  }
}
