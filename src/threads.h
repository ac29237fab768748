// threads.h - the pass's lock and the roles its threads take in turn, as
// capabilities that clang's thread-safety analysis checks
// (-Wthread-safety): a field marked guarded by one may be touched only by a
// function that holds it, and a function marked as needing one may be
// called only where it is held.  Other compilers see plain code.
#ifndef FILECRC_THREADS_H
#define FILECRC_THREADS_H

#include <pthread.h>

#if defined(__clang__)
#define FILECRC_TSA(x) __attribute__((x))
#else
#define FILECRC_TSA(x)
#endif
#define CAPABILITY(name) FILECRC_TSA(capability(name))
#define GUARDED_BY(c) FILECRC_TSA(guarded_by(c))
#define PT_GUARDED_BY(c) FILECRC_TSA(pt_guarded_by(c))
#define REQUIRES(...) FILECRC_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) FILECRC_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) FILECRC_TSA(release_capability(__VA_ARGS__))
#define EXCLUDES(...) FILECRC_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS FILECRC_TSA(no_thread_safety_analysis)

// A mutex, as a capability.
struct CAPABILITY("mutex") pass_mutex {
    pthread_mutex_t m;
};

inline void mutex_init(pass_mutex &mu)
{
    pthread_mutex_init(&mu.m, nullptr);
}
inline void mutex_destroy(pass_mutex &mu)
{
    pthread_mutex_destroy(&mu.m);
}
inline void mutex_lock(pass_mutex &mu) ACQUIRE(mu) NO_THREAD_SAFETY_ANALYSIS
{
    pthread_mutex_lock(&mu.m);
}
inline void mutex_unlock(pass_mutex &mu) RELEASE(mu) NO_THREAD_SAFETY_ANALYSIS
{
    pthread_mutex_unlock(&mu.m);
}
// Waits on cond, the mutex dropped meanwhile and held again on return.
inline void cond_wait(pthread_cond_t &cond, pass_mutex &mu) REQUIRES(mu)
{
    pthread_cond_wait(&cond, &mu.m);
}

// A role that one thread at a time takes, under a lock, by a flag the lock
// guards (the head, the asker): nothing happens at run time; the analysis
// sees who holds it.
struct CAPABILITY("role") pass_role {
};

inline void role_take(pass_role &r) ACQUIRE(r) NO_THREAD_SAFETY_ANALYSIS { (void)r; }
inline void role_give(pass_role &r) RELEASE(r) NO_THREAD_SAFETY_ANALYSIS { (void)r; }

#endif
