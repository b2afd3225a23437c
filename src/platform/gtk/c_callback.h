// The one door from GLib, GTK and WebKit into C++. Every function the toolkit calls back (a
// signal handler, a source's callback, a destroy notify) is handed over as
//
//   G_CALLBACK((c_callback<&on_delete, TRUE>))
//
// which calls the function inside the exception guard (support/guard.h): an exception is logged
// and the toolkit gets `fallback` instead of an exception unwinding through its C frames, which
// would end the process. Choose the fallback that leaves things safe: TRUE for "delete-event"
// (the window stays), FALSE where the default handling should go on.
#pragma once

#include <type_traits>

#include "support/guard.h"

namespace tessaline::platform::gtk {

// The fallback of a callback that names none: the return type's zero (FALSE, nullptr).
struct ZeroFallback {};

template <auto Function, auto Fallback>
struct CCallback;

template <class R, class... Args, R (*Function)(Args...), auto Fallback>
struct CCallback<Function, Fallback> {
  static R call(Args... args) noexcept {
    if constexpr (std::is_void_v<R>) {
      (void)guarded("a toolkit callback", [&] { Function(args...); });
    } else {
      R result{};
      if constexpr (!std::is_same_v<std::remove_cv_t<decltype(Fallback)>, ZeroFallback>) {
        result = static_cast<R>(Fallback);
      }
      (void)guarded("a toolkit callback", [&] { result = Function(args...); });
      return result;
    }
  }
};

// A plain function pointer with `Function`'s signature; see the header comment.
template <auto Function, auto Fallback = ZeroFallback{}>
inline constexpr auto c_callback = &CCallback<Function, Fallback>::call;

}  // namespace tessaline::platform::gtk
