#ifndef OSTREL_INTERNAL_EXPORT_EXPORT_H_
#define OSTREL_INTERNAL_EXPORT_EXPORT_H_

// Node export files (Clash YAML, a base64 link list, the proxy core's JSON)
// and single share links. Secrets become placeholder words unless the
// caller asks for them. Nothing is written to disk here.

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/failure/error.h"
#include "internal/node/node.h"
#include "internal/node/share.h"
#include "internal/tree/record.h"

// "export" is a keyword, so the package's namespace carries an underscore.
namespace ostrel::export_ {

inline constexpr std::string_view kFormatClash = "clash";
inline constexpr std::string_view kFormatCore = "core";
inline constexpr std::string_view kFormatLinks = "links";

inline constexpr std::string_view kFileClash = "ostrel-nodes.yaml";
inline constexpr std::string_view kFileLinks = "ostrel-nodes.txt";
inline constexpr std::string_view kFileCore = "ostrel-nodes.json";

// Skip codes.
inline constexpr std::string_view kSkipMissingCredentials = "missing-credentials";
inline constexpr std::string_view kSkipNoClash = "no-clash";
inline constexpr std::string_view kSkipNoLink = "no-link";
inline constexpr std::string_view kSkipUnsupported = "unsupported";

// One node to export.
struct Item {
  node::Node node;
  std::string subscription;  // the subscription it came from; empty for the profile's own
};

struct Skipped {
  std::string name;
  std::string reason;
  std::string code;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &Skipped::name),
      tree::Always("reason", &Skipped::reason),
      tree::Always("code", &Skipped::code),
  };
  friend bool operator==(const Skipped&, const Skipped&) = default;
};

struct FromSubscription {
  std::string name;
  std::string subscription;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &FromSubscription::name),
      tree::Always("subscription", &FromSubscription::subscription),
  };
  friend bool operator==(const FromSubscription&, const FromSubscription&) = default;
};

// A list of names that is written as a list even when empty, in JSON too.
struct NameList : std::vector<std::string> {
  using std::vector<std::string>::vector;
};

struct Result {
  std::string format;
  std::string filename;
  std::string content;
  bool secrets = false;
  NameList nodes;
  std::vector<Skipped> skipped;
  std::vector<FromSubscription> from_subscription;
  std::vector<std::string> warnings;

  static constexpr auto kFields = std::tuple{
      tree::Always("format", &Result::format),
      tree::Always("filename", &Result::filename),
      tree::Always("content", &Result::content),
      tree::Always("secrets", &Result::secrets),
      tree::Always("nodes", &Result::nodes),
      tree::Omitempty("skipped", &Result::skipped),
      tree::Omitempty("from_subscription", &Result::from_subscription),
      tree::Omitempty("warnings", &Result::warnings),
  };
};

// The export document of `items` in `format` ("clash", "core" or "links").
// Nodes the format cannot carry are listed in `skipped` and never fail the
// call. Failures: "format %q: want clash, core, links" and a YAML writer
// failure.
failure::Result<Result> Export(const std::vector<Item>& items, std::string_view format, bool reveal);

// The failure code of ErrMissingCredentials.
inline constexpr std::string_view kMissingCredentialsCode = failure::kMissingCredentials;

// "this node was restored without its password, UUID or key; give them
// first (import its link again)".
failure::Error ErrMissingCredentials();
bool IsMissingCredentials(const failure::Error& e);

// The node's share link with the notes of ShareURI; placeholders in place of
// secrets unless `reveal`. A node restored without credentials is refused
// with ErrMissingCredentials.
failure::Result<node::ShareLink> Share(bool reveal, const node::Node& n);

}  // namespace ostrel::export_

namespace ostrel::tree {

template <>
struct TreeCodec<export_::NameList> {
  static Tree Encode(const export_::NameList& names, Form form);
  static failure::Status Decode(const Tree& t, export_::NameList& out, const DecodeOptions& opts,
                                std::string_view path);
  static bool Empty(const export_::NameList& names) { return names.empty(); }
};

}  // namespace ostrel::tree

#endif  // OSTREL_INTERNAL_EXPORT_EXPORT_H_
