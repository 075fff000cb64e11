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

constexpr std::align_val_t scratch_align{64};

// The blocks this thread's scratch gave back, kept for the next scratch: a fresh large block
// costs a page fault and a cleared page for every page it touches, on every call. At most `slots`
// blocks of at most `largest` bytes each stay.
class ScratchPool {
  public:
    static constexpr size_t slots = 4, largest = size_t{8} << 20;

    ScratchPool() = default;
    ScratchPool(const ScratchPool&) = delete;
    ScratchPool& operator=(const ScratchPool&) = delete;
    ~ScratchPool() {
        for (Block& b : blocks_) release(b.data);
    }

    // A block of at least `bytes` bytes; its size goes to *size.
    void* take(size_t bytes, size_t* size) {
        Block* best = nullptr;
        for (Block& b : blocks_) {
            if (b.data != nullptr && b.bytes >= bytes &&
                (best == nullptr || b.bytes < best->bytes)) {
                best = &b;
            }
        }
        if (best == nullptr) {
            *size = bytes;
            return ::operator new[](bytes == 0 ? 1 : bytes, scratch_align);
        }
        void* data = best->data;
        *size = best->bytes;
        best->data = nullptr;
        return data;
    }

    // Keeps the block in a free slot, or in place of a smaller one, or frees it.
    void give_back(void* data, size_t bytes) {
        if (bytes > largest) {
            release(data);
            return;
        }
        Block* slot = nullptr;
        for (Block& b : blocks_) {
            if (b.data == nullptr) {
                slot = &b;
                break;
            }
            if (slot == nullptr || b.bytes < slot->bytes) slot = &b;
        }
        if (slot->data != nullptr) {
            if (slot->bytes >= bytes) {
                release(data);
                return;
            }
            release(slot->data);
        }
        *slot = {data, bytes};
    }

  private:
    struct Block {
        void* data = nullptr;
        size_t bytes = 0;
    };
    static void release(void* data) {
        if (data != nullptr) ::operator delete[](data, scratch_align);
    }
    Block blocks_[slots];
};

inline ScratchPool& scratch_pool() {
    static thread_local ScratchPool pool;
    return pool;
}

// 64-byte aligned scratch, so that full-width loads never straddle two cache lines, drawn from
// and given back to this thread's pool. The contents start undefined.
template <class T>
class Scratch {
  public:
    explicit Scratch(size_t count)
        : data_(static_cast<T*>(scratch_pool().take(count * sizeof(T), &bytes_))) {}
    ~Scratch() { scratch_pool().give_back(data_, bytes_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    T* get() const { return data_; }

  private:
    size_t bytes_ = 0;
    T* data_;
};

inline size_t smaller(size_t a, size_t b) { return a < b ? a : b; }

template <class T>
void fill(T* p, size_t n, T value) {
    for (size_t i = 0; i < n; ++i) p[i] = value;
}

}  // namespace
}  // namespace dakro::kernels
