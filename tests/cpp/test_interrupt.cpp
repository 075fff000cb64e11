/*
 * Checks that interrupt checks installed by scopes nest, that leaving an inner scope brings back
 * the enclosing check, and that scopes apply only on their own thread.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "core/files/interrupt.h"
#include "test_support.h"

namespace dakro {
namespace {

using namespace dakro::testing;

void refuse() { throw std::runtime_error("inner"); }

TEST(Interrupt, ScopesNestAndBelongToTheirThread) {
    check_interrupt();  // nothing set: nothing runs
    {
        const CountingInterrupt outer;
        check_interrupt();
        {
            const InterruptScope inner(&refuse);
            expect_error<std::runtime_error>([] { check_interrupt(); }, "inner");
        }
        check_interrupt();  // the outer check is back
        std::thread other([] { check_interrupt(); });
        other.join();
        // The calls just before and after the inner scope make the two counts; the other thread's
        // call ran no check.
        EXPECT_EQ(CountingInterrupt::seen(), 2u);
    }
    check_interrupt();
    EXPECT_EQ(CountingInterrupt::seen(), 2u);
}

}  // namespace
}  // namespace dakro
