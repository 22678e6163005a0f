/*
 * Turns node names into country codes, and country codes into flag emoji. One set of tables, built
 * on the first call to Get and only read afterwards, holds the compiled patterns; RegionTable,
 * FlagPattern and GuessCountry all draw on it. Flag uses no table and computes its bytes from the
 * letters.
 */
#include "internal/node/region.h"

#include <array>
#include <memory>

#include "internal/text/text.h"

namespace ostrel::node {
namespace {

struct RegionSource {
  std::string_view code;
  std::string_view pattern;
};

// Every pattern is case-insensitive; "\b" is an ASCII word boundary.
constexpr std::array<RegionSource, 15> kRegionSources = {{
    {"HK", R"re((?i)🇭🇰|\bhk\b|\bhkg\b|hong ?kong|香港|港)re"},
    {"TW", R"re((?i)🇹🇼|\btw\b|\btpe\b|taiwan|hinet|台湾|台灣|台北)re"},
    {"JP", R"re((?i)🇯🇵|\bjp\b|\bnrt\b|\bhnd\b|\bkix\b|japan|tokyo|osaka|日本|东京|東京|大阪)re"},
    {"SG", R"re((?i)🇸🇬|\bsg\b|singapore|新加坡|狮城)re"},
    {"KR", R"re((?i)🇰🇷|\bkr\b|korea|seoul|韩国|首尔)re"},
    {"US", R"re((?i)🇺🇸|\bus\b|\busa\b|united states|america|los angeles|\bla\b|\blax\b|\bsjc\b|\bsea\b|\bnyc\b|san jose|seattle|new york|dallas|chicago|美国|洛杉矶|硅谷|西雅图|圣何塞)re"},
    {"GB", R"re((?i)🇬🇧|\buk\b|united kingdom|britain|london|英国|伦敦)re"},
    {"DE", R"re((?i)🇩🇪|\bde\b|germany|frankfurt|berlin|德国|法兰克福)re"},
    {"FR", R"re((?i)🇫🇷|\bfr\b|france|paris|法国|巴黎)re"},
    {"NL", R"re((?i)🇳🇱|\bnl\b|netherlands|amsterdam|荷兰)re"},
    {"CA", R"re((?i)🇨🇦|\bca\b|canada|toronto|vancouver|加拿大)re"},
    {"AU", R"re((?i)🇦🇺|\bau\b|australia|sydney|澳大利亚|澳洲|悉尼)re"},
    {"IN", R"re((?i)🇮🇳|\bin\b|india|mumbai|印度)re"},
    {"TR", R"re((?i)🇹🇷|\btr\b|turkey|istanbul|土耳其)re"},
    {"RU", R"re((?i)🇷🇺|\bru\b|russia|moscow|俄罗斯)re"},
}};

// `regions` borrows its pattern pointers from `compiled`, so the two must live equally long. The
// 15 has to match kRegionSources, whose size drives the constructor's index into both arrays.
struct Tables {
  std::array<std::unique_ptr<re2::RE2>, 15> compiled;
  std::array<Region, 15> regions;
  re2::RE2 flag{"[\U0001F1E6-\U0001F1FF]{2}"};

  Tables() {
    for (std::size_t i = 0; i < kRegionSources.size(); ++i) {
      compiled[i] = std::make_unique<re2::RE2>(kRegionSources[i].pattern);
      regions[i] = Region{kRegionSources[i].code, compiled[i].get()};
    }
  }
};

const Tables& Get() {
  // A function-local static is built on first use, so a caller running during another file's
  // static initialization also gets finished tables.
  static const Tables tables;
  return tables;
}

// Compiles the tables while the program starts, before any other work.
[[maybe_unused]] const Tables& kStartup = Get();

}  // namespace

std::span<const Region> RegionTable() { return Get().regions; }

const re2::RE2& FlagPattern() { return Get().flag; }

std::string GuessCountry(std::string_view name) {
  const re2::StringPiece piece(name.data(), name.size());
  for (const Region& r : Get().regions) {
    if (re2::RE2::PartialMatch(piece, *r.pattern)) return std::string(r.code);
  }
  return {};
}

std::string Flag(std::string_view code) {
  const std::string up = text::Upper(code);
  // Counts bytes, not characters: "ü" in UTF-8 has two and is turned down only by the letter check
  // below.
  if (up.size() != 2) return {};
  std::string out;
  for (char c : up) {
    if (c < 'A' || c > 'Z') return {};
    // U+1F1E6 + (c - 'A'), as UTF-8: F0 9F 87 A6+n.
    out += "\xF0\x9F\x87";
    // For "US", 'U' is 20 past 'A' and gives 0xBA. 'Z' gives 0xBF, the last UTF-8 continuation
    // byte, so the sum never has to carry into the byte before.
    out += static_cast<char>(0xA6 + (c - 'A'));
  }
  return out;
}

}  // namespace ostrel::node
