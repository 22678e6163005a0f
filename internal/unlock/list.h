#ifndef OSTREL_INTERNAL_UNLOCK_LIST_H_
#define OSTREL_INTERNAL_UNLOCK_LIST_H_

// Service-check lists: which requests to send through a line for each
// outside service, and how to read the answers into a verdict and a region.
// A list is a strict YAML document; Parse checks every limit and compiles
// every expression once. A parsed list is never changed and is shared
// read-only by every check run.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "internal/api/unlock.h"
#include "internal/failure/error.h"
#include "internal/tree/record.h"

namespace ostrel::unlock {

inline constexpr std::size_t kMaxListBytes = 262144;
inline constexpr int kMaxTargets = 30;
inline constexpr int kMaxSteps = 8;
inline constexpr int kMaxRules = 16;
inline constexpr int kMaxLookups = 3;
inline constexpr int kMaxRegions = 300;
inline constexpr int kMaxStatuses = 16;
inline constexpr std::int64_t kMaxBody = 1048576;
inline constexpr std::size_t kMaxHeaderValue = 512;
inline constexpr std::size_t kMaxExpression = 512;
inline constexpr int kMaxRepeat = 100;
inline constexpr int kMaxProgram = 120;
inline constexpr int kMaxListProgram = 2000;

// An expression with its text; empty text matches everything.
struct Pattern {
  std::string text;
  std::shared_ptr<const re2::RE2> re;  // set when text is not empty

  bool Empty() const { return re == nullptr; }
};

struct Request {
  std::string method;  // "GET" or "HEAD" after Parse
  std::string url;
  std::map<std::string, std::string> header;  // keyed by the allowed spellings after Parse
  bool follow_redirects = false;
  std::int64_t max_body = 0;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("method", &Request::method), tree::Omitempty("url", &Request::url),
      tree::Omitempty("header", &Request::header), tree::Omitempty("follow_redirects", &Request::follow_redirects),
      tree::Omitempty("max_body", &Request::max_body)};
};

struct HeaderMatch {
  std::string name;
  std::string pattern;
  Pattern re;

  static constexpr auto kFields =
      std::tuple{tree::Omitempty("name", &HeaderMatch::name), tree::Omitempty("pattern", &HeaderMatch::pattern)};
};

// Where a region is read from: "body", "header" (with `name`), "location"
// or "final_url"; the pattern's first non-empty group is the region.
struct Capture {
  std::string from;
  std::string name;
  std::string pattern;
  Pattern re;

  static constexpr auto kFields =
      std::tuple{tree::Omitempty("from", &Capture::from), tree::Omitempty("name", &Capture::name),
                 tree::Omitempty("pattern", &Capture::pattern)};
};

// A region read from an extra request.
struct Lookup {
  Request request;
  std::string from;
  std::string name;
  std::string pattern;
  Pattern re;

  static constexpr auto kFields =
      std::tuple{tree::Omitempty("request", &Lookup::request), tree::Omitempty("from", &Lookup::from),
                 tree::Omitempty("name", &Lookup::name), tree::Omitempty("pattern", &Lookup::pattern)};
};

struct Rule {
  std::vector<std::int64_t> status;
  std::string body_text;
  std::optional<HeaderMatch> header;
  std::string location_text;
  std::string final_url_text;
  bool complete = false;
  std::string result;
  std::optional<Capture> region;
  bool next = false;

  // Compiled beside their texts by Parse.
  Pattern body;
  Pattern location;
  Pattern final_url;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("status", &Rule::status),      tree::Omitempty("body", &Rule::body_text),
      tree::Omitempty("header", &Rule::header),      tree::Omitempty("location", &Rule::location_text),
      tree::Omitempty("final_url", &Rule::final_url_text), tree::Omitempty("complete", &Rule::complete),
      tree::Omitempty("result", &Rule::result),      tree::Omitempty("region", &Rule::region),
      tree::Omitempty("next", &Rule::next)};
};

struct Step {
  Request request;
  std::vector<Rule> rules;

  static constexpr auto kFields =
      std::tuple{tree::Omitempty("request", &Step::request), tree::Omitempty("rules", &Step::rules)};
};

struct Target {
  std::string id;
  std::string name;
  std::string category;
  std::vector<Step> steps;
  std::vector<Lookup> region;
  std::vector<std::string> supported_regions;
  std::vector<std::string> blocked_regions;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("id", &Target::id),
      tree::Omitempty("name", &Target::name),
      tree::Omitempty("category", &Target::category),
      tree::Omitempty("steps", &Target::steps),
      tree::Omitempty("region", &Target::region),
      tree::Omitempty("supported_regions", &Target::supported_regions),
      tree::Omitempty("blocked_regions", &Target::blocked_regions)};
};

struct List {
  std::int64_t version = 0;
  std::vector<unlock::Target> targets;

  // One record per service, in list order.
  std::vector<api::UnlockTarget> Info() const;
  // The service with this id (exact), or null.
  const unlock::Target* Target(std::string_view id) const;

  static constexpr auto kFields =
      std::tuple{tree::Omitempty("version", &List::version), tree::Omitempty("targets", &List::targets)};
};

// Reads and checks a list; the failure is one sentence naming the first
// problem found.
failure::Result<std::shared_ptr<const List>> Parse(std::string_view bytes);

// The list compiled into the program, parsed on the first call only.
failure::Result<std::shared_ptr<const List>> Builtin();
// Its text.
std::string_view BuiltinText();

// A region as found in an answer, as a two-letter code in capitals ("uk"
// gives "GB", three letters go through the ISO alpha-3 table), or empty.
std::string NormRegion(std::string_view raw);

// The request headers sent unless a step names the same header.
const std::map<std::string, std::string>& DefaultHeaders();

}  // namespace ostrel::unlock

#endif  // OSTREL_INTERNAL_UNLOCK_LIST_H_
