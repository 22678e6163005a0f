// The module store: state.json "modules", the module files, names,
// intervals and the content hash.

#include <algorithm>
#include <utility>

#include "internal/daemon/kernel/stores.h"
#include "internal/daemon/modules/modules.h"
#include "internal/duration/duration.h"
#include "internal/proxycore/cipher/cipher.h"
#include "internal/safefile/safefile.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::modules {

// Converts the module list to and from its state tree, reads and writes one JSON file per module
// under the home directory, and checks the names, intervals and hashes that go with them. Each
// module name maps to two paths, the current file and a ".next" one beside it, both built from
// SafeName. Reading the list is lenient, while names and intervals are checked strictly and
// answered with an API error.
std::vector<Meta> DecodeMetas(const tree::Tree& t) {
  std::vector<Meta> out;
  if (!t.is_array()) return out;
  for (const tree::Tree& item : t) {
    // An entry that does not decode is skipped, so one bad record does not cost the others.
    if (auto m = tree::Decode<Meta>(item)) out.push_back(std::move(*m));
  }
  return out;
}

tree::Tree EncodeMetas(const std::vector<Meta>& metas) {
  // An empty list is encoded as null, not as an empty array; DecodeMetas reads null back as an
  // empty list.
  if (metas.empty()) return nullptr;
  tree::Tree arr = tree::Tree::array();
  for (const Meta& m : metas) arr.push_back(tree::Encode(m, tree::Form::kJSON));
  return arr;
}

std::filesystem::path ModulePath(std::string_view home, std::string_view name) {
  return std::filesystem::path(home) / "modules" / (SafeName(name) + ".json");
}

std::filesystem::path ModuleNextPath(std::string_view home, std::string_view name) {
  return std::filesystem::path(home) / "modules" / (SafeName(name) + ".next.json");
}

failure::Status WriteModuleFile(const std::filesystem::path& path, const File& file) {
  // The modules directory may not exist before the first write, so it is made here.
  OSTREL_RETURN_IF_ERROR(safefile::MakeDirs(path.parent_path()));
  // Through a temporary file: a failed write leaves the old content whole.
  return safefile::WriteFile(path, tree::EncodeJSON(file), {.mode = 0600, .atomic = true, .sync = false});
}

failure::Result<File> ReadModuleFile(const std::filesystem::path& path) {
  OSTREL_TRY_ASSIGN(std::string data, safefile::ReadFile(path));
  OSTREL_TRY_ASSIGN(tree::Tree t, tree::ReadJSON(data));
  // Not strict, so keys this code does not know do not make a stored file unreadable.
  return tree::Decode<File>(t, {.strict = false});
}

api::Result<void> CheckModuleName(std::string_view name) {
  if (text::TrimSpace(name).empty()) {
    return std::unexpected(api::NewError(api::kBadRequest, "the module has no name", "give it a name (--name)"));
  }
  // The 64 bytes count the name as given, with any spaces around it. Line breaks and tabs are
  // refused because the name has to fit on one line.
  if (name.size() > 64 || name.find_first_of("\r\n\t") != std::string_view::npos) {
    return std::unexpected(api::NewError(api::kBadRequest, strfmt::Sprintf("module name %q is not usable", name),
                                         "use a short name on one line"));
  }
  return {};
}

api::Result<std::chrono::nanoseconds> ModuleInterval(std::string_view text) {
  using namespace std::chrono;
  // No interval means once a day.
  if (text.empty()) return duration_cast<nanoseconds>(hours(24));
  const std::string_view t = text::TrimSpace(text);
  nanoseconds d{};
  auto unreadable = [&](std::string_view why) {
    return std::unexpected(api::NewError(api::kBadRequest, strfmt::Sprintf("interval %q: %s", text, why),
                                         "use a duration such as 12h or 1d"));
  };
  // Days are parsed here and anything else goes to duration::Parse. "3d" becomes 72 hours; "1.5d"
  // and a bare "d" are refused, as only digits may stand before the letter.
  if (t.ends_with('d')) {
    const std::string_view n = t.substr(0, t.size() - 1);
    std::int64_t days = 0;
    if (n.empty() || !std::ranges::all_of(n, [](char c) { return c >= '0' && c <= '9'; }) || n.size() > 6) {
      return unreadable("not a whole number of days");
    }
    for (char c : n) days = days * 10 + (c - '0');
    d = duration_cast<nanoseconds>(hours(24 * days));
  } else {
    auto parsed = duration::Parse(t);
    if (!parsed) return unreadable(parsed.error().message);
    d = duration_cast<nanoseconds>(*parsed);
  }
  // Covers both forms: "0d" and "30m" are refused, and exactly one hour passes.
  if (d < hours(1)) {
    return std::unexpected(api::NewError(api::kBadRequest,
                                         strfmt::Sprintf("interval %s is too short", duration::Format(d)),
                                         "check at most once an hour"));
  }
  return d;
}

std::string ModuleHash(const profile::Module& m) {
  const std::string json = tree::EncodeJSON(m);
  auto sum = proxycore::cipher::Sha256(proxycore::cipher::View(json));
  // Six bytes of the digest give 12 hex characters. The hash covers the encoded JSON, so a change
  // to how a module is encoded changes its hash too.
  return proxycore::cipher::Hex(std::span<const std::uint8_t>(sum.data(), 6));
}

}  // namespace ostrel::daemon::modules
