// Lock rules the compiler checks: clang's thread-safety analysis reads these attributes and, in
// the thread-safety build (-Wthread-safety -Wthread-safety-beta), reports an access to a
// guarded member without its lock, a call of a function that needs a lock from where the lock
// is not held, a lock taken twice or not released, two locks taken against their declared
// order. Every other compiler sees nothing: the macros expand to nothing.
//
// A lock is a type marked CAPABILITY (base::Mutex in base/mutex.h); a guard that holds it for a
// scope is SCOPED_CAPABILITY (base::MutexLock). On the members and functions that use them:
//   GUARDED_BY(mu)        the member is read and written only with mu held;
//   PT_GUARDED_BY(mu)     what the pointer member points to is, the pointer itself is not;
//   REQUIRES(mu)          the caller holds mu (the "...Locked" functions);
//   REQUIRES_SHARED(mu)   the caller holds mu at least for reading (base::SharedMutex);
//   EXCLUDES(mu)          the caller does not hold mu (the function takes it);
//   ACQUIRE / RELEASE     the function takes / gives up the lock and returns with it so
//                         (ACQUIRE_SHARED / RELEASE_SHARED: for reading);
//   TRY_ACQUIRE(ok)       the function takes the lock when it returns ok;
//   ASSERT_CAPABILITY     tells the analysis the lock is held where it cannot see that;
//   ACQUIRED_BEFORE/AFTER the order of two locks of one object (checked by the beta part of the
//                         analysis: taking them the other way round is an error);
//   NO_THREAD_SAFETY_ANALYSIS  the function is left out of the analysis (say why beside it).
#pragma once

#if defined(__clang__)
#define QEV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QEV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QEV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QEV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QEV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QEV_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QEV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QEV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QEV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QEV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QEV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QEV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QEV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QEV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QEV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) QEV_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) QEV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QEV_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) QEV_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QEV_THREAD_ANNOTATION(no_thread_safety_analysis)
