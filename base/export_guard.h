// The edge of a library's entry point: no exception leaves it. The entry
// points of a loaded library are called from C, from other libraries and
// from threads of the RPC runtime, where an escaping exception (an
// allocation that failed: std::bad_alloc) would end the whole process.
//
// Thread-safe (holds no state).
#ifndef BASE_EXPORT_GUARD_H_
#define BASE_EXPORT_GUARD_H_

#include <cstdint>
#include <utility>

namespace base {

// The result of `body()`, or `onException` when it throws.
template <typename Result, typename Body>
[[nodiscard]] Result GuardedEntry(Result onException, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return onException;
  }
}

}  // namespace base

#endif  // BASE_EXPORT_GUARD_H_
