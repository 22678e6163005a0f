#include "internal/daemon/base/secrets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace ostrel::daemon {
namespace {

bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool LetterOrDigit(char c) { return Letter(c) || (c >= '0' && c <= '9'); }

// Every position tried against every secret: slow and plainly right.
std::string Reference(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    for (const auto& s : secrets) {
      if (s.empty() || s.size() <= len || text.substr(i, s.size()) != s) continue;
      const bool word = std::all_of(s.begin(), s.end(), Letter);
      const std::size_t end = i + s.size();
      if (word && ((i > 0 && LetterOrDigit(text[i - 1])) || (end < text.size() && LetterOrDigit(text[end])))) {
        continue;
      }
      len = s.size();
    }
    if (len == 0) {
      out += text[i++];
    } else {
      out += "***";
      i += len;
    }
  }
  return out;
}

TEST(SecretReplacer, FindsSecretsBetweenProbes) {
  // The shortest secret sets how far apart the scan looks; these put
  // secrets at every offset around the probes, at both ends and back to back.
  // Each holds a digit, so it matches inside other text too.
  const std::vector<std::string> secrets = {"abcd3fgh", "cd3fghijkl", "QRS7UVWXYZ", "0123456789abcd3f"};
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"abcd3fgh", "***"},
      {"xabcd3fgh", "x***"},
      {"xxxxxabcd3fghyy", "xxxxx***yy"},
      {"abcd3fghabcd3fgh", "******"},
      {"abcd3fgQRS7UVWXYZ", "abcd3fg***"},
      {"xxabcd3fghijklxx", "xx***ijklxx"},  // the earliest start wins over the longer later one
      {"xxcd3fghijklxx", "xx***xx"},
      {"0123456789abcd3fgh", "***gh"},
      {"0123456789abcd3QRS7UVWXYZ", "0123456789abcd3***"},
      {"abcd3fg", "abcd3fg"},
      {"bcd3fgh", "bcd3fgh"},
      {"", ""},
  };
  SecretReplacer r(secrets);
  for (int pad = 0; pad < 9; ++pad) {
    const std::string front(pad, '.');
    for (const auto& c : cases) EXPECT_EQ(r.Replace(front + c.in), front + c.want) << pad << " " << c.in;
  }
}

TEST(SecretReplacer, WordsAreMaskedOnlyWhole) {
  const SecretReplacer r({"proxy", "hunter2", "Node-Key", "chrome"});
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"password proxy refused", "password *** refused"},
      {"proxy", "***"},
      {"user:proxy@host", "user:***@host"},
      {"proxy-groups and proxying stay", "***-groups and proxying stay"},
      {"proxy2 and 2proxy stay", "proxy2 and 2proxy stay"},
      {"xhunter2x", "x***x"},  // not letters alone: matched anywhere
      {"aNode-Keyb", "a***b"},
      {"fingerprint chromex is approximated as chrome.", "fingerprint chromex is approximated as ***."},
  };
  for (const auto& c : cases) EXPECT_EQ(r.Replace(c.in), c.want) << c.in;
}

TEST(SecretReplacer, MatchesTheReferenceOnRandomSets) {
  // Few distinct bytes make secrets overlap, share prefixes and occur
  // often; the bytes include NUL and ones above 0x7f.
  static constexpr char kBytes[] = {'a', 'b', '\0', '\xff', 'c'};
  std::mt19937_64 rng(19);
  auto pick = [&](std::size_t n, std::size_t alphabet) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += kBytes[rng() % alphabet];
    return s;
  };
  for (int round = 0; round < 4000; ++round) {
    const std::size_t alphabet = 2 + rng() % 3;
    const std::size_t min_len = round % 4 == 0 ? 1 : 4;  // shorter than four: every position is tried
    std::vector<std::string> secrets;
    for (std::size_t n = 1 + rng() % 6; n > 0; --n) secrets.push_back(pick(min_len + rng() % 12, alphabet));
    if (round % 7 == 0) secrets.emplace_back();
    const SecretReplacer r(secrets);
    for (int t = 0; t < 8; ++t) {
      const std::string text = pick(rng() % 80, alphabet + 1);
      std::string in_place = text;
      const std::string want = Reference(text, secrets);
      ASSERT_EQ(r.Replace(text), want) << round << " " << t;
      EXPECT_EQ(r.ReplaceIn(in_place), want != text);
      EXPECT_EQ(in_place, want);
    }
  }
}

TEST(SecretReplacer, ManySecrets) {
  // Enough secrets that the bitmaps take many false hits on plain text.
  std::mt19937_64 rng(7);
  auto random = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + rng() % 75);
    return s;
  };
  std::vector<std::string> secrets;
  for (int i = 0; i < 2000; ++i) secrets.push_back(random(11 + rng() % 40));
  const SecretReplacer r(secrets);
  for (int i = 0; i < 100; ++i) {
    std::string text = random(rng() % 200);
    text += secrets[rng() % secrets.size()];
    text += random(rng() % 20);
    EXPECT_EQ(r.Replace(text), Reference(text, secrets)) << i;
  }
  EXPECT_FALSE(SecretReplacer({}).ReplaceIn(secrets[0]));
  EXPECT_FALSE(SecretReplacer({""}).ReplaceIn(secrets[0]));
}

}  // namespace
}  // namespace ostrel::daemon
