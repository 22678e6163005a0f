#ifndef OSTREL_INTERNAL_API_GROUPS_H_
#define OSTREL_INTERNAL_API_GROUPS_H_

// Group edits, selection, delay tests and the latency cache.

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "internal/api/change.h"
#include "internal/api/list.h"
#include "internal/core/records.h"
#include "internal/profile/profile.h"

namespace ostrel::api {

// POST /v1/groups/set: the whole group as it is to be stored.
struct GroupSet {
  profile::Group group;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("group", &GroupSet::group),
      tree::Omitempty("dry_run", &GroupSet::dry_run),
  };
  friend bool operator==(const GroupSet&, const GroupSet&) = default;
};

// POST /v1/groups/remove.
struct GroupRemove {
  std::string name;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &GroupRemove::name),
      tree::Omitempty("dry_run", &GroupRemove::dry_run),
  };
  friend bool operator==(const GroupRemove&, const GroupRemove&) = default;
};

// Body of "POST /v1/groups/select".
struct SelectRequest {
  std::string group;
  std::string member;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("group", &SelectRequest::group),
      tree::Always("member", &SelectRequest::member),
      tree::Omitempty("dry_run", &SelectRequest::dry_run),
  };
  friend bool operator==(const SelectRequest&, const SelectRequest&) = default;
};

// Body of "POST /v1/test". A timeout of 0 or less means 5 s per test.
struct TestRequest {
  std::vector<std::string> names;
  std::string group;
  std::string url;
  std::int64_t timeout_ms = 0;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("names", &TestRequest::names),
      tree::Omitempty("group", &TestRequest::group),
      tree::Omitempty("url", &TestRequest::url),
      tree::Omitempty("timeout_ms", &TestRequest::timeout_ms),
  };
  friend bool operator==(const TestRequest&, const TestRequest&) = default;
};

// Answer of "POST /v1/test": successes by rising ms, then failures.
struct TestResult {
  std::string url;
  std::vector<core::Delay> results;

  static constexpr auto kFields = std::tuple{
      tree::Always("url", &TestResult::url),
      tree::Always("results", &TestResult::results),
  };
  friend bool operator==(const TestResult&, const TestResult&) = default;
};

// Body of "POST /v1/groups/probe".
struct GroupProbeRequest {
  std::string group;
  std::string dest;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("group", &GroupProbeRequest::group),
      tree::Always("dest", &GroupProbeRequest::dest),
      tree::Omitempty("dry_run", &GroupProbeRequest::dry_run),
  };
  friend bool operator==(const GroupProbeRequest&, const GroupProbeRequest&) = default;
};

// The latest latency result of one node or group.
struct NodeDelay {
  std::int64_t ms = 0;
  std::string error;
  std::string error_code;  // a "delay.*" class
  core::Instant at;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("ms", &NodeDelay::ms),
      tree::Omitempty("error", &NodeDelay::error),
      tree::Omitempty("error_code", &NodeDelay::error_code),
      tree::Always("at", &NodeDelay::at),
  };
  friend bool operator==(const NodeDelay&, const NodeDelay&) = default;
};

// Answer of "GET /v1/delays": name -> latest result.
struct Delays {
  std::map<std::string, NodeDelay> delays;

  static constexpr auto kFields = std::tuple{tree::Always("delays", &Delays::delays)};
  friend bool operator==(const Delays&, const Delays&) = default;
};

}  // namespace ostrel::api

#endif  // OSTREL_INTERNAL_API_GROUPS_H_
