/*
 * Checks the base64 encoder against fixed texts, and both decoders against the encoder's output
 * and hand-written input. The tables pair an input with the exact text, bytes or failure offset
 * expected, so a change in how the decoder counts positions shows up here as well as a wrong byte.
 * The last test closes the circle by sending long data through Encode and back through Decode and
 * DecodeAny.
 */
#include "internal/b64/b64.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::b64 {
namespace {

TEST(B64Test, EncodeForms) {
  struct Case {
    std::string in;
    Alphabet alphabet;
    bool pad;
    std::string want;
  };
  // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, the two symbols in which the
  // alphabets differ. The NUL case needs an explicit length, since a plain literal would end at
  // its first zero byte.
  const Case cases[] = {
      {"", Alphabet::kStd, true, ""},
      {"f", Alphabet::kStd, true, "Zg=="},
      {"fo", Alphabet::kStd, true, "Zm8="},
      {"foo", Alphabet::kStd, true, "Zm9v"},
      {"foob", Alphabet::kStd, false, "Zm9vYg"},
      {"fooba", Alphabet::kStd, false, "Zm9vYmE"},
      {"\xfb\xff\xbf", Alphabet::kStd, true, "+/+/"},
      {"\xfb\xff\xbf", Alphabet::kURL, true, "-_-_"},
      {"\xfb\xff", Alphabet::kURL, false, "-_8"},
      {std::string("\0\0\0", 3), Alphabet::kStd, true, "AAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.in, c.alphabet, c.pad), c.want) << c.want;
    auto back = Decode(c.want, c.alphabet, c.pad);
    ASSERT_TRUE(back.has_value()) << c.want << ": " << back.error().message;
    EXPECT_EQ(*back, c.in);
  }
}

TEST(B64Test, StrictDecodeFailures) {
  struct Case {
    std::string in;
    Alphabet alphabet;
    bool pad;
    int byte;  // offset named in the failure
  };
  // For missing symbols the offset is where the unfinished quantum starts ("Zg" gives 0); for an
  // unwanted symbol it is that symbol's own position.
  const Case cases[] = {
      {"Zg", Alphabet::kStd, true, 0},        // padding required
      {"Zg=", Alphabet::kStd, true, 3},       // "==" needed
      {"Zg==", Alphabet::kStd, false, 2},     // padding refused
      {"Z", Alphabet::kStd, false, 0},        // one symbol is no byte
      {"Zm9vY", Alphabet::kStd, false, 4},
      {"-_-_", Alphabet::kStd, true, 0},      // URL symbols in the standard alphabet
      {"+/+/", Alphabet::kURL, true, 0},
      {"Zm9v!", Alphabet::kStd, true, 4},
      {"Zg==Zg==", Alphabet::kStd, true, 4},  // data after the padding
      {"=Zg=", Alphabet::kStd, true, 0},
      {"Zm9v Zm9v", Alphabet::kStd, true, 4},  // spaces are not skipped
  };
  for (const auto& c : cases) {
    auto r = Decode(c.in, c.alphabet, c.pad);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message, "illegal base64 data at input byte " + std::to_string(c.byte))
        << c.in;
  }
}

TEST(B64Test, StrictDecodeSkipsLineBreaks) {
  // Breaks stand between quanta, as CR LF and as LF alone, and also between the two padding signs.
  auto r = Decode("Zm9v\r\nYmFy\nZg=\n=", Alphabet::kStd, true);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, "foobarf");
}

TEST(B64Test, DecodeAnyAcceptsTextFromTheWild) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"Zm9vYg==", "foob"},
      {"Zm9vYg", "foob"},
      {"  Zm9v\n  YmE=\r\n", "fooba"},
      {"-_-_", "\xfb\xff\xbf"},
      {"+/+/", "\xfb\xff\xbf"},
      {"-_8", "\xfb\xff"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeAny(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // Only trailing "=" is stripped, so "Zg==Zg" keeps its inner padding and fails; the accented
  // letter lies outside ASCII and is no symbol.
  for (std::string bad : {"Zm9v!", "Z", "Zg==Zg", "é"}) {
    EXPECT_FALSE(DecodeAny(bad).has_value()) << bad;
  }
}

TEST(B64Test, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Dropping 0 to 7 leading bytes gives lengths 256 down to 249, which covers the three remainders
  // modulo 3 and with them both short final quanta. With n at 0 the data holds all 256 byte
  // values.
  for (std::size_t n = 0; n < 8; ++n) {
    std::string data = all.substr(n);
    for (auto alphabet : {Alphabet::kStd, Alphabet::kURL}) {
      for (bool pad : {true, false}) {
        auto back = Decode(Encode(data, alphabet, pad), alphabet, pad);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, data);
        auto any = DecodeAny(Encode(data, alphabet, pad));
        ASSERT_TRUE(any.has_value());
        EXPECT_EQ(*any, data);
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::b64
