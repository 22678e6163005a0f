#ifndef OSTREL_INTERNAL_UPDATE_UPDATE_H_
#define OSTREL_INTERNAL_UPDATE_UPDATE_H_

// Self-update mechanics that need no service: the latest published release,
// version order, this system's asset, its digest in SHA256SUMS and the
// list's signature, and replacing the running AppImage.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/httpclient.h"
#include "internal/core/records.h"
#include "internal/failure/error.h"

namespace ostrel::update {

struct Release {
  std::string tag;
  std::string name;
  std::string notes;
  std::string url;  // the release's web page
  core::Instant published;
  std::map<std::string, std::string> assets;  // name -> download address
  std::map<std::string, std::int64_t> sizes;  // name -> bytes, sizes above 0 only
};

// Fetches the body at an address.
using Fetch = std::function<failure::Result<std::string>(const core::Context&, std::string_view url)>;

// The latest release from a release API answer in GitHub's form; drafts,
// pre-releases and an empty tag fail with "no published release".
failure::Result<Release> Latest(const core::Context& ctx, const Fetch& fetch, std::string_view url);
failure::Result<Release> ParseRelease(std::string_view body);

// "v1.2.3-rc1" -> {1, 2, 3}; none without three leading numbers.
std::optional<std::array<std::int64_t, 3>> ParseVersion(std::string_view v);
// Whether `candidate` is above `current` in its three numbers.
bool Newer(std::string_view current, std::string_view candidate);

// "Ostrel_<tag>_linux_<arch>.AppImage" while running from an AppImage on
// amd64 or arm64; empty otherwise.
std::string AssetName(std::string_view tag, std::string_view os, std::string_view arch);

// The code of every checksum failure.
inline constexpr std::string_view kChecksumMismatch = "checksum_mismatch";
inline constexpr std::string_view kSumsName = "SHA256SUMS";
inline constexpr std::string_view kSumsSignatureName = "SHA256SUMS.sig";

// The file's digest (64 lowercase hex digits) in a SHA256SUMS list.
failure::Result<std::string> Checksum(std::string_view sums, std::string_view name);

using PublicKey = std::array<unsigned char, 32>;
// The Ed25519 key the releases' SHA256SUMS lists are signed with.
const PublicKey& ReleaseKey();
// Whether `signature` (the base64 text of SHA256SUMS.sig, a detached
// Ed25519 signature) signs `sums` by one of `trusted`. Failure: "SHA256SUMS
// is not signed by the release key" (code kChecksumMismatch).
failure::Status VerifySums(std::string_view sums, std::string_view signature, std::span<const PublicKey> trusted);

// The code of a download answered with another status than 200; its text
// is "download: HTTP <status line>".
inline constexpr std::string_view kHTTPStatus = "http_status";
inline constexpr std::uint64_t kDownloadMost = 512ull << 20;

// Downloads `url` into `folder`/`name` (through "<name>.part", mode 0600;
// the folder made with 0700), at most 512 MiB, verifying its SHA-256
// against `digest` (64 lowercase hex digits). `progress` is told (0,
// total) first and then (done, total) after every written chunk; total is
// the declared length, 0 when unknown. A failed or cancelled download
// leaves no file behind. Blocks the calling thread.
failure::Result<std::string> DownloadProgress(const core::Context& ctx, const core::HTTPClientOptions& client,
                                              std::string_view url, const std::filesystem::path& folder,
                                              std::string_view name, std::string_view digest,
                                              const std::function<void(std::int64_t done, std::int64_t total)>& progress);

// Copies `next` over `appimage` (through "<appimage>.new", its mode plus
// owner-execute) and, with relaunch, starts the new file once process
// `pid` has ended.
failure::Status InstallAppImage(const std::string& next, const std::string& appimage, pid_t pid, bool relaunch);

}  // namespace ostrel::update

#endif  // OSTREL_INTERNAL_UPDATE_UPDATE_H_
