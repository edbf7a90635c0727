#pragma once
// Waiting from a coroutine for work that blocks a thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>

namespace pulsevane::comm {

// g++ 12 destroys a temporary written inside a co_await expression and
// passed by value to a coroutine twice. Coroutines that take a callable or
// an options struct by value therefore accept only types without a
// destructor of their own (a lambda that captures by reference, a plain
// aggregate), and this check makes any other use a compile error.
template <class T>
inline constexpr bool kSafeCoroutineArgument = std::is_trivially_destructible_v<T>;

// Runs f() on `pool` (for blocking work such as SQLite statements) and
// resumes the calling coroutine on its own executor with the result. An
// exception of f() is rethrown in the caller. Pass a lambda that captures by
// reference (see kSafeCoroutineArgument).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> Blocking(boost::asio::any_io_executor pool, F f) {
  static_assert(kSafeCoroutineArgument<F>, "Blocking: pass a lambda that captures by reference");
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F>;
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
          asio::post(pool, [&f, &error, handler = std::move(handler)]() mutable {
            try {
              f();
            } catch (...) {
              error = std::current_exception();
            }
            auto ex = asio::get_associated_executor(handler);
            asio::dispatch(ex, std::move(handler));
          });
        },
        asio::use_awaitable);
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> result;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
          asio::post(pool, [&result, &f, &error, handler = std::move(handler)]() mutable {
            try {
              result.emplace(f());
            } catch (...) {
              error = std::current_exception();
            }
            auto ex = asio::get_associated_executor(handler);
            asio::dispatch(ex, std::move(handler));
          });
        },
        asio::use_awaitable);
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
  }
}

}  // namespace pulsevane::comm
