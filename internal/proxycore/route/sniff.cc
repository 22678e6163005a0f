// Sniffers: the destination name from the first bytes a client sends.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/proxycore/route/sniff.h"
#include "internal/text/text.h"

namespace ostrel::proxycore::route {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A host name as sniffers accept it: letters, digits, '-', '_', '.', and for
// IPv6 literals ':' (the brackets are gone by now).
std::optional<std::string> CleanHost(std::string_view h) {
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  if (h.empty() || h.size() > 253) return std::nullopt;
  std::string out;
  out.reserve(h.size());
  for (char c : h) {
    c = text::AsciiLower(c);
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':';
    if (!ok) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

// One line ending in "\n" (with an optional "\r" before it); nullopt when the
// buffer ends first.
std::optional<std::string_view> NextLine(std::string_view* rest) {
  std::size_t nl = rest->find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = rest->substr(0, nl);
  rest->remove_prefix(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<std::string> SniffHTTPHost(std::string_view first_bytes) {
  std::string_view rest = first_bytes;
  auto request = NextLine(&rest);
  if (!request) return std::nullopt;
  // METHOD SP target SP HTTP/1.x
  std::size_t sp1 = request->find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0 || sp1 > 20) return std::nullopt;
  for (std::size_t i = 0; i < sp1; ++i) {
    char c = (*request)[i];
    if (!(c >= 'A' && c <= 'Z')) return std::nullopt;
  }
  std::size_t sp2 = request->rfind(' ');
  if (sp2 == sp1) return std::nullopt;
  std::string_view version = request->substr(sp2 + 1);
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1.") return std::nullopt;

  for (;;) {
    auto line = NextLine(&rest);
    if (!line) return std::nullopt;
    if (line->empty()) return std::nullopt;  // end of the header block without a Host
    std::size_t colon = line->find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (!text::AsciiEqualFold(line->substr(0, colon), "host")) continue;
    std::string_view host = Trim(line->substr(colon + 1));
    if (!host.empty() && host.front() == '[') {
      std::size_t close = host.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = host.substr(1, close - 1);
    } else if (std::size_t c = host.find(':'); c != std::string_view::npos) {
      host = host.substr(0, c);
    }
    return CleanHost(host);
  }
}

namespace {

// Bounds-checked reads over a byte range.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool U8(std::uint8_t* v) {
    if (b_.size() < 1) return false;
    *v = static_cast<std::uint8_t>(b_[0]);
    b_.remove_prefix(1);
    return true;
  }
  bool U16(std::uint16_t* v) {
    if (b_.size() < 2) return false;
    *v = static_cast<std::uint16_t>((static_cast<std::uint8_t>(b_[0]) << 8) | static_cast<std::uint8_t>(b_[1]));
    b_.remove_prefix(2);
    return true;
  }
  bool Skip(std::size_t n) {
    if (b_.size() < n) return false;
    b_.remove_prefix(n);
    return true;
  }
  bool Take(std::size_t n, Reader* out) {
    if (b_.size() < n) return false;
    *out = Reader(b_.substr(0, n));
    b_.remove_prefix(n);
    return true;
  }
  // A block prefixed by an 8- or 16-bit length.
  bool Block8(Reader* out) {
    std::uint8_t n = 0;
    return U8(&n) && Take(n, out);
  }
  bool Block16(Reader* out) {
    std::uint16_t n = 0;
    return U16(&n) && Take(n, out);
  }
  bool empty() const { return b_.empty(); }
  std::string_view rest() const { return b_; }

 private:
  std::string_view b_;
};

constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint8_t kClientHello = 1;
constexpr std::uint16_t kServerNameExtension = 0;
constexpr std::size_t kMaxRecord = 16384 + 2048;

}  // namespace

std::optional<std::string> SniffTLSServerName(std::string_view first_bytes) {
  // The ClientHello may be split over several handshake records.
  std::string hello;
  std::size_t need = 0;  // 4-byte header plus body, once known
  Reader records(first_bytes);
  for (;;) {
    std::uint8_t type = 0;
    std::uint8_t major = 0;
    std::uint16_t length = 0;
    if (!records.U8(&type) || !records.U8(&major) || !records.Skip(1) || !records.U16(&length)) {
      return std::nullopt;
    }
    if (type != kHandshakeRecord || major != 3 || length == 0 || length > kMaxRecord) return std::nullopt;
    Reader fragment(std::string_view{});
    if (!records.Take(length, &fragment)) return std::nullopt;
    hello.append(fragment.rest());
    if (need == 0 && hello.size() >= 4) {
      if (static_cast<std::uint8_t>(hello[0]) != kClientHello) return std::nullopt;
      need = 4 + ((static_cast<std::size_t>(static_cast<std::uint8_t>(hello[1])) << 16) |
                  (static_cast<std::size_t>(static_cast<std::uint8_t>(hello[2])) << 8) |
                  static_cast<std::size_t>(static_cast<std::uint8_t>(hello[3])));
    }
    if (need != 0 && hello.size() >= need) break;
  }

  Reader body(std::string_view(hello).substr(4, need - 4));
  Reader ignored(std::string_view{});
  Reader ciphers(std::string_view{});
  Reader compression(std::string_view{});
  Reader extensions(std::string_view{});
  if (!body.Skip(2 + 32) || !body.Block8(&ignored) || !body.Block16(&ciphers) || !body.Block8(&compression) ||
      !body.Block16(&extensions)) {
    return std::nullopt;
  }
  while (!extensions.empty()) {
    std::uint16_t ext_type = 0;
    Reader ext(std::string_view{});
    if (!extensions.U16(&ext_type) || !extensions.Block16(&ext)) return std::nullopt;
    if (ext_type != kServerNameExtension) continue;
    Reader names(std::string_view{});
    if (!ext.Block16(&names)) return std::nullopt;
    while (!names.empty()) {
      std::uint8_t name_type = 0;
      Reader name(std::string_view{});
      if (!names.U8(&name_type) || !names.Block16(&name)) return std::nullopt;
      if (name_type == 0) return CleanHost(name.rest());
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace ostrel::proxycore::route
