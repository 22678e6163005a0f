#include "internal/surgeconf/surgeconf.h"

#include <array>

#include "internal/strfmt/format.h"
#include "internal/surgeconf/text.h"

namespace ostrel::surgeconf {

namespace {

// Length of the Unicode white-space character that starts at s[i], or 0.
std::size_t SpaceAt(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (i + 2 >= s.size()) return 0;
  unsigned char c1 = b(i + 1), c2 = b(i + 2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 ||
                                  c2 == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends right before s[end], or 0.
std::size_t SpaceBefore(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (SpaceAt(s, end - len) == len) return len;
  }
  return 0;
}

// White space of one byte read as a Latin-1 character.
bool IsSpaceByte(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view CutBOM(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    auto at = s.find(from, i);
    if (at == std::string::npos) break;
    out.append(s, i, at - i);
    out.append(to);
    i = at + from.size();
  }
  out.append(s, i, std::string::npos);
  s = std::move(out);
}

}  // namespace

namespace text {

std::string_view TrimSpace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    auto n = SpaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    auto n = SpaceBefore(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

}  // namespace text

using text::TrimSpace;

std::string Uncomment(std::string_view line) {
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote != 0) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    bool starts = c == '#' || c == ';' || (c == '/' && i + 1 < line.size() && line[i + 1] == '/');
    if (starts && (i == 0 || IsSpaceByte(static_cast<unsigned char>(line[i - 1])))) {
      return std::string(TrimSpace(line.substr(0, i)));
    }
  }
  return std::string(TrimSpace(line));
}

std::string Value(std::string_view text) {
  text = TrimSpace(text);
  if (text.size() < 2) return std::string(text);
  char q = text.front();
  if ((q == '"' || q == '\'') && text.back() == q) {
    std::string inner(text.substr(1, text.size() - 2));
    const char escaped[] = {'\\', q};
    ReplaceAll(inner, std::string_view(escaped, 2), std::string_view(&q, 1));
    ReplaceAll(inner, "\\\\", "\\");
    return inner;
  }
  return std::string(text);
}

failure::Result<std::vector<std::string>> Fields(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  char quote = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (quote != 0) {
      if (c == '\\' && i + 1 < value.size() && (value[i + 1] == quote || value[i + 1] == '\\')) {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ',') {
      out.emplace_back(TrimSpace(value.substr(start, i - start)));
      start = i + 1;
    }
  }
  if (quote != 0) return failure::Fail("unclosed quoted value");
  out.emplace_back(TrimSpace(value.substr(start)));
  return out;
}

failure::Result<std::vector<Entry>> Parse(std::string_view text) {
  std::vector<Entry> entries;
  std::string section = "proxy";
  int number = 0;
  for (auto raw : SplitLines(CutBOM(text))) {
    ++number;
    std::string line = Uncomment(TrimSpace(raw));
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 2) {
        return failure::Fail(strfmt::Sprintf("line %d: invalid section", number));
      }
      section = Lower(TrimSpace(std::string_view(line).substr(1, line.size() - 2)));
      continue;
    }
    Entry e;
    e.section = section;
    e.line = number;
    if (section == "rule") {
      e.value = line;
      entries.push_back(std::move(e));
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string::npos) {
      if (section == "proxy" || section == "proxy group" || section == "general" ||
          section == "host") {
        return failure::Fail(strfmt::Sprintf("line %d: expected name = value", number));
      }
      e.key = Value(line);
    } else {
      std::string_view view(line);
      e.key = Value(view.substr(0, eq));
      e.value = std::string(TrimSpace(view.substr(eq + 1)));
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

bool LooksLike(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kHeaders = {"[proxy]", "[proxy group]",
                                                               "[general]", "[rule]", "[host]"};
  static constexpr std::array<std::string_view, 11> kProtocols = {
      "ss",    "http",   "https",      "tuic",   "tuic-v5",  "snell",
      "vmess", "socks5", "socks5-tls", "trojan", "hysteria2"};
  for (auto raw : SplitLines(CutBOM(text))) {
    std::string line = Uncomment(TrimSpace(raw));
    if (line.empty()) continue;
    std::string lower = Lower(line);
    for (auto h : kHeaders) {
      if (lower == h) return true;
    }
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto rest = TrimSpace(std::string_view(line).substr(eq + 1));
    auto comma = rest.find(',');
    if (comma == std::string_view::npos) continue;
    std::string word = Lower(rest.substr(0, comma));
    for (auto p : kProtocols) {
      if (word == p) return true;
    }
  }
  return false;
}

}  // namespace ostrel::surgeconf
