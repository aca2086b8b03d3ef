// Clang's thread-safety attributes under short names, so the compiler checks which lock
// guards which member and which functions must be called with a lock held. Under any other
// compiler they expand to nothing. The clang build of scripts/test compiles everything with
// -Wthread-safety -Werror.
//
//   class Counter {
//    public:
//     void add(int n) { MutexLock lock(mu_); addLocked(n); }
//    private:
//     void addLocked(int n) REQUIRES(mu_) { total_ += n; }
//     Mutex mu_;
//     int total_ GUARDED_BY(mu_) = 0;
//   };
//
// The lock types themselves (Mutex, SharedMutex, MutexLock, ReaderLock, CondVar) are in
// base/mutex.h.
#pragma once

#if defined(__clang__)
#define KESTREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTREL_THREAD_ANNOTATION(x)
#endif

// On a class: objects of it are locks ("mutex") the analysis tracks.
#define CAPABILITY(x) KESTREL_THREAD_ANNOTATION(capability(x))
// On a class: an RAII object that holds a lock from construction to destruction.
#define SCOPED_CAPABILITY KESTREL_THREAD_ANNOTATION(scoped_lockable)
// On a member: reading or writing it needs the lock (writing needs it exclusively).
#define GUARDED_BY(x) KESTREL_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: the object it points to is guarded by the lock.
#define PT_GUARDED_BY(x) KESTREL_THREAD_ANNOTATION(pt_guarded_by(x))
// On a lock member: the order in which locks may be taken.
#define ACQUIRED_BEFORE(...) KESTREL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KESTREL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// On a function: the caller must hold the lock (exclusively, or at least shared).
#define REQUIRES(...) KESTREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KESTREL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: it takes or releases the lock itself.
#define ACQUIRE(...) KESTREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KESTREL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KESTREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KESTREL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) KESTREL_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KESTREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) KESTREL_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// On a function: the caller must not hold the lock (the function takes it).
#define EXCLUDES(...) KESTREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: tells the analysis the lock is held from here on (checked at run time
// elsewhere, or known from the structure).
#define ASSERT_CAPABILITY(x) KESTREL_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) KESTREL_THREAD_ANNOTATION(assert_shared_capability(x))
// On a function: it returns a reference to the lock.
#define RETURN_CAPABILITY(x) KESTREL_THREAD_ANNOTATION(lock_returned(x))
// On a function: the analysis skips its body (say why beside each use).
#define NO_THREAD_SAFETY_ANALYSIS KESTREL_THREAD_ANNOTATION(no_thread_safety_analysis)
