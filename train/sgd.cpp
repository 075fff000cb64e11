/*
 * Implements SGD. The constructor and set_learning_rate enforce the ranges of the settings, and
 * step passes each parameter's weights and gradient to the kernel table's SGD routines. The state
 * block saves and restores the settings and the momentum buffers. Buffers are keyed by tensor
 * address and created on the first momentum step, so save_state writes one flag per registered
 * parameter in registration order. load_state therefore needs the same parameter count, in the
 * same order, as the optimizer that saved.
 */
#include "train/sgd.h"

#include <cstdint>
#include <stdexcept>

#include "core/kernels/kernel_table.h"
#include "train/float_validity.h"

namespace dakro {

SGD::SGD(float learning_rate, float momentum, float weight_decay)
    : learning_rate_(learning_rate), momentum_(momentum), weight_decay_(weight_decay) {
    if (!is_finite_positive(learning_rate)) {
        throw std::invalid_argument("SGD: learning_rate must be finite and greater than zero");
    }
    if (!is_in_unit_interval(momentum)) {
        throw std::invalid_argument("SGD: momentum must be in [0, 1)");
    }
    if (!is_finite_non_negative(weight_decay)) {
        throw std::invalid_argument("SGD: weight_decay must be finite and non-negative");
    }
}

void SGD::set_learning_rate(float value) {
    if (!is_finite_positive(value)) {
        throw std::invalid_argument(
            "SGD::set_learning_rate: value must be finite and greater than zero");
    }
    learning_rate_ = value;
}

void SGD::step() {
    const kernels::KernelTable& k = kernels::table();
    // The settings are captured once per step, so every parameter in a step sees the same learning
    // rate.
    const kernels::SgdConstants c{learning_rate_, momentum_, weight_decay_};
    for_each_stepped("SGD::step: null parameter",
                     [&](const Tensor& p, float* w, const float* g, size_t n) {
                         if (momentum_ > 0.0f) {
                             std::vector<float>& buf = momentum_buffers_[&p];
                             // A buffer starts zero-filled on first use and is reset to zeros
                             // whenever its length differs from the parameter's element count.
                             if (buf.size() != n) buf.assign(n, 0.0f);
                             k.sgd_momentum_update(w, g, buf.data(), n, c);
                         } else {
                             // With momentum 0, no buffer is created. Buffers that already exist
                             // stay in the map and are still written by save_state.
                             k.sgd_update(w, g, n, c);
                         }
                     });
}

void SGD::save_state(std::ostream& os) const {
    write_state_value(os, learning_rate_);
    write_state_value(os, momentum_);
    write_state_value(os, weight_decay_);
    write_state_value<uint64_t>(os, parameter_count());
    for (const Tensor* p : parameters()) {
        const auto found = momentum_buffers_.find(p);
        const bool has_state = found != momentum_buffers_.end();
        write_state_value<uint8_t>(os, has_state ? 1 : 0);
        if (has_state) write_float_vector(os, found->second);
    }
}

void SGD::load_state(std::istream& is) {
    // Each setting is assigned as soon as it passes its check. For example, a refused momentum
    // leaves the stored learning rate already in place.
    learning_rate_ =
        read_state_setting(is, is_finite_positive,
                           "SGD checkpoint learning_rate must be finite and greater than zero");
    momentum_ =
        read_state_setting(is, is_in_unit_interval, "SGD checkpoint momentum must be in [0, 1)");
    weight_decay_ = read_state_setting(
        is, is_finite_non_negative, "SGD checkpoint weight_decay must be finite and non-negative");
    if (read_state_value<uint64_t>(is) != parameter_count()) {
        throw std::runtime_error("SGD checkpoint parameter count mismatch");
    }
    // The buffers are cleared only after the count check passes, so a count mismatch keeps the old
    // buffers. A failure after this point leaves only the buffers read so far.
    momentum_buffers_.clear();
    for (const Tensor* p : parameters()) {
        if (!read_state_flag(is, "SGD checkpoint state flag must be 0 or 1")) continue;
        std::optional<std::vector<float>> buf = read_float_vector(is, p);
        // nullopt means the stored length differs from the parameter's numel. The stored floats
        // have been consumed but not kept.
        if (!buf) throw std::runtime_error("SGD momentum buffer size mismatch");
        momentum_buffers_[p] = std::move(*buf);
    }
}

}  // namespace dakro
