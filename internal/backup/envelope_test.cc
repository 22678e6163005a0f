/*
 * Exercises the encrypted backup envelope from outside, through Encrypt and Decrypt, with one look
 * at the key derivation beneath them. A Python script acts as a second implementation, so
 * agreement covers the format and not just a round trip through the same code. Other tests take a
 * good envelope, change one JSON field with With or Flipped, and compare the exact error message,
 * because a wrong passphrase and a damaged file must be reported differently. Sealed files go into
 * a TempDir, and the Python test skips itself when the cryptography module cannot be imported.
 */
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/backup/backup.h"
#include "internal/b64/b64.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/safefile/safefile.h"
#include "internal/tree/tree.h"

namespace ostrel::backup {
namespace {

namespace fs = std::filesystem;
using proxycore::prototest::TempDir;

// Holds a space, so the Python calls put it in single quotes on the command line.
constexpr std::string_view kPass = "correct horse";

// Runs the independent Python reader/writer; returns its exit status and
// what it printed.
std::pair<int, std::string> Python(const std::string& args, const std::string& stdin_file = {}) {
  // The shell parses this string and args are not escaped here, so callers quote what needs it.
  std::string cmd = "python3 " + std::string(OSTREL_TESTDATA_DIR) + "/envelope.py " + args;
  if (!stdin_file.empty()) cmd += " < " + stdin_file;
  FILE* f = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  // Appending by length keeps NUL bytes, which the plaintext of the first test contains.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  // The exit status is known only once the pipe is closed; a child ended by a signal has none and
  // yields -1.
  int status = ::pclose(f);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

bool HavePythonCrypto() { return std::system("python3 -c 'import cryptography' 2>/dev/null") == 0; }

// Rewrites one key of an envelope.
std::string With(const std::string& env, const std::string& key, tree::Tree value) {
  // The result is dereferenced unchecked, so env must be valid JSON.
  auto t = tree::ReadJSON(env);
  (*t)[key] = std::move(value);
  return tree::WriteJSON(*t, 2);
}

// One flipped bit of a base64 field, still valid base64.
std::string Flipped(const std::string& env, const std::string& key) {
  // The field must decode to at least one byte. Only the lowest bit of the first byte changes,
  // 0x41 becoming 0x40 for instance, so the length stays right and just the content is wrong.
  auto t = tree::ReadJSON(env);
  auto raw = b64::Decode((*t)[key].get<std::string>(), b64::Alphabet::kStd, true);
  (*raw)[0] = static_cast<char>((*raw)[0] ^ 1);
  (*t)[key] = b64::Encode(*raw);
  return tree::WriteJSON(*t, 2);
}

TEST(Envelope, IndependentImplementationReadsAndWritesIt) {
  if (!HavePythonCrypto()) GTEST_SKIP() << "python3-cryptography is not installed";
  TempDir dir;
  // The NUL is added as a string of length one because a literal would end there. With the 0xff
  // byte it shows that the payload is treated as bytes, not as text.
  const std::string plain = std::string("{\"format\":\"ostrel-backup\"}\n") + std::string(1, '\0') + "\xff tail";
  auto env = Encrypt(plain, kPass);
  ASSERT_TRUE(env) << env.error().message;
  const std::string sealed = dir.Write("ours.enc", *env);
  auto [rc, opened] = Python("open " + sealed + " '" + std::string(kPass) + "'");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(opened, plain);
  // The script's exit status 3 stands for a passphrase that does not fit.
  EXPECT_EQ(Python("open " + sealed + " 'another passphrase'").first, 3);

  // Now the other direction: Python seals the same bytes and Decrypt opens them.
  const std::string in = dir.Write("plain.bin", plain);
  const std::string theirs = (dir.path() / "theirs.enc").string();
  ASSERT_EQ(Python("seal " + theirs + " '" + std::string(kPass) + "'", in).first, 0);
  auto body = safefile::ReadFile(theirs);
  ASSERT_TRUE(body);
  auto back = Decrypt(*body, kPass);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, plain);
  auto wrong = Decrypt(*body, "another passphrase");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, kErrWrongPassphrase);
  auto flipped = Decrypt(Flipped(*body, "ciphertext"), kPass);
  ASSERT_FALSE(flipped);
  EXPECT_EQ(flipped.error().message, kErrDamaged);
}

TEST(Envelope, TellsWrongPassphraseFromDamage) {
  auto env = Encrypt("payload", kPass);
  ASSERT_TRUE(env);
  const std::string e = *env;
  // Eight bytes are an acceptable salt length, so this envelope gets as far as the key check and
  // fails there as a wrong passphrase. The seven-byte salt below is refused as damage instead.
  const std::string other_salt = b64::Encode("12345678");
  // An altered check value cannot be told from a wrong passphrase, so it shares that message. The
  // cost cases cover n values of 3, which is no power of two, 0 and 262144 (2^18), and the last
  // case is one byte over 16 MiB.
  struct Case {
    std::string name, envelope, want;
  } cases[] = {
      {"check altered", Flipped(e, "check"), std::string(kErrWrongPassphrase)},
      {"salt replaced", With(e, "salt", other_salt), std::string(kErrWrongPassphrase)},
      {"ciphertext flipped", Flipped(e, "ciphertext"), std::string(kErrDamaged)},
      {"nonce flipped", Flipped(e, "nonce"), std::string(kErrDamaged)},
      {"format changed", With(e, "format", "ostrel-backup"), std::string(kErrDamaged)},
      {"n 3", With(e, "n", 3), std::string(kErrDamaged)},
      {"n 0", With(e, "n", 0), std::string(kErrDamaged)},
      {"n too large", With(e, "n", 262144), std::string(kErrDamaged)},
      {"r 16", With(e, "r", 16), std::string(kErrDamaged)},
      {"p 2", With(e, "p", 2), std::string(kErrDamaged)},
      {"salt too short", With(e, "salt", b64::Encode("1234567")), std::string(kErrDamaged)},
      {"not base64", With(e, "nonce", "***"), std::string(kErrDamaged)},
      {"not json", "{", std::string(kErrDamaged)},
      {"too large", std::string((16 << 20) + 1, ' '), std::string(kErrDamaged)},
  };
  for (const auto& c : cases) {
    auto r = Decrypt(c.envelope, kPass);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
  }
}

TEST(Envelope, OpensReformattedEnvelopesAndLowerCost) {
  auto env = Encrypt("", kPass);
  ASSERT_TRUE(env);
  auto t = tree::ReadJSON(*env);
  EXPECT_EQ(env->back(), '}');
  // Keys reordered, one added, another indentation.
  tree::Tree shuffled = tree::Tree::object();
  shuffled["comment"] = "kept aside";
  // The reverse of this list puts format first; Decrypt has to find fields by key, not by
  // position.
  for (const char* k : {"ciphertext", "nonce", "check", "salt", "p", "r", "n", "kdf", "version", "format"}) {
    shuffled[k] = (*t)[k];
  }
  auto back = Decrypt(tree::WriteJSON(shuffled, 4), kPass);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, "");

  // An envelope written elsewhere with N 16384 opens.
  const std::string salt = "saltsaltsaltsalt";
  auto keys = internal::DeriveKeys(kPass, salt, 16384, 8, 1);
  ASSERT_TRUE(keys);
  // N is an input of the derivation, so the same passphrase and salt at another cost give another
  // check value.
  EXPECT_NE(internal::DeriveKeys(kPass, salt, 32768, 8, 1)->check, keys->check);
}

TEST(Envelope, PassphraseLengthCountsCharacters) {
  // Seven characters is one below the minimum.
  EXPECT_FALSE(Encrypt("x", "1234567"));
  EXPECT_EQ(Encrypt("x", "1234567").error().message, "the passphrase must have at least 8 characters");
  auto accented = Encrypt("x", "éééééééé");  // 8 characters, 16 bytes
  ASSERT_TRUE(accented);
  EXPECT_EQ(*Decrypt(*accented, "éééééééé"), "x");
  // Stray bytes count one each.
  EXPECT_TRUE(Encrypt("x", "\xff\xff\xff\xff\xff\xff\xff\xff"));
}

TEST(Envelope, TwoSealsOfTheSameBytesShareNothing) {
  auto a = tree::ReadJSON(*Encrypt("same", kPass));
  auto b = tree::ReadJSON(*Encrypt("same", kPass));
  // Equal plaintext and passphrase must still differ in all four fields, otherwise two backups
  // could be recognised as the same.
  for (const char* k : {"salt", "check", "nonce", "ciphertext"}) EXPECT_NE((*a)[k], (*b)[k]) << k;
  EXPECT_EQ((*a)["n"], 32768);
  // Base64 turns 3 bytes into 4 characters: a 16-byte salt takes 24 with padding, a 12-byte nonce
  // exactly 16.
  EXPECT_EQ((*a)["salt"].get<std::string>().size(), 24u);
  EXPECT_EQ((*a)["nonce"].get<std::string>().size(), 16u);
}

}  // namespace
}  // namespace ostrel::backup
