#pragma once

#include <cstddef>
#include <memory>

namespace dakro {

// An owned, zero-filled byte buffer. Created once, never resized or copied; held by shared_ptr.
class Storage {
  public:
    Storage() = default;
    explicit Storage(size_t bytes);
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    void* data() { return data_.get(); }
    const void* data() const { return data_.get(); }
    size_t bytes() const { return bytes_; }
    bool empty() const { return bytes_ == 0; }

  private:
    struct Free {
        void operator()(unsigned char* p) const;
    };
    std::unique_ptr<unsigned char[], Free> data_;
    size_t bytes_ = 0;
};

}  // namespace dakro
