/*
 * Reads base64, bandwidth and reserved-byte text in the loose forms that share links carry. The
 * base64 and bandwidth readers trim the text first, and ParseReserved sends text without a comma
 * through DecodeB64. Failures come back in the Result, except for a bandwidth, where 0 stands for
 * text that does not read.
 */
#include "internal/node/text.h"

#include <charconv>
#include <system_error>

#include "internal/b64/b64.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::node {

failure::Result<std::string> DecodeB64(std::string_view s) {
  s = text::TrimSpace(s);
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  auto std_form = b64::Decode(s, b64::Alphabet::kStd, false);
  // Text that reads in both alphabets is settled here; when both refuse it, the caller sees the
  // URL-safe attempt's error.
  if (std_form) return std_form;
  return b64::Decode(s, b64::Alphabet::kURL, false);
}

double BandwidthMbps(std::string_view input) {
  std::vector<std::string_view> parts;
  std::string_view s = text::TrimSpace(input);
  while (!s.empty()) {
    std::size_t end = 0;
    while (end < s.size() && !text::IsAsciiSpace(s[end])) ++end;
    parts.push_back(s.substr(0, end));
    s = text::TrimSpace(s.substr(end));
  }
  if (parts.empty()) return 0;
  std::string_view number = parts[0];
  std::string unit;
  if (parts.size() >= 2) {
    unit = text::AsciiLower(parts[1]);
  } else {
    // A single word splits after its leading digits and dots: "100mbps" gives "100" and "mbps".
    std::size_t run = 0;
    while (run < number.size() && ((number[run] >= '0' && number[run] <= '9') || number[run] == '.')) ++run;
    if (run > 0) {
      unit = text::AsciiLower(number.substr(run));
      number = number.substr(0, run);
    }
  }
  bool negative = false;
  if (!number.empty() && (number[0] == '+' || number[0] == '-')) {
    negative = number[0] == '-';
    number.remove_prefix(1);
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The whole number must be used up: "1.2.3" leaves ".3" over and gives 0.
  if (number.empty() || ec != std::errc() || ptr != number.data() + number.size()) return 0;
  if (negative) value = -value;
  // The unit's first letter decides: "1 Gbps" gives 1000, "500kbps" gives 0.5.
  if (!unit.empty() && unit[0] == 'g') value *= 1000;
  if (!unit.empty() && unit[0] == 'k') value /= 1000;
  return value;
}

failure::Result<std::vector<std::int64_t>> ParseReserved(std::string_view s) {
  std::vector<std::int64_t> out;
  if (s.find(',') == std::string_view::npos) {
    auto raw = DecodeB64(s);
    if (!raw || raw->size() != 3) {
      return std::unexpected(strfmt::Errorf("reserved %q: want three bytes such as 1,2,3", s));
    }
    // Going through unsigned char keeps bytes above 127 from turning negative where char is
    // signed.
    for (char c : *raw) out.push_back(static_cast<unsigned char>(c));
    return out;
  }
  for (const std::string& part : text::SplitList(s)) {
    auto v = text::ParseInt(part);
    if (!v || *v < 0 || *v > 255) {
      return std::unexpected(strfmt::Errorf("reserved %q: want three bytes such as 1,2,3", s));
    }
    out.push_back(*v);
  }
  if (out.size() != 3) return std::unexpected(strfmt::Errorf("reserved %q: want three bytes", s));
  return out;
}

}  // namespace ostrel::node
