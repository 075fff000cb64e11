#include "core/storage.h"

#include <cstdlib>
#include <new>

namespace dakro {

namespace {

// Zero-filled through calloc, which skips the clearing where the memory comes fresh (and so
// already zero) from the system: a large new buffer is not cleared twice.
unsigned char* allocate_zeroed(size_t bytes) {
    if (bytes == 0) return nullptr;
    void* p = std::calloc(bytes, 1);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<unsigned char*>(p);
}

}  // namespace

void Storage::Free::operator()(unsigned char* p) const { std::free(p); }

Storage::Storage(size_t bytes) : data_(allocate_zeroed(bytes)), bytes_(bytes) {}

}  // namespace dakro
