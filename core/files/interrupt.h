#pragma once

namespace dakro {

// A check that the long loops run between their steps: before each training or evaluation batch
// and before each generated token; saves run it when the kernel interrupts a write or a wait for
// a lock. It stops the work by throwing, and the exception leaves it as any failure at that point
// does. The Python layer sets one that raises the exception of a pending signal (Ctrl-C), so an
// interrupt is seen within one batch or token, and a save blocked on a FIFO that no one reads
// ends. One per thread, none unless a scope sets it.
using InterruptCheck = void (*)();
// Called around a wait that reads nothing of the caller's objects (a save waiting for another
// save's lock once every byte is written): the Python layer lets other threads run meanwhile.
using WaitHook = void (*)();

// Sets `check` and the wait hooks on the calling thread for the scope's lifetime, then puts
// back the ones before.
class InterruptScope {
  public:
    explicit InterruptScope(InterruptCheck check, WaitHook before_wait = nullptr,
                            WaitHook after_wait = nullptr);
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

  private:
    InterruptCheck previous_check_;
    WaitHook previous_before_;
    WaitHook previous_after_;
};

// Runs the calling thread's check, if one is set.
void check_interrupt();

// The steps of outside_interpreter: the first runs the thread's hook before a wait and returns
// the hook to run after it (none where none is set), the second runs that.
WaitHook before_wait();
void after_wait(WaitHook after);

// Runs `wait` between the thread's hooks and returns what it returns; the errno of the wait is
// kept. The hook after the wait runs as a plain call, never from a destructor: where it cannot
// go back into the interpreter (a thread that waited while the interpreter exits), the Python
// layer ends the thread by unwinding its stack, which must meet no frame that may not throw.
template <typename Wait>
auto outside_interpreter(Wait&& wait) {
    const WaitHook after = before_wait();
    auto result = wait();
    after_wait(after);
    return result;
}

}  // namespace dakro
