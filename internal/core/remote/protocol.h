#ifndef OSTREL_INTERNAL_CORE_REMOTE_PROTOCOL_H_
#define OSTREL_INTERNAL_CORE_REMOTE_PROTOCOL_H_

// The helper protocol's own records: JSON over HTTP/1.1 on a Unix socket.
// Their keys are the field names with capitals ("Running", "TimeoutMS") and
// every field is always written; the engine records inside keep their own
// keys. Readers ignore unknown keys and match key names without regard to
// case, at every level.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "internal/core/records.h"
#include "internal/failure/error.h"
#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::remote {

// Bodies longer than this are not read.
inline constexpr std::size_t kMaxBody = 64u << 20;

struct ErrResp {
  std::string error;
  static constexpr auto kFields = std::tuple{tree::Always("Error", &ErrResp::error)};
};

struct InfoResp {
  std::string name;
  std::string version;
  bool running = false;
  std::string ostrel;  // the helper program's own version
  static constexpr auto kFields =
      std::tuple{tree::Always("Name", &InfoResp::name), tree::Always("Version", &InfoResp::version),
                 tree::Always("Running", &InfoResp::running), tree::Always("Ostrel", &InfoResp::ostrel)};
};

struct StartReq {
  core::Bytes config;
  static constexpr auto kFields = std::tuple{tree::Always("Config", &StartReq::config)};
};

struct SelectReq {
  std::string group;
  std::string member;
  static constexpr auto kFields =
      std::tuple{tree::Always("Group", &SelectReq::group), tree::Always("Member", &SelectReq::member)};
};

struct TestReq {
  std::vector<std::string> names;
  std::string url;
  std::int64_t timeout_ms = 0;
  static constexpr auto kFields = std::tuple{tree::Always("Names", &TestReq::names),
                                             tree::Always("URL", &TestReq::url),
                                             tree::Always("TimeoutMS", &TestReq::timeout_ms)};
};

struct GroupProbeReq {
  std::string group;
  std::string dest;  // host:port
  bool dry_run = false;
  static constexpr auto kFields =
      std::tuple{tree::Always("Group", &GroupProbeReq::group), tree::Always("Dest", &GroupProbeReq::dest),
                 tree::Always("DryRun", &GroupProbeReq::dry_run)};
};

struct TotalsResp {
  std::int64_t up = 0;
  std::int64_t down = 0;
  static constexpr auto kFields =
      std::tuple{tree::Always("Up", &TotalsResp::up), tree::Always("Down", &TotalsResp::down)};
};

struct CountResp {
  std::int64_t connections = 0;
  static constexpr auto kFields = std::tuple{tree::Always("Connections", &CountResp::connections)};
};

struct ClosedReq {
  std::uint64_t since = 0;
  static constexpr auto kFields = std::tuple{tree::Always("Since", &ClosedReq::since)};
};

struct ClosedResp {
  std::vector<core::Connection> conns;
  std::uint64_t next = 0;
  static constexpr auto kFields =
      std::tuple{tree::Always("Conns", &ClosedResp::conns), tree::Always("Next", &ClosedResp::next)};
};

struct LogsReq {
  std::int64_t since = 0;
  std::string level;
  static constexpr auto kFields =
      std::tuple{tree::Always("Since", &LogsReq::since), tree::Always("Level", &LogsReq::level)};
};

struct LogsResp {
  std::vector<core::NumberedLine> lines;
  std::int64_t next = 0;
  std::string boot;
  static constexpr auto kFields = std::tuple{tree::Always("Lines", &LogsResp::lines),
                                             tree::Always("Next", &LogsResp::next),
                                             tree::Always("Boot", &LogsResp::boot)};
};

struct CloseReq {
  std::string id;
  static constexpr auto kFields = std::tuple{tree::Always("ID", &CloseReq::id)};
};

struct FetchReq {
  std::string outbound;
  std::string url;
  std::int64_t max = 0;  // downloads only
  static constexpr auto kFields = std::tuple{tree::Always("Outbound", &FetchReq::outbound),
                                             tree::Always("URL", &FetchReq::url),
                                             tree::Always("Max", &FetchReq::max)};
};

struct ProbeReq {
  std::string outbound;
  core::ProbeRequest req;
  static constexpr auto kFields =
      std::tuple{tree::Always("Outbound", &ProbeReq::outbound), tree::Always("Req", &ProbeReq::req)};
};

struct DnsReq {
  std::string name;
  std::string type;
  static constexpr auto kFields =
      std::tuple{tree::Always("Name", &DnsReq::name), tree::Always("Type", &DnsReq::type)};
};

struct DownloadResp {
  std::int64_t n = 0;
  std::int64_t took_ns = 0;
  static constexpr auto kFields =
      std::tuple{tree::Always("N", &DownloadResp::n), tree::Always("TookNS", &DownloadResp::took_ns)};
};

// Renames the keys of `t` that name a field of T without regard to case to
// the field's own key, at every level T declares. A key that is already
// exact wins over a folded one.
template <class T>
void FoldKeys(tree::Tree& t);

// The JSON text of a value (a record, a list of records, Bytes, ...).
template <class T>
std::string WriteBody(const T& value) {
  return tree::WriteJSON(tree::Encode(value, tree::Form::kJSON));
}

// Reads one JSON value into a fresh T; the failure is the JSON reader's or
// the decoder's message.
template <class T>
failure::Result<T> ReadBody(std::string_view body) {
  auto t = tree::ReadJSON(body);
  if (!t) return std::unexpected(t.error());
  FoldKeys<T>(*t);
  return tree::Decode<T>(*t);
}

namespace internal {

// Folds the keys of one object against the given key list.
void FoldObject(tree::Tree& t, std::initializer_list<std::string_view> keys);

// The container tests of the record codec, so both agree on what nests.
using tree::internal::IsOptional;
using tree::internal::IsStringMap;
using tree::internal::IsVector;

template <class M>
void FoldMember(tree::Tree& v) {
  if constexpr (IsVector<M>::value) {
    if (v.is_array())
      for (auto& item : v) FoldMember<typename M::value_type>(item);
  } else if constexpr (IsStringMap<M>::value) {
    if (v.is_object())
      for (auto& [k, item] : v.items()) FoldMember<typename M::mapped_type>(item);
  } else if constexpr (IsOptional<M>::value) {
    FoldMember<typename M::value_type>(v);
  } else if constexpr (std::is_same_v<M, core::NumberedLine>) {
    FoldObject(v, {"id", "time", "level", "text", "cut"});
  } else if constexpr (tree::IsRecord<M>) {
    FoldKeys<M>(v);
  }
}

template <class T, class F>
void FoldField(tree::Tree& t, const F& f) {
  using M = std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>;
  auto it = t.find(std::string(f.key));
  if (it != t.end()) FoldMember<M>(*it);
}

}  // namespace internal

template <class T>
void FoldKeys(tree::Tree& t) {
  if constexpr (internal::IsVector<T>::value) {
    if (t.is_array())
      for (auto& item : t) internal::FoldMember<typename T::value_type>(item);
  } else if constexpr (std::is_same_v<T, core::NumberedLine>) {
    internal::FoldMember<T>(t);
  } else if constexpr (tree::IsRecord<T>) {
    if (!t.is_object()) return;
    std::apply([&](const auto&... f) { internal::FoldObject(t, {f.key...}); }, T::kFields);
    std::apply([&](const auto&... f) { (internal::FoldField<T>(t, f), ...); }, T::kFields);
  }
}

}  // namespace ostrel::remote

#endif  // OSTREL_INTERNAL_CORE_REMOTE_PROTOCOL_H_
