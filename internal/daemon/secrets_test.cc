#include "internal/daemon/secrets.h"

#include <gtest/gtest.h>

#include <random>

namespace ostrel::daemon {
namespace {

// Every position tried against every secret: slow and plainly right.
std::string Reference(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    for (const auto& s : secrets) {
      if (!s.empty() && s.size() > len && text.substr(i, s.size()) == s) len = s.size();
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
  const std::vector<std::string> secrets = {"abcdefgh", "cdefghijkl", "QRSTUVWXYZ", "0123456789abcdef"};
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"abcdefgh", "***"},
      {"xabcdefgh", "x***"},
      {"xxxxxabcdefghyy", "xxxxx***yy"},
      {"abcdefghabcdefgh", "******"},
      {"abcdefgQRSTUVWXYZ", "abcdefg***"},
      {"xxabcdefghijklxx", "xx***ijklxx"},  // the earliest start wins over the longer later one
      {"xxcdefghijklxx", "xx***xx"},
      {"0123456789abcdefgh", "***gh"},
      {"0123456789abcdeQRSTUVWXYZ", "0123456789abcde***"},
      {"abcdefg", "abcdefg"},
      {"bcdefgh", "bcdefgh"},
      {"", ""},
  };
  SecretReplacer r(secrets);
  for (int pad = 0; pad < 9; ++pad) {
    const std::string front(pad, '.');
    for (const auto& c : cases) EXPECT_EQ(r.Replace(front + c.in), front + c.want) << pad << " " << c.in;
  }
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
