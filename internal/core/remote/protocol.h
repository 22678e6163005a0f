#ifndef OSTREL_INTERNAL_CORE_REMOTE_PROTOCOL_H_
#define OSTREL_INTERNAL_CORE_REMOTE_PROTOCOL_H_

// The helper protocol's own records: JSON over HTTP/1.1 on a Unix socket.
// Their keys are the field names with capitals ("Running", "TimeoutMS") and
// every field is always written; the engine records inside keep their own
// keys. Readers ignore unknown keys and match key names without regard to
// case, at every level.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/core/records.h"
#include "internal/failure/error.h"
#include "internal/failure/try.h"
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
  return tree::EncodeJSON(value);
}

namespace internal {

template <class T>
consteval bool Direct();
struct Slot;
template <class T>
Slot RootSlot(T& out);
// Reads `body` straight into the root; false when the body is not in its
// plain form (the root is then partly filled and must be thrown away).
bool ReadDirect(std::string_view body, Slot root);

// The reading every body can take: the document tree, keys folded, then
// the record decoder.
template <class T>
failure::Result<T> ReadThroughTree(std::string_view body) {
  OSTREL_TRY_ASSIGN(auto t, tree::ReadJSON(body));
  FoldKeys<T>(t);
  return tree::Decode<T>(t);
}

}  // namespace internal

// Reads one JSON value into a fresh T; the failure is the JSON reader's or
// the decoder's message. Bodies in their plain form (each value of its
// member's own JSON type, each field named once) go straight into T from
// the parser's events; any other body, a bad one included, is read through
// the tree, whose rules and messages hold.
template <class T>
failure::Result<T> ReadBody(std::string_view body) {
  if constexpr (internal::Direct<T>()) {
    T out{};
    if (internal::ReadDirect(body, internal::RootSlot(out))) return out;
  }
  return internal::ReadThroughTree<T>(body);
}

// The keys of a log line as the protocol carries it: one flat object.
inline constexpr auto kLineFields = std::tuple{
    tree::Always("id", &core::NumberedLine::id), tree::Always("time", &core::LogLine::time),
    tree::Always("level", &core::LogLine::level), tree::Always("text", &core::LogLine::text),
    tree::Always("cut", &core::LogLine::cut)};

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
    std::apply([&](const auto&... f) { FoldObject(v, {f.key...}); }, kLineFields);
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

// --- reading straight from the parser's events ---
//
// Each type the direct reader takes has a table of functions that put one
// JSON value of each kind at a target of that type; a function answers
// false for a value it does not take in its plain form, and the whole body
// is then read through the tree.

struct Frame;

struct ValueOps {
  bool (*null)(void* target);
  bool (*boolean)(void* target, bool v);
  bool (*integer)(void* target, std::int64_t v);
  bool (*uinteger)(void* target, std::uint64_t v);
  bool (*real)(void* target, double v);
  bool (*string)(void* target, std::string& v);
  bool (*object)(void* target, Frame& f);  // fills `f` for the members
  bool (*array)(void* target, Frame& f);
};

// Where the next value goes.
struct Slot {
  void* target = nullptr;
  const ValueOps* ops = nullptr;
};

// An open object or list.
struct FrameOps {
  bool (*key)(Frame& f, std::string& key);  // objects: chooses f.pending
  Slot (*next)(Frame& f);                   // the place of the next value
};

struct Frame {
  void* target = nullptr;
  const FrameOps* ops = nullptr;
  std::uint64_t seen = 0;  // records: the fields named so far
  std::size_t guess = 0;   // records: the field after the last one named
  Slot pending;            // objects: the place the last key chose
};

// Values nobody asked for (unknown keys) are passed over.
extern const ValueOps kSkipOps;

// The index of the field `key` names: an exact match, else the first one
// equal without regard to case; keys.size() when none. Writers send the
// fields in order, so the one at `guess` is tried first.
std::size_t FindField(std::span<const std::string_view> keys, std::string_view key, std::size_t guess);

// Texts read as the engine records' own types.
bool ReadInstantText(void* target, std::string& text);
bool ReadBytesText(void* target, std::string& text);

struct Refuse {
  static bool Null(void*) { return false; }
  static bool Bool(void*, bool) { return false; }
  static bool Int(void*, std::int64_t) { return false; }
  static bool Uint(void*, std::uint64_t) { return false; }
  static bool Real(void*, double) { return false; }
  static bool String(void*, std::string&) { return false; }
  static bool Object(void*, Frame&) { return false; }
  static bool Array(void*, Frame&) { return false; }
};

template <class T>
struct FieldsOf {
  static constexpr const auto& value = T::kFields;
};
template <>
struct FieldsOf<core::NumberedLine> {
  static constexpr const auto& value = kLineFields;
};

template <class F>
struct FieldMember {};  // an Extra field: not read directly
template <class R, class M>
struct FieldMember<tree::Field<R, M>> {
  using type = M;
};

template <class F>
concept PlainField = requires { typename FieldMember<F>::type; };

template <class T>
struct Reader;

template <class T>
inline constexpr ValueOps kOps = {&Reader<T>::Null,   &Reader<T>::Bool,   &Reader<T>::Int,
                                  &Reader<T>::Uint,   &Reader<T>::Real,   &Reader<T>::String,
                                  &Reader<T>::Object, &Reader<T>::Array};

template <class Fields, std::size_t... I>
consteval bool FieldsDirect(std::index_sequence<I...>) {
  if constexpr ((PlainField<std::tuple_element_t<I, Fields>> && ...)) {
    return (Direct<typename FieldMember<std::tuple_element_t<I, Fields>>::type>() && ...);
  } else {
    return false;
  }
}

template <class T>
consteval bool Direct() {
  if constexpr (std::is_same_v<T, core::Instant> || std::is_same_v<T, core::Bytes> ||
                std::is_same_v<T, core::NumberedLine>) {
    return true;
  } else if constexpr (tree::internal::HasCodec<T>) {
    return false;  // a codec of its own decides
  } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return true;
  } else if constexpr (IsVector<T>::value) {
    return !std::is_same_v<typename T::value_type, bool> && Direct<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value || IsOptional<T>::value) {
    if constexpr (IsStringMap<T>::value) {
      return Direct<typename T::mapped_type>();
    } else {
      return Direct<typename T::value_type>();
    }
  } else if constexpr (tree::IsRecord<T>) {
    using Fields = std::remove_cvref_t<decltype(T::kFields)>;
    constexpr std::size_t n = std::tuple_size_v<Fields>;
    if constexpr (n > 64) {
      return false;
    } else {
      return FieldsDirect<Fields>(std::make_index_sequence<n>{});
    }
  } else {
    return false;
  }
}

template <class T>
Slot RootSlot(T& out) {
  return Slot{&out, &kOps<T>};
}

template <>
struct Reader<std::string> : Refuse {
  static bool Null(void*) { return true; }
  static bool String(void* p, std::string& v) {
    *static_cast<std::string*>(p) = std::move(v);
    return true;
  }
};

template <>
struct Reader<bool> : Refuse {
  static bool Null(void*) { return true; }
  static bool Bool(void* p, bool v) {
    *static_cast<bool*>(p) = v;
    return true;
  }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Reader<T> : Refuse {
  static bool Null(void*) { return true; }
  static bool Int(void* p, std::int64_t v) {
    if constexpr (std::is_signed_v<T>) {
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return false;
      }
    } else {
      if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return false;
    }
    *static_cast<T*>(p) = static_cast<T>(v);
    return true;
  }
  static bool Uint(void* p, std::uint64_t v) {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    *static_cast<T*>(p) = static_cast<T>(v);
    return true;
  }
};

template <class T>
  requires std::is_floating_point_v<T>
struct Reader<T> : Refuse {
  static bool Null(void*) { return true; }
  static bool Int(void* p, std::int64_t v) { return Real(p, static_cast<double>(v)); }
  static bool Uint(void* p, std::uint64_t v) { return Real(p, static_cast<double>(v)); }
  static bool Real(void* p, double v) {
    *static_cast<T*>(p) = static_cast<T>(v);
    return true;
  }
};

template <>
struct Reader<core::Instant> : Refuse {
  static bool Null(void*) { return true; }
  static bool String(void* p, std::string& v) { return ReadInstantText(p, v); }
};

template <>
struct Reader<core::Bytes> : Refuse {
  static bool Null(void* p) {
    static_cast<core::Bytes*>(p)->data.clear();
    return true;
  }
  static bool String(void* p, std::string& v) { return ReadBytesText(p, v); }
};

template <class E>
struct Reader<std::vector<E>> : Refuse {
  static bool Null(void* p) {
    static_cast<std::vector<E>*>(p)->clear();
    return true;
  }
  static bool Array(void* p, Frame& f) {
    static_cast<std::vector<E>*>(p)->clear();
    f.target = p;
    f.ops = &kFrame;
    return true;
  }
  static bool NoKey(Frame&, std::string&) { return false; }
  static Slot Next(Frame& f) {
    auto& v = *static_cast<std::vector<E>*>(f.target);
    v.emplace_back();
    return Slot{&v.back(), &kOps<E>};
  }
  static constexpr FrameOps kFrame = {&NoKey, &Next};
};

template <class V>
struct Reader<std::map<std::string, V>> : Refuse {
  using Map = std::map<std::string, V>;
  static bool Null(void* p) {
    static_cast<Map*>(p)->clear();
    return true;
  }
  static bool Object(void* p, Frame& f) {
    static_cast<Map*>(p)->clear();
    f.target = p;
    f.ops = &kFrame;
    return true;
  }
  // A repeated key starts again from an empty value: the later one wins.
  static bool Key(Frame& f, std::string& key) {
    auto it = static_cast<Map*>(f.target)->insert_or_assign(std::move(key), V{}).first;
    f.pending = Slot{&it->second, &kOps<V>};
    return true;
  }
  static Slot Next(Frame& f) { return f.pending; }
  static constexpr FrameOps kFrame = {&Key, &Next};
};

template <class E>
struct Reader<std::optional<E>> {
  static E* Value(void* p) {
    auto& o = *static_cast<std::optional<E>*>(p);
    if (!o.has_value()) o.emplace();
    return &*o;
  }
  static bool Null(void* p) {
    static_cast<std::optional<E>*>(p)->reset();
    return true;
  }
  static bool Bool(void* p, bool v) { return kOps<E>.boolean(Value(p), v); }
  static bool Int(void* p, std::int64_t v) { return kOps<E>.integer(Value(p), v); }
  static bool Uint(void* p, std::uint64_t v) { return kOps<E>.uinteger(Value(p), v); }
  static bool Real(void* p, double v) { return kOps<E>.real(Value(p), v); }
  static bool String(void* p, std::string& v) { return kOps<E>.string(Value(p), v); }
  static bool Object(void* p, Frame& f) { return kOps<E>.object(Value(p), f); }
  static bool Array(void* p, Frame& f) { return kOps<E>.array(Value(p), f); }
};

template <class T>
struct RecordReader : Refuse {
  using Fields = std::remove_cvref_t<decltype(FieldsOf<T>::value)>;
  static constexpr std::size_t kCount = std::tuple_size_v<Fields>;

  template <std::size_t I>
  static Slot FieldSlot(void* rec) {
    using M = typename FieldMember<std::tuple_element_t<I, Fields>>::type;
    return Slot{&(static_cast<T*>(rec)->*(std::get<I>(FieldsOf<T>::value).member)), &kOps<M>};
  }
  template <std::size_t... I>
  static constexpr std::array<std::string_view, kCount> Keys(std::index_sequence<I...>) {
    return {std::get<I>(FieldsOf<T>::value).key...};
  }
  template <std::size_t... I>
  static constexpr std::array<Slot (*)(void*), kCount> Slots(std::index_sequence<I...>) {
    return {&FieldSlot<I>...};
  }

  static bool Null(void*) { return true; }
  static bool Object(void* p, Frame& f) {
    f.target = p;
    f.ops = &kFrame;
    return true;
  }
  static bool Key(Frame& f, std::string& key) {
    static constexpr auto kKeys = Keys(std::make_index_sequence<kCount>{});
    static constexpr auto kSlots = Slots(std::make_index_sequence<kCount>{});
    const std::size_t i = FindField(kKeys, key, f.guess);
    if (i == kCount) {
      f.pending = Slot{nullptr, &kSkipOps};
      return true;
    }
    // A field named twice (exactly or folded): which one counts is the
    // tree's rule.
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (f.seen & bit) return false;
    f.seen |= bit;
    f.guess = i + 1;
    f.pending = kSlots[i](f.target);
    return true;
  }
  static Slot Next(Frame& f) { return f.pending; }
  static constexpr FrameOps kFrame = {&Key, &Next};
};

template <class T>
  requires tree::IsRecord<T>
struct Reader<T> : RecordReader<T> {};

template <>
struct Reader<core::NumberedLine> : RecordReader<core::NumberedLine> {};

}  // namespace internal

template <class T>
void FoldKeys(tree::Tree& t) {
  if constexpr (tree::IsRecord<T>) {
    if (!t.is_object()) return;
    std::apply([&](const auto&... f) { internal::FoldObject(t, {f.key...}); }, T::kFields);
    std::apply([&](const auto&... f) { (internal::FoldField<T>(t, f), ...); }, T::kFields);
  } else {
    // Lists, maps, optionals and log lines: as at any level below.
    internal::FoldMember<T>(t);
  }
}

}  // namespace ostrel::remote

#endif  // OSTREL_INTERNAL_CORE_REMOTE_PROTOCOL_H_
