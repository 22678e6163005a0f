// The web password file and session ids.

#include <crypt.h>
#include <openssl/crypto.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "internal/daemon/web/web.h"
#include "internal/proxycore/cipher/cipher.h"
#include "internal/safefile/safefile.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::daemon::web {

namespace {

// Keeps the web password as one line of bcrypt hash in the home directory and makes the ids of
// sessions. Setting a password checks its length, hashes it and replaces the file; reading gives
// back the trimmed hash, which is what the matching function expects next to the typed password.
// Nothing is cached here, so a changed file counts from the next read.
constexpr std::size_t kMinPassword = 8;
constexpr std::size_t kMaxPassword = 72;  // bcrypt reads no further
// The cost is an exponent: 10 means 2^10 = 1024 rounds. Raising it affects new hashes only, since
// each stored hash carries its own cost.
constexpr unsigned long kBcryptCost = 10;

}  // namespace

// A new bcrypt hash ("$2b$10$...") of `password`.
failure::Result<std::string> BcryptHash(std::string_view password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, the library draws the salt from the system.
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return failure::Fail("bcrypt: cannot make a salt");
  }
  crypt_data data{};
  const std::string pw(password);
  const char* h = crypt_rn(pw.c_str(), setting, &data, sizeof data);
  if (h == nullptr || h[0] == '*') return failure::Fail("bcrypt: cannot hash the password");
  // The result lies inside `data`, which ends with this call, so it is copied out.
  return std::string(h);
}

// Whether `password` hashes to `hash`, compared in constant time.
bool BcryptMatches(std::string_view hash, std::string_view password) {
  // crypt() stops at a NUL, so such a password would match a shorter one.
  if (password.find('\0') != std::string_view::npos) return false;
  crypt_data data{};
  const std::string pw(password), setting(hash);
  // The whole stored hash serves as the setting: crypt takes the prefix, cost and salt from its
  // start.
  const char* h = crypt_rn(pw.c_str(), setting.c_str(), &data, sizeof data);
  if (h == nullptr || h[0] == '*') return false;
  const std::string_view got(h);
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides.
  return got.size() == hash.size() && CRYPTO_memcmp(got.data(), hash.data(), hash.size()) == 0;
}

api::Result<void> CheckWebPassword(std::string_view password) {
  if (password.size() < kMinPassword || password.size() > kMaxPassword) {
    return std::unexpected(api::NewError(
        api::kBadRequest, fmt::format("the password must be {} to {} bytes long", kMinPassword, kMaxPassword),
        fmt::format("use {} to {} characters", kMinPassword, kMaxPassword)));
  }
  return {};
}

api::Result<void> SetWebPassword(const std::string& home, std::string_view password) {
  const std::filesystem::path file = std::filesystem::path(home) / kWebPasswordFile;
  // An empty password means removal, and a file already gone counts as success.
  if (password.empty()) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(api::Internal(failure::Error{{}, "remove " + file.string() + ": " + ec.message(), {}}));
    }
    return {};
  }
  // Checked before anything is written, so a refused password leaves the old one in force.
  if (auto ok = CheckWebPassword(password); !ok) return ok;
  auto hash = BcryptHash(password);
  if (!hash) return std::unexpected(api::Internal(hash.error()));
  if (auto s = safefile::MakeDirs(home); !s) return std::unexpected(api::Internal(s.error()));
  // Through "<file>.tmp", flushed before the rename and removed when it fails.
  if (auto s = safefile::WriteFile(file, *hash + "\n"); !s) return std::unexpected(api::Internal(s.error()));
  return {};
}

std::optional<std::string> ReadWebPassword(const std::string& home) {
  auto data = safefile::ReadFile(std::filesystem::path(home) / kWebPasswordFile);
  if (!data) return std::nullopt;
  // Drops the newline written after the hash; with it the sizes would differ and no password would
  // match.
  std::string hash(text::TrimSpace(*data));
  if (hash.empty()) return std::nullopt;
  return hash;
}

std::string NewSessionID() { return proxycore::cipher::RandomHex(32); }

}  // namespace ostrel::daemon::web
