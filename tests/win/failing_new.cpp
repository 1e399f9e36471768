// For the tests' variant of entropy_win only: operator new succeeds for the
// first N allocations, N read from the environment variable
// ENTROPY_WIN_ALLOCATIONS (0 when unset or not a number), and throws
// std::bad_alloc for every allocation after those, as when memory runs out.
#include <cstdlib>
#include <new>

namespace {

long remaining = -1;  // allocations still allowed; -1 until read

void* allocate(std::size_t n) {
    if (remaining < 0) {
        const char* allowed = std::getenv("ENTROPY_WIN_ALLOCATIONS");
        char* end = nullptr;
        remaining = allowed != nullptr ? std::strtol(allowed, &end, 10) : 0;
        // Not a whole decimal number, or a negative one: nothing is allowed.
        if (remaining < 0 || (allowed != nullptr && (end == allowed || *end != '\0'))) remaining = 0;
    }
    if (remaining == 0) throw std::bad_alloc();
    --remaining;
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
