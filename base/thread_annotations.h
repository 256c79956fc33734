// Clang thread-safety annotations (-Wthread-safety). Every lock type of the
// system is a capability, so that a field marked GUARDED_BY(mu_) or a
// function marked EXCLUSIVE_LOCKS_REQUIRED(mu_) is checked at compile time.
// Under any other compiler the macros expand to nothing. Header-only.
//
// The analysis knows nothing of recursion: a function that enters a
// CriticalSection it already holds is marked NO_THREAD_SAFETY_ANALYSIS.
#ifndef BASE_THREAD_ANNOTATIONS_H_
#define BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define DMI_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DMI_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DMI_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DMI_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DMI_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) DMI_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) DMI_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) DMI_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define EXCLUSIVE_LOCKS_REQUIRED(...) \
  DMI_THREAD_ANNOTATION(exclusive_locks_required(__VA_ARGS__))
#define SHARED_LOCKS_REQUIRED(...) DMI_THREAD_ANNOTATION(shared_locks_required(__VA_ARGS__))
#define LOCKS_EXCLUDED(...) DMI_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define LOCK_RETURNED(x) DMI_THREAD_ANNOTATION(lock_returned(x))
#define ACQUIRE(...) DMI_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DMI_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) DMI_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) DMI_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS DMI_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // BASE_THREAD_ANNOTATIONS_H_
