#pragma once

namespace dakro {

// A check that the long loops run between their steps: before each training or evaluation batch
// and before each generated token; saves run it when the kernel interrupts a write or a wait for
// a lock. It stops the work by throwing, and the exception leaves it as any failure at that point
// does. The Python layer sets one that raises the exception of a pending signal (Ctrl-C), so an
// interrupt is seen within one batch or token, and a save blocked on a FIFO that no one reads
// ends. One per thread, none unless a scope sets it.
using InterruptCheck = void (*)();

// Sets `check` on the calling thread for the scope's lifetime, then puts back the one before.
class InterruptScope {
  public:
    explicit InterruptScope(InterruptCheck check);
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

  private:
    InterruptCheck previous_;
};

// Runs the calling thread's check, if one is set.
void check_interrupt();

}  // namespace dakro
