#pragma once
// Early return of the error of a std::expected, keeping the value otherwise.
// QAVO_TRY is for functions, QAVO_CO_TRY for coroutines. The error converts
// to the caller's error type through its converting constructor.
#include <expected>
#include <utility>

#define QAVO_TRY(expr)                                                        \
  ({                                                                          \
    auto&& qavo_try_r_ = (expr);                                              \
    if (!qavo_try_r_) return std::unexpected(std::move(qavo_try_r_).error()); \
    std::move(qavo_try_r_).value();                                           \
  })

#define QAVO_CO_TRY(expr)                                                        \
  ({                                                                             \
    auto&& qavo_try_r_ = (expr);                                                 \
    if (!qavo_try_r_) co_return std::unexpected(std::move(qavo_try_r_).error()); \
    std::move(qavo_try_r_).value();                                              \
  })
