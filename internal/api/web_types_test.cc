// The web UI's TypeScript records (web/src/types.ts) against the C++
// records' declared keys: an interface lists exactly its record's keys, so
// a key renamed or added on either side fails here.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/api/api.h"
#include "internal/api/imports.h"
#include "internal/api/webdav.h"
#include "internal/core/records.h"
#include "internal/route/route.h"
#include "internal/tree/record.h"

namespace ostrel::api {
namespace {

// List is a template of its own, not a std::vector, so it needs a specialization beside the vector
// one. Without it, a List<UsagePoint> member would miss the array branch of TSType and fall to a
// later one.
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsVector<List<T>> : std::true_type {};

// The TypeScript type of a member, for the message that names a missing key.
template <class M>
std::string TSType() {
  // Branch order matters: std::string also has a value_type, so it is answered before the
  // container tests, and bool counts as arithmetic, so it is answered before the number branch.
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, core::Instant>) {
    return "string";
  } else if constexpr (std::is_same_v<M, bool>) {
    return "boolean";
  } else if constexpr (std::is_arithmetic_v<M>) {
    return "number";
  } else if constexpr (IsVector<M>::value) {
    return TSType<typename M::value_type>() + "[]";
  } else if constexpr (requires { typename M::mapped_type; }) {
    return "Record<string, " + TSType<typename M::mapped_type>() + ">";
  } else if constexpr (requires { typename M::value_type; M().has_value(); }) {
    // An optional is named by what it holds, so std::optional<core::Instant> gives "string"; the
    // failure message adds the question mark itself.
    return TSType<typename M::value_type>();
  } else {
    return "object";
  }
}

using Keys = std::map<std::string, std::string>;  // key -> its TypeScript type

template <class R, class M>
void Add(Keys& out, const tree::Field<R, M>& f) {
  out.emplace(std::string(f.key), TSType<M>());
}
// An ExtraField adds no entry, so it asks for no key in types.ts. The overload must still exist,
// or the fold in KeysOf would not compile for a record that has one.
template <class R>
void Add(Keys&, const tree::ExtraField<R>&) {}

// The member a flat codec writes first, at the record's own level.
template <class R, auto Inner>
auto FlatInner(const tree::FlatCodec<R, Inner>*) -> std::remove_cvref_t<decltype(std::declval<R&>().*Inner)>;

template <class T>
Keys KeysOf() {
  Keys out;
  // The null pointer is never dereferenced: the call is unevaluated and only asks whether
  // TreeCodec<T> is, or derives from, a FlatCodec. If so, the inner record's keys join the outer
  // ones, as they share one JSON level.
  if constexpr (requires { FlatInner(static_cast<const tree::TreeCodec<T>*>(nullptr)); }) {
    out = KeysOf<decltype(FlatInner(static_cast<const tree::TreeCodec<T>*>(nullptr)))>();
  }
  std::apply([&](const auto&... f) { (Add(out, f), ...); }, T::kFields);
  return out;
}

// The keys of every interface in the file, nested object types under
// "Interface.key".
std::map<std::string, std::set<std::string>> ReadInterfaces(std::string_view ts) {
  // One pass over the text, with scopes as the stack of open braces: its top is the name under
  // which keys are filed, and an empty stack means top level.
  std::map<std::string, std::set<std::string>> out;
  std::vector<std::string> scopes;
  std::string last_key;
  std::string pending;  // the name after "interface"
  std::size_t i = 0;
  auto word_at = [&](std::size_t at) {
    std::size_t j = at;
    while (j < ts.size() && (std::isalnum(static_cast<unsigned char>(ts[j])) || ts[j] == '_')) ++j;
    return ts.substr(at, j - at);
  };
  while (i < ts.size()) {
    const char c = ts[i];
    if (c == '/' && i + 1 < ts.size() && ts[i + 1] == '/') {
      while (i < ts.size() && ts[i] != '\n') ++i;
    } else if (c == '{') {
      // Inside Status, the key system_proxy followed by a brace pushes "Status.system_proxy",
      // because last_key still holds the key read just before the brace.
      scopes.push_back(scopes.empty() ? pending : scopes.back() + "." + last_key);
      out[scopes.back()];
      ++i;
    } else if (c == '}') {
      if (!scopes.empty()) scopes.pop_back();
      ++i;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      const std::string_view w = word_at(i);
      i += w.size();
      // At top level only the name after "interface" is kept. The index has already moved past the
      // word, so continue cannot loop in place.
      if (scopes.empty()) {
        if (w == "interface") {
          while (i < ts.size() && ts[i] == ' ') ++i;
          pending = std::string(word_at(i));
          i += pending.size();
        }
        continue;
      }
      // A word is a key only if a colon follows it at once, or after a question mark. That keeps
      // type names such as string and Record out; for them i stays just after the word.
      std::size_t j = i;
      if (j < ts.size() && ts[j] == '?') ++j;
      if (j < ts.size() && ts[j] == ':') {
        last_key = std::string(w);
        out[scopes.back()].insert(last_key);
        i = j + 1;
      }
    } else {
      ++i;
    }
  }
  return out;
}

TEST(WebTypes, EveryInterfaceListsItsRecordsKeys) {
  const std::string path = std::string(OSTREL_SOURCE_DIR) + "/web/src/types.ts";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  const auto interfaces = ReadInterfaces(text.str());

  // Names on the left must match those ReadInterfaces builds, with a dot for nested objects; the
  // C++ name may differ, as with GroupInfo and core::GroupState. A new interface in types.ts needs
  // a row here.
  const std::map<std::string, Keys> records = {
      {"GroupInfo", KeysOf<core::GroupState>()},
      {"Status", KeysOf<Status>()},
      {"Status.system_proxy", KeysOf<SystemProxy>()},
      {"Status.start_issue", KeysOf<StartIssue>()},
      {"Delay", KeysOf<NodeDelay>()},
      {"Delays", KeysOf<Delays>()},
      {"Traffic", KeysOf<Traffic>()},
      {"Traffic.history", KeysOf<TrafficPoint>()},
      {"Connection", KeysOf<core::Connection>()},
      {"SubscriptionUsage", KeysOf<SubscriptionUsage>()},
      {"Subscription", KeysOf<SubscriptionInfo>()},
      {"Subscription.skipped", KeysOf<node::SkippedItem>()},
      {"Rule", KeysOf<RuleInfo>()},
      {"Explanation", KeysOf<route::Explanation>()},
      {"UsageItem", KeysOf<UsageItem>()},
      {"UsageDay", KeysOf<UsageDay>()},
      {"Usage", KeysOf<Usage>()},
      {"UsagePoint", KeysOf<UsagePoint>()},
      {"UsageSeriesItem", KeysOf<UsageSeriesItem>()},
      {"UsageSeries", KeysOf<UsageSeries>()},
      {"MigrationCandidate", KeysOf<migration::Candidate>()},
      {"ProfileDetection", KeysOf<ProfileDetection>()},
      {"MigrationResult", KeysOf<ProfileMigrationResult>()},
      {"MigrationResult.dropped", KeysOf<profile::ImportWarning>()},
      {"MigrationResult.replaces", KeysOf<ClashReplaced>()},
      {"MigrationResult.settings", KeysOf<profile::LocalSetting>()},
      {"MigrationResult.overrides", KeysOf<KeptOverride>()},
      {"WebDAVSettings", KeysOf<WebDAV>()},
      {"WebDAVSettings.secret_store", KeysOf<SecretStoreInfo>()},
      {"WebDAVTest", KeysOf<WebDAVTest>()},
      {"WebDAVFile", KeysOf<WebDAVFile>()},
      {"WebDAVFiles", KeysOf<WebDAVFiles>()},
      {"WebDAVUpload", KeysOf<WebDAVUpload>()},
  };
  for (const auto& [name, keys] : interfaces) {
    auto it = records.find(name);
    if (it == records.end()) {
      ADD_FAILURE() << "types.ts: " << name << " has no C++ record in this test's table";
      continue;
    }
    for (const auto& [key, type] : it->second) {
      // The message quotes a line ready to paste: for the keep of WebDAV it reads "keep?:
      // number;". The type is a hint and is not compared with the TypeScript one.
      EXPECT_TRUE(keys.contains(key)) << "types.ts: " << name << " lacks \"" << key << "?: " << type << ";\"";
    }
    for (const auto& key : keys) {
      EXPECT_TRUE(it->second.contains(key)) << "types.ts: " << name << "." << key << " is no key of its record";
    }
  }
  // The loop above walks only interfaces found in the file, so a row whose interface is gone needs
  // this second pass.
  for (const auto& [name, keys] : records) {
    EXPECT_TRUE(interfaces.contains(name)) << "types.ts: no " << name;
  }
}

TEST(WebTypes, ReaderFindsNestedKeys) {
  const auto got = ReadInterfaces(R"(// a comment: not a key
export interface A {
  x: string;
  y?: { z: number; w?: string }[];
  m: Record<string, string>;
}
export interface B { b?: boolean }
)");
  // The closing brace of y returns to A, so m lands in A and not in A.y; Record<string, string>
  // adds no key.
  const std::map<std::string, std::set<std::string>> want = {
      {"A", {"x", "y", "m"}}, {"A.y", {"z", "w"}}, {"B", {"b"}}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace ostrel::api
