#ifndef OSTREL_INTERNAL_STRFMT_FORMAT_H_
#define OSTREL_INTERNAL_STRFMT_FORMAT_H_

// Messages built with the placeholders the program's texts use:
//   %s  text unchanged          %q  text quoted (see Quote)
//   %d  decimal integer         %v  any value in its default form
//   %w  the message of a wrapped failure::Error
//   %T  the kind of a value ("string", "int", "bool", "float64", ...)
//   %%  a percent sign
// A missing argument prints "%!v(MISSING)", an extra one is appended as
// "%!(EXTRA <kind>=<value>)", as the texts' origin language does.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "internal/failure/error.h"

namespace ostrel::strfmt {

// Text in double quotes: backslash escapes for '"' and '\\', \a \b \f \n \r
// \t \v, \xNN for invalid UTF-8 bytes, \uNNNN / \UNNNNNNNN for non-printable
// code points; printable Unicode is kept as it is.
std::string Quote(std::string_view s);

// Unicode general categories L, M, N, P and S, and the ASCII space; what
// Quote keeps as it is.
bool IsPrintable(char32_t r);

// A double in its %v form: the shortest text that reads back as the same
// value ("1.5", "100000", "1e+06", "1e-05", "+Inf", "NaN").
std::string FormatFloat(double d);

// One formatting argument.
struct Arg {
  std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool, const failure::Error*> v;

  Arg(std::string_view s) : v(s) {}
  Arg(const std::string& s) : v(std::string_view(s)) {}
  Arg(const char* s) : v(std::string_view(s)) {}
  Arg(bool b) : v(b) {}
  Arg(double d) : v(d) {}
  Arg(float d) : v(static_cast<double>(d)) {}
  Arg(const failure::Error& e) : v(&e) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Arg(I i) {
    if constexpr (std::is_signed_v<I>) {
      v = static_cast<std::int64_t>(i);
    } else {
      v = static_cast<std::uint64_t>(i);
    }
  }
};

std::string FormatArgs(std::string_view format, std::span<const Arg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const Arg list[] = {Arg(args)..., Arg(std::string_view())};
  return FormatArgs(format, std::span<const Arg>(list, sizeof...(A)));
}

// A failure whose message is Sprintf(format, args...).
template <class... A>
failure::Error Errorf(std::string_view format, const A&... args) {
  return failure::Error{{}, Sprintf(format, args...), {}};
}

}  // namespace ostrel::strfmt

#endif  // OSTREL_INTERNAL_STRFMT_FORMAT_H_
