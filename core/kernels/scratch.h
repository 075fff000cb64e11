#pragma once

// 64-byte aligned scratch for the kernels' packed panels, so that full-width loads never
// straddle two cache lines. The contents start undefined. Internal linkage, like everything the
// per-instruction-set sources include.

#include <cstddef>
#include <new>

namespace dakro::kernels {
namespace {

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

}  // namespace
}  // namespace dakro::kernels
