#ifndef OSTREL_INTERNAL_SECRETSTORE_SECRETSTORE_H_
#define OSTREL_INTERNAL_SECRETSTORE_SECRETSTORE_H_

// The store of the few named secrets the service must use again without
// asking (the WebDAV password, the backup passphrase): the desktop's Secret
// Service keyring when one answers, else files of the data folder sealed
// with AES-256-GCM under a key kept beside them.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/failure/error.h"
#include "internal/tree/record.h"

namespace ostrel::secretstore {

// A description of the store for display.
struct Info {
  std::string kind;  // "keyring" or "file"
  std::string note;
  std::string code;

  static constexpr auto kFields = std::tuple{tree::Always("kind", &Info::kind), tree::Omitempty("note", &Info::note),
                                             tree::Omitempty("code", &Info::code)};
  friend bool operator==(const Info&, const Info&) = default;
};

// What a lookup found.
struct Found {
  std::string value;
  bool found = false;
};

class Store {
 public:
  virtual ~Store() = default;
  // Removes the secret; one that is not there is success.
  virtual failure::Status Delete(std::string_view name) = 0;
  // Not found is no error.
  virtual failure::Result<Found> Get(std::string_view name) = 0;
  virtual Info Describe() const = 0;
  virtual failure::Status Set(std::string_view name, std::string_view value) = 0;
};

// Names: 1 to 64 of a-z, 0-9 and "-", not starting with "-"; values: at
// most 1024 bytes.
failure::Status Check(std::string_view name, std::string_view value);

// Sealed files in `dir` (made with mode 0700 on the first Set).
std::unique_ptr<Store> FileStore(std::filesystem::path dir, std::string note = {}, std::string code = {});

// The Secret Service keyring of the session bus, or none when no session
// bus is set or no keyring answers there.
std::unique_ptr<Store> KeyringStore();

inline constexpr std::string_view kFallbackCode = "secrets.file_fallback";

// The service's choice: with OSTREL_SECRETS=file the file store in `dir`;
// otherwise the keyring when one answers, else the file store labelled as
// the fallback it is.
std::unique_ptr<Store> Open(const std::filesystem::path& dir);

}  // namespace ostrel::secretstore

#endif  // OSTREL_INTERNAL_SECRETSTORE_SECRETSTORE_H_
