#ifndef OSTREL_INTERNAL_TREE_YAML_MAP_H_
#define OSTREL_INTERNAL_TREE_YAML_MAP_H_

// A record's YAML document written a field at a time, for documents too long
// to hold as one tree beside their text.

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::tree {

// Writes a top-level YAML mapping an entry at a time, and a list value an
// item at a time, with the bytes WriteYAML gives the whole object.
class YAMLMapWriter {
 public:
  explicit YAMLMapWriter(std::string& out) : out_(out) {}

  void Entry(std::string_view key, const Tree& value);
  // Starts a list of `size` items, each then given to Item.
  void List(std::string_view key, std::size_t size);
  void Item(const Tree& item);
  // Writes "{}" when no entry came.
  void Finish();

 private:
  std::string& out_;
  bool empty_ = true;
};

namespace internal {

template <class R, class M, class Keep>
void AppendYAMLField(YAMLMapWriter& w, const Field<R, M>& f, const R& rec, const Keep& keep) {
  const M& m = rec.*(f.member);
  if constexpr (IsOptional<M>::value) {
    if (!m.has_value()) return;
  }
  if (f.omit == Omit::kEmpty && IsEmpty(m)) return;
  if (!keep(f.key)) return;
  if constexpr (IsVector<M>::value) {
    w.List(f.key, m.size());
    for (const auto& item : m) w.Item(EncodeValue<typename M::value_type>(item, Form::kYAML));
  } else {
    w.Entry(f.key, EncodeValue(m, Form::kYAML));
  }
}

template <class R, class Keep>
void AppendYAMLField(YAMLMapWriter&, const ExtraField<R>&, const R&, const Keep&) {}

}  // namespace internal

// The declared fields of a record as Encode(rec, Form::kYAML) carries them,
// written as top-level entries, each encoded, written and freed in turn;
// `keep(key)` is asked before each and leaves it out when false. The Extra
// keys are the caller's to write.
template <class R, class Keep>
void AppendYAMLFields(YAMLMapWriter& w, const R& rec, const Keep& keep) {
  std::apply([&](const auto&... f) { (internal::AppendYAMLField(w, f, rec, keep), ...); }, R::kFields);
}

}  // namespace ostrel::tree

#endif  // OSTREL_INTERNAL_TREE_YAML_MAP_H_
