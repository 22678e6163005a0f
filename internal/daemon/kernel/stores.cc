/*
 * Turns the service state into JSON text and back, derives file names from arbitrary names, and
 * holds JSON documents that are written back as read. Each JSONStore guards its path, document and
 * loaded flag with one mutex, and Save writes nothing until a Load has succeeded.
 */
#include "internal/daemon/kernel/stores.h"

#include "internal/proxycore/cipher/cipher.h"
#include "internal/failure/try.h"
#include "internal/safefile/safefile.h"

namespace ostrel::daemon {

std::string EncodeState(const State& st) {
  return tree::WriteJSON(tree::Encode(st, tree::Form::kJSON), 2) + "\n";
}

failure::Status DecodeState(std::string_view text, State& st) {
  OSTREL_TRY_ASSIGN(const tree::Tree doc, tree::ReadJSON(text));
  if (!doc.is_object()) return failure::Fail("state.json: not a JSON object");
  return tree::DecodeInto(doc, st);
}

std::string SafeName(std::string_view name) {
  std::string out;
  bool in_run = false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (ok) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  // The hash covers the original name, so "a b" and "a/b", which both clean to "a_b", still get
  // different suffixes.
  auto sum = proxycore::cipher::Sha256(proxycore::cipher::View(name));
  return out + "-" + proxycore::cipher::Hex(std::span<const std::uint8_t>(sum.data(), 4));
}

void JSONStore::Load(const std::filesystem::path& path) {
  std::lock_guard lock(mu_);
  path_ = path;
  doc_ = nullptr;
  // Cleared before reading, so after a failed reload Save leaves the unreadable file alone.
  loaded_ = false;
  auto text = safefile::ReadFile(path);
  if (!text) return;
  auto doc = tree::ReadJSON(*text);
  if (!doc) return;
  doc_ = std::move(*doc);
  loaded_ = true;
}

failure::Status JSONStore::Save() const {
  std::lock_guard lock(mu_);
  if (!loaded_ || path_.empty()) return failure::Ok();
  return safefile::WriteFile(path_, tree::WriteJSON(doc_, 2) + "\n");
}

tree::Tree JSONStore::Get() const {
  std::lock_guard lock(mu_);
  return doc_;
}

}  // namespace ostrel::daemon
