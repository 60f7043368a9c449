// Preloaded into the server to make the system run short where a test says:
//   FAIL_THREAD_START=K      the K-th thread start (1 is the first) fails with
//                            EAGAIN, as when the system has no thread to spare;
//   FAIL_PAIR_ALLOCATIONS=K  the first K non-throwing allocations of a pair
//                            record's size fail, as when memory is exhausted.
// Everything else goes through to the real calls.
#include "number.hpp"
#include "server.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace {

// A number from the environment: 0 when it is not set or not a number.
int setting(const char *name) {
    const char *value = std::getenv(name);
    int number = 0;
    return value != nullptr && whole_number(std::string_view(value), number) ? number : 0;
}

} // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                              void *arg) noexcept {
    using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const auto real = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
    static std::atomic<int> calls{0};
    if (++calls == setting("FAIL_THREAD_START"))
        return EAGAIN;
    return real(thread, attr, start, arg);
}

void *operator new(std::size_t size, const std::nothrow_t &tag) noexcept {
    // The next definition, so that a sanitizer's allocator still pairs it
    // with its delete.
    using new_fn = void *(*)(std::size_t, const std::nothrow_t &) noexcept;
    static const auto real = reinterpret_cast<new_fn>(dlsym(RTLD_NEXT, "_ZnwmRKSt9nothrow_t"));
    static std::atomic<int> failed{0};
    if (size == sizeof(player_pair) && failed < setting("FAIL_PAIR_ALLOCATIONS")) {
        ++failed;
        return nullptr;
    }
    return real(size, tag);
}
