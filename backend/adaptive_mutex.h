#pragma once
// A mutex that spins briefly before it sleeps (glibc's adaptive mutex). The
// tree lock is held for a few microseconds per write, but when a group commit
// acknowledges many writers at once they all come back for it together: with a
// plain mutex each hand-over then waits for the next sleeper to be woken and
// scheduled, and the writers pass the lock on one wake-up at a time.
#include <pthread.h>

namespace backend::db {

class AdaptiveMutex {
public:
    AdaptiveMutex() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

    void lock() { pthread_mutex_lock(&mutex_); }
    bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

}  // namespace backend::db
