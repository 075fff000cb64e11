#pragma once

// What the vector kernels need besides their vector types: aligned scratch and two small loops.
//
// The per-instruction-set sources are compiled with their set's flags, so nothing they define may
// be shared with other sources: a function with external linkage (an inline function, a template
// instantiated from the standard library) could be emitted there too, and the linker may keep
// that copy for the whole program, instructions of the wider set included. So everything they
// include lives in an anonymous namespace and uses no standard-library code of this kind (no
// containers, no algorithms, no std::fma for float): these helpers stand in for it.

#include <cstddef>
#include <new>

namespace dakro::kernels {
namespace {

// 64-byte aligned scratch, so that full-width loads never straddle two cache lines. The contents
// start undefined.
template <class T>
class Scratch {
  public:
    explicit Scratch(size_t count)
        : data_(static_cast<T*>(::operator new[](count * sizeof(T), align))) {}
    ~Scratch() { ::operator delete[](data_, align); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    T* get() const { return data_; }

  private:
    static constexpr std::align_val_t align{64};
    T* data_;
};

inline size_t smaller(size_t a, size_t b) { return a < b ? a : b; }

template <class T>
void fill(T* p, size_t n, T value) {
    for (size_t i = 0; i < n; ++i) p[i] = value;
}

}  // namespace
}  // namespace dakro::kernels
