#include "internal/surgeconf/surgeconf.h"

#include <array>

#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::surgeconf {

namespace {

// White space of one byte read as a Latin-1 character.
bool IsSpaceByte(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0;
}

std::string_view CutBOM(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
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

using text::AsciiLower;
using text::SplitLines;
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
      section = AsciiLower(TrimSpace(std::string_view(line).substr(1, line.size() - 2)));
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
    std::string lower = AsciiLower(line);
    for (auto h : kHeaders) {
      if (lower == h) return true;
    }
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto rest = TrimSpace(std::string_view(line).substr(eq + 1));
    auto comma = rest.find(',');
    if (comma == std::string_view::npos) continue;
    std::string word = AsciiLower(rest.substr(0, comma));
    for (auto p : kProtocols) {
      if (word == p) return true;
    }
  }
  return false;
}

}  // namespace ostrel::surgeconf
