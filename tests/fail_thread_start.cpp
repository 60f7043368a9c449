// Preloaded into the server for a test: the thread start numbered
// FAIL_THREAD_START (1 is the first) fails with EAGAIN, as when the system
// has no thread to spare; every other start goes through.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                              void *arg) noexcept {
    using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const auto real = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
    static std::atomic<int> calls{0};
    const char *fail_at = std::getenv("FAIL_THREAD_START");
    if (fail_at != nullptr && ++calls == std::atoi(fail_at))
        return EAGAIN;
    return real(thread, attr, start, arg);
}
