/*
 * Builds, encodes, reads back and stores the unencrypted backup document. ExportFull normalizes a
 * profile and wraps it with format, version, creation time, salt, selections and modules; Encode
 * turns that into JSON, and Decode accepts such JSON after checking size, syntax, unknown keys,
 * version and completeness, in that order. WriteFile stores any bytes as a new private file and
 * removes it again if a later step fails. Normalize is also what Diff relies on to bring two
 * profiles into one form.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "internal/backup/backup.h"
#include "internal/failure/try.h"
#include "internal/proxycore/cipher/cipher.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"
#include "internal/tree/tree.h"

namespace ostrel::backup {
namespace {

// 8 << 20 is 8388608 bytes. The error text in Decode spells the limit out as 8 MiB, so the two
// have to change together.
constexpr std::size_t kMaxDocument = 8 << 20;
constexpr std::string_view kFormat = "ostrel-backup";
constexpr std::int64_t kVersion = 1;

std::string SystemError(int err) { return text::AsciiLower(std::strerror(err)); }

}  // namespace

// ExportFull uses this as the salt, and Decode refuses a salt that is not 32 characters long, so
// the length must stay as it is.
std::string ID() { return proxycore::cipher::RandomHex(16); }

failure::Status WriteFile(const std::filesystem::path& path, std::string_view data) {
  const std::string name = path.string();
  // O_EXCL makes an existing path an error instead of overwriting it. That failure returns without
  // unlinking, because the file there was not created by this call.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failure::Fail(strfmt::Sprintf("open %s: %s", name, SystemError(errno)));
  auto fail = [&](std::string_view what) {
    // Saved first, since close and unlink may overwrite errno before the message is built.
    int err = errno;
    ::close(fd);
    ::unlink(name.c_str());
    return failure::Fail(strfmt::Sprintf("%s %s: %s", what, name, SystemError(err)));
  };
  // The creation mask could have narrowed the mode; never let it differ.
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  while (!data.empty()) {
    // write may take fewer bytes than offered, so the view is advanced by n and the rest is tried
    // again. Empty data skips the loop and leaves an empty file.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("sync");
  // Does not go through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(name.c_str());
    return failure::Fail(strfmt::Sprintf("close %s: %s", name, SystemError(err)));
  }
  return failure::Ok();
}

namespace internal {

failure::Result<profile::Profile> Normalize(const profile::Profile& p) {
  // Through the JSON form: a copy that shares nothing and drops unknown keys.
  auto copy = profile::ProfileFromJSON(p.ToJSON());
  if (!copy) return std::unexpected(copy.error());
  for (std::size_t i = 0; i < copy->proxies.size(); ++i) {
    auto& entry = copy->proxies[i];
    // An entry without a URI already holds its node and is kept. The others are replaced whole, so
    // the URI does not survive. The error names the zero-based index and not the URI.
    if (entry.uri.empty()) continue;
    auto n = entry.Resolve();
    if (!n) return failure::Fail(strfmt::Sprintf("cannot normalize node at index %d", i));
    entry = profile::ProxyEntry{{}, std::move(*n)};
  }
  for (auto& o : copy->overrides) {
    if (!o.nodes) continue;
    for (std::size_t j = 0; j < o.nodes->add.size(); ++j) {
      auto& entry = o.nodes->add[j];
      if (entry.uri.empty()) continue;
      auto n = entry.Resolve();
      if (!n) return failure::Fail(strfmt::Sprintf("cannot normalize node %d of override %q", j, o.name));
      entry = profile::ProxyEntry{{}, std::move(*n)};
    }
  }
  return copy;
}

}  // namespace internal

failure::Result<Document> ExportFull(const profile::Profile& p, const std::optional<Selections>& selected,
                                     const std::vector<Module>& modules) {
  OSTREL_TRY_ASSIGN(auto normal, internal::Normalize(p));
  Document d;
  d.format = kFormat;
  d.version = kVersion;
  d.created_at = core::Instant::Now();
  d.includes_secrets = true;
  d.salt = ID();
  d.profile = std::move(normal);
  d.selected = selected;
  d.modules = modules;
  return d;
}

// Keeps a selection if its group has type "select" or is not among the profile's own groups; a
// selection for an own group of another type is dropped. If a group name occurs twice, the last
// one decides.
Selections SelectOnly(const profile::Profile& p, const Selections& selected) {
  Selections out;
  for (const auto& [group, member] : selected) {
    const profile::Group* own = nullptr;
    for (const auto& g : p.groups) {
      if (g.name == group) own = &g;
    }
    if (own == nullptr || own->type == "select") out[group] = member;
  }
  return out;
}

tree::Tree EncodeTree(const Document& d) {
  tree::Tree t = tree::Encode(d, tree::Form::kJSON);
  if (d.selected) return t;
  // No selections are written as null, in their place after "profile".
  tree::Tree out = tree::Tree::object();
  // Values are moved out of t, so it must not be used after this loop.
  for (auto& [k, v] : t.items()) {
    out[k] = std::move(v);
    if (k == "profile") out["selected"] = nullptr;
  }
  return out;
}

std::string Encode(const Document& d, int indent) { return tree::WriteJSON(EncodeTree(d), indent); }

failure::Result<Document> Decode(std::string_view bytes) {
  if (bytes.size() > kMaxDocument) return failure::Fail("backup exceeds 8 MiB");
  auto invalid = [] { return failure::Fail("invalid backup JSON"); };
  tree::Tree t;
  std::istringstream in{std::string(bytes)};
  try {
    in >> t;
  } catch (const std::exception&) {
    return invalid();
  }
  // The extraction above stops after one JSON value, so the rest of the stream is checked by hand:
  // trailing blanks and line breaks pass, while a second document as in "{} {}" is refused.
  for (char c; in.get(c);) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return failure::Fail("backup must contain one JSON document");
    }
  }
  if (!t.is_object()) return invalid();
  auto d = tree::Decode<Document>(t, tree::DecodeOptions{.strict = true});
  // The profile keeps unknown keys aside instead of refusing them.
  if (!d || !d->profile.extra.empty()) return invalid();
  if (d->format != kFormat || d->version != kVersion) {
    return failure::Fail("unsupported backup format or version");
  }
  // Looked up in the raw tree, because the decoded struct has a profile member even when the key
  // was absent or null.
  auto prof = t.find("profile");
  if (prof == t.end() || prof->is_null() || d->created_at.IsZero() || d->salt.size() != 32) {
    return failure::Fail("incomplete backup");
  }
  return d;
}

}  // namespace ostrel::backup
