#include "core/storage.h"

namespace dakro {

// new T[n]() value-initialises, so the buffer starts zero-filled.
Storage::Storage(size_t bytes)
    : data_(bytes == 0 ? nullptr : new unsigned char[bytes]()), bytes_(bytes) {}

}  // namespace dakro
