// The Secret Service keyring through libsecret, and the service's choice
// of store.

#include <libsecret/secret.h>

#include <cstdlib>

#include "internal/failure/try.h"
#include "internal/secretstore/secretstore.h"

namespace ostrel::secretstore {
namespace {

// Built once and kept for the life of the process, so the returned pointer stays valid. The zeroed
// remainder of `attributes` marks the end of the list.
const SecretSchema* Schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "dev.ostrel.Secret";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"name", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Takes the error's text and frees it.
failure::Error Take(GError* err) {
  // Copies the message before the error is freed; a null error yields the "unknown failure" text.
  failure::Error e{{}, std::string("keyring: ") + (err && err->message ? err->message : "unknown failure"), {}};
  if (err) g_error_free(err);
  return e;
}

class Keyring final : public Store {
 public:
  failure::Status Delete(std::string_view name) override {
    if (auto s = Check(name, {}); !s) return s;
    const std::string n(name);
    GError* err = nullptr;
    // The call returns false both for a failure and when nothing matched, so only `err` tells them
    // apart. The attribute pairs end with a null pointer.
    secret_password_clear_sync(Schema(), nullptr, &err, "name", n.c_str(), nullptr);
    if (err) return failure::Fail(Take(err));
    return failure::Ok();
  }

  failure::Result<Found> Get(std::string_view name) override {
    OSTREL_RETURN_IF_ERROR(Check(name, {}));
    // A string_view need not end in a zero byte, which the C interface requires, hence the copy.
    const std::string n(name);
    GError* err = nullptr;
    gchar* value = secret_password_lookup_sync(Schema(), nullptr, &err, "name", n.c_str(), nullptr);
    if (err) return std::unexpected(Take(err));
    if (!value) return Found{};
    // Copied into the result first, as secret_password_free wipes and releases libsecret's buffer.
    Found out{value, true};
    secret_password_free(value);
    return out;
  }

  Info Describe() const override { return Info{"keyring", {}, {}}; }

  failure::Status Set(std::string_view name, std::string_view value) override {
    if (auto s = Check(name, value); !s) return s;
    const std::string n(name), v(value), label = "Ostrel: " + n;
    GError* err = nullptr;
    // An item with the same "name" attribute is updated, so setting a secret again leaves one
    // entry.
    secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), nullptr, &err, "name",
                               n.c_str(), nullptr);
    if (err) return failure::Fail(Take(err));
    return failure::Ok();
  }
};

}  // namespace

std::unique_ptr<Store> KeyringStore() {
  // Without a session bus libsecret would try to start one.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return nullptr;
  auto k = std::make_unique<Keyring>();
  // The probe name passes Check and need not exist: "not found" is a successful answer, so only a
  // keyring that fails to answer is turned down.
  if (!k->Get("ostrel-keyring-probe")) return nullptr;
  return k;
}

std::unique_ptr<Store> Open(const std::filesystem::path& dir) {
  const char* kind = std::getenv("OSTREL_SECRETS");
  // Chosen on purpose, so it carries no note or fallback code. Other values of the variable act as
  // if it were unset.
  if (kind && std::string_view(kind) == "file") return FileStore(dir);
  if (auto k = KeyringStore()) return k;
  return FileStore(dir, "no keyring answered on the session bus, so secrets are sealed in files of the data folder",
                   std::string(kFallbackCode));
}

}  // namespace ostrel::secretstore
