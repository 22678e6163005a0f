#ifndef OSTREL_INTERNAL_FAILURE_TRY_H_
#define OSTREL_INTERNAL_FAILURE_TRY_H_

// Propagating a failure in one line, in functions returning a Result or a
// Status (not in coroutines):
//
//   OSTREL_RETURN_IF_ERROR(CheckName(name));
//   OSTREL_TRY_ASSIGN(auto port, ParsePort(text));   // port is the value

#include <expected>
#include <utility>

#define OSTREL_FAILURE_CONCAT_INNER(a, b) a##b
#define OSTREL_FAILURE_CONCAT(a, b) OSTREL_FAILURE_CONCAT_INNER(a, b)

#define OSTREL_RETURN_IF_ERROR(expr)                                                     \
  do {                                                                                   \
    if (auto ostrel_status_ = (expr); !ostrel_status_) {                                 \
      return ::std::unexpected(::std::move(ostrel_status_).error());                     \
    }                                                                                    \
  } while (false)

#define OSTREL_TRY_ASSIGN(lhs, expr) \
  OSTREL_TRY_ASSIGN_IMPL(OSTREL_FAILURE_CONCAT(ostrel_result_, __LINE__), lhs, expr)

#define OSTREL_TRY_ASSIGN_IMPL(tmp, lhs, expr)                  \
  auto tmp = (expr);                                            \
  if (!tmp) return ::std::unexpected(::std::move(tmp).error()); \
  lhs = ::std::move(*tmp)

#endif  // OSTREL_INTERNAL_FAILURE_TRY_H_
