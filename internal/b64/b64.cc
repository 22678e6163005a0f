/*
 * Turns bytes into base64 text and back, in the standard or the URL alphabet. Decode picks a
 * reverse lookup table built at compile time and hands the text to DecodeWith. DecodeAny first
 * rewrites its text to one form, standard symbols without trailing padding, and then runs the same
 * loop. Malformed text comes back as an error that names a byte offset.
 */
#include "internal/b64/b64.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/text/text.h"

namespace ostrel::b64 {
namespace {

constexpr std::string_view kStdChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Lies outside the symbol values 0 to 63, so one comparison tells symbols from other bytes.
constexpr std::uint8_t kBad = 0xff;

using DecodeMap = std::array<std::uint8_t, 256>;

constexpr DecodeMap MakeMap(std::string_view chars) {
  DecodeMap m{};
  for (auto& v : m) v = kBad;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    // The cast keeps the index within 0 to 255 even where char is signed.
    m[static_cast<std::uint8_t>(chars[i])] = static_cast<std::uint8_t>(i);
  }
  return m;
}

constexpr DecodeMap kStdMap = MakeMap(kStdChars);
constexpr DecodeMap kURLMap = MakeMap(kURLChars);

failure::Error CorruptAt(std::size_t offset) {
  return failure::Error{{}, "illegal base64 data at input byte " + std::to_string(offset), {}};
}

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

// Decodes `src` one quantum of four symbols at a time. Line breaks between
// symbols are skipped; with `pad` the final quantum must be filled with "=",
// without it "=" is never accepted. Trailing bits of a short final quantum
// are ignored.
failure::Result<std::string> DecodeWith(std::string_view src, const DecodeMap& map, bool pad) {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  std::size_t si = 0;
  while (si < src.size()) {
    std::uint8_t buf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool done = false;
    std::optional<failure::Error> trailing;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // No symbol of a new quantum was found, only line breaks, as at the end of "Zm9v\n".
        if (j == 0) return out;
        // A single symbol holds six bits, too few for a byte, and padded text must fill its last
        // quantum. "Zm9vY" ends with si 5 and j 1, so offset 4 is named.
        if (j == 1 || pad) return std::unexpected(CorruptAt(si - j));
        dlen = j;
        done = true;
        break;
      }
      char in = src[si];
      ++si;
      std::uint8_t v = map[static_cast<std::uint8_t>(in)];
      if (v != kBad) {
        buf[j] = v;
        continue;
      }
      if (IsLineBreak(in)) {
        // Cancels the loop's increment, so the next symbol fills the same slot of buf.
        --j;
        continue;
      }
      if (!pad || in != '=') return std::unexpected(CorruptAt(si - 1));
      // Padding: the end of the data.
      if (j == 0 || j == 1) return std::unexpected(CorruptAt(si - 1));
      if (j == 2) {
        while (si < src.size() && IsLineBreak(src[si])) ++si;
        if (si == src.size()) return std::unexpected(CorruptAt(src.size()));
        if (src[si] != '=') return std::unexpected(CorruptAt(si - 1));
        ++si;
      }
      while (si < src.size() && IsLineBreak(src[si])) ++si;
      if (si < src.size()) trailing = CorruptAt(si);
      dlen = j;
      done = true;
      break;
    }
    std::uint32_t val = (std::uint32_t{buf[0]} << 18) | (std::uint32_t{buf[1]} << 12) |
                        (std::uint32_t{buf[2]} << 6) | std::uint32_t{buf[3]};
    // A quantum of dlen symbols yields dlen - 1 bytes: "Zg==" gives val 0x660000 and dlen 2, so
    // only 0x66, the letter f, is appended.
    char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8),
                     static_cast<char>(val)};
    out.append(bytes, static_cast<std::size_t>(dlen - 1));
    if (trailing) return std::unexpected(*trailing);
    if (done) break;
  }
  return out;
}

}  // namespace

std::string Encode(std::string_view data, Alphabet alphabet, bool pad) {
  std::string_view chars = alphabet == Alphabet::kURL ? kURLChars : kStdChars;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through uint8_t stops a byte of 0x80 or more from being sign-extended into the higher
  // bits of v.
  auto byte = [&](std::size_t k) { return std::uint32_t{static_cast<std::uint8_t>(data[k])}; };
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += chars[(v >> 18) & 0x3f];
    out += chars[(v >> 12) & 0x3f];
    out += chars[(v >> 6) & 0x3f];
    out += chars[v & 0x3f];
  }
  std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  // One or two bytes remain and the absent ones count as zero bits: "f" gives the values 25 and
  // 32, written "Zg".
  std::uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out += chars[(v >> 18) & 0x3f];
  out += chars[(v >> 12) & 0x3f];
  if (rest == 2) {
    out += chars[(v >> 6) & 0x3f];
    if (pad) out += '=';
  } else if (pad) {
    out += "==";
  }
  return out;
}

failure::Result<std::string> Decode(std::string_view text, Alphabet alphabet, bool pad) {
  return DecodeWith(text, alphabet == Alphabet::kURL ? kURLMap : kStdMap, pad);
}

// Offsets in a failure count positions in the cleaned copy, not in the caller's text. A "=" before
// the end stays in the copy and is refused, because DecodeWith runs without padding here.
failure::Result<std::string> DecodeAny(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (text::IsAsciiSpace(c)) continue;
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    }
    clean += c;
  }
  while (!clean.empty() && clean.back() == '=') clean.pop_back();
  return DecodeWith(clean, kStdMap, false);
}

}  // namespace ostrel::b64
