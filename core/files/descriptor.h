/*
 * A move-only owner of one POSIX file descriptor: moves hand the number over through release, so
 * each descriptor is closed once, by its last owner.
 */
#pragma once

#include <unistd.h>

#include <utility>

namespace dakro {

// Owns one file descriptor and closes it when destroyed; -1 holds none.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        // The self-check keeps a self-move from closing the descriptor it would then keep.
        if (this != &other) reset(other.release());
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

}  // namespace dakro
