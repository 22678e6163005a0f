#ifndef OSTREL_INTERNAL_FUZZ_FUZZ_H_
#define OSTREL_INTERNAL_FUZZ_FUZZ_H_

// Helpers for the fuzz targets (*_fuzz.cc beside each parser): a property
// check that stops the run with a message, and tree comparison for
// read-write-read properties.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/text/text.h"
#include "internal/tree/tree.h"

namespace ostrel::fuzz {

// The input as text.
inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return size == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), size);
}

// Stops the run (libFuzzer keeps the input as a crash) when a property fails.
inline void Check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "property failed: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Same structure, key order and values. NaN equals NaN. With
// `loose_numbers` an integer and a float of equal value are the same (JSON
// writes 3.0 as 3).
inline bool SameTree(const tree::Tree& a, const tree::Tree& b, bool loose_numbers) {
  if (a.is_number_float() && b.is_number_float() && std::isnan(a.get<double>()) && std::isnan(b.get<double>())) {
    return true;
  }
  if (loose_numbers && a.is_number() && b.is_number()) return a == b;
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    auto ib = b.begin();
    for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !SameTree(ia.value(), ib.value(), loose_numbers)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!SameTree(a[i], b[i], loose_numbers)) return false;
    }
    return true;
  }
  return a == b;
}

inline bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t width = 1;
    if (static_cast<unsigned char>(s[i]) >= 0x80 && text::DecodeRune(s, i, width) < 0) return false;
    i += width;
  }
  return true;
}

// Whether every text (keys too) is UTF-8 and every float finite: what both
// writers can carry exactly.
inline bool Writable(const tree::Tree& t, bool finite_floats) {
  if (t.is_string()) return ValidUTF8(t.get_ref<const std::string&>());
  if (t.is_number_float()) return !finite_floats || std::isfinite(t.get<double>());
  if (t.is_binary()) return false;
  if (t.is_object()) {
    for (auto it = t.begin(); it != t.end(); ++it) {
      if (!ValidUTF8(it.key()) || !Writable(it.value(), finite_floats)) return false;
    }
  } else if (t.is_array()) {
    for (const auto& v : t) {
      if (!Writable(v, finite_floats)) return false;
    }
  }
  return true;
}

}  // namespace ostrel::fuzz

#endif  // OSTREL_INTERNAL_FUZZ_FUZZ_H_
