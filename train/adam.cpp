/*
 * Implements the Adam optimizer over the parameters registered with the Optimizer base. The
 * constructor and set_learning_rate validate the settings. step advances the count, computes the
 * per-step constants once and hands each parameter's weights, gradient and moment buffers to the
 * selected kernel table's adam_update. save_state and load_state write and read the settings, the
 * count and the moments in one fixed order. The moments live in a map keyed by tensor address and
 * are created when the update first reaches a parameter, so a parameter it never reached has no
 * saved moments.
 */
#include "train/adam.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/kernels/kernel_table.h"
#include "train/float_validity.h"

namespace dakro {

Adam::Adam(float learning_rate, float beta1, float beta2, float epsilon, float weight_decay)
    : learning_rate_(learning_rate),
      beta1_(beta1),
      beta2_(beta2),
      epsilon_(epsilon),
      weight_decay_(weight_decay) {
    if (!is_finite_positive(learning_rate)) {
        throw std::invalid_argument("Adam: learning_rate must be finite and greater than zero");
    }
    if (!is_in_unit_interval(beta1)) throw std::invalid_argument("Adam: beta1 must be in [0, 1)");
    if (!is_in_unit_interval(beta2)) throw std::invalid_argument("Adam: beta2 must be in [0, 1)");
    if (!is_finite_positive(epsilon)) {
        throw std::invalid_argument("Adam: epsilon must be finite and greater than zero");
    }
    if (!is_finite_non_negative(weight_decay)) {
        throw std::invalid_argument("Adam: weight_decay must be finite and non-negative");
    }
}

void Adam::set_learning_rate(float value) {
    if (!is_finite_positive(value)) {
        throw std::invalid_argument(
            "Adam::set_learning_rate: value must be finite and greater than zero");
    }
    learning_rate_ = value;
}

void Adam::step() {
    // max_step_count is 2^64 - 2, so a count already at that value is refused and step_count_
    // never exceeds what load_state accepts.
    if (step_count_ >= max_step_count) {
        throw std::runtime_error("Adam::step: step_count would reach 2^64 - 1");
    }
    ++step_count_;
    // t is exact up to 2^24 steps; above that the float conversion rounds.
    const auto t = static_cast<float>(step_count_);
    const kernels::KernelTable& k = kernels::table();
    // Computed once per step and shared by every parameter. The bias corrections are 1 - beta^t:
    // beta1 = 0.9 gives 0.1 at t = 1 and 0.19 at t = 2, and a beta of 0 gives 1.
    const kernels::AdamConstants c{learning_rate_,
                                   beta1_,
                                   beta2_,
                                   1.0f - beta1_,
                                   1.0f - beta2_,
                                   1.0f - std::pow(beta1_, t),
                                   1.0f - std::pow(beta2_, t),
                                   epsilon_,
                                   weight_decay_};
    for_each_stepped("Adam::step: null parameter",
                     [&](const Tensor& p, float* w, const float* g, size_t n) {
                         // operator[] inserts empty moments the first time a parameter is reached,
                         // keyed by its address.
                         Moments& s = moments_[&p];
                         // Any size change, the first step included, restarts both moments at zero
                         // for all n elements.
                         if (s.m.size() != n) {
                             s.m.assign(n, 0.0f);
                             s.v.assign(n, 0.0f);
                         }
                         k.adam_update(w, g, s.m.data(), s.v.data(), n, c);
                     });
}

void Adam::save_state(std::ostream& os) const {
    write_state_value(os, learning_rate_);
    write_state_value(os, beta1_);
    write_state_value(os, beta2_);
    write_state_value(os, epsilon_);
    write_state_value(os, weight_decay_);
    write_state_value(os, step_count_);
    write_state_value<uint64_t>(os, parameter_count());
    for (const Tensor* p : parameters()) {
        const auto found = moments_.find(p);
        const bool has_state = found != moments_.end();
        // A parameter without moments writes only the flag byte 0.
        write_state_value<uint8_t>(os, has_state ? 1 : 0);
        if (!has_state) continue;
        write_float_vector(os, found->second.m);
        write_float_vector(os, found->second.v);
    }
}

void Adam::load_state(std::istream& is) {
    learning_rate_ =
        read_state_setting(is, is_finite_positive,
                           "Adam checkpoint learning_rate must be finite and greater than zero");
    beta1_ = read_state_setting(is, is_in_unit_interval, "Adam checkpoint beta1 must be in [0, 1)");
    beta2_ = read_state_setting(is, is_in_unit_interval, "Adam checkpoint beta2 must be in [0, 1)");
    epsilon_ = read_state_setting(is, is_finite_positive,
                                  "Adam checkpoint epsilon must be finite and greater than zero");
    weight_decay_ = read_state_setting(
        is, is_finite_non_negative, "Adam checkpoint weight_decay must be finite and non-negative");
    const auto step_count = read_state_value<uint64_t>(is);
    // A count equal to max_step_count is accepted; step() then refuses the next step instead of
    // wrapping.
    if (step_count > max_step_count) {
        throw std::runtime_error("Adam checkpoint step_count must be smaller than 2^64 - 1");
    }
    step_count_ = step_count;
    if (read_state_value<uint64_t>(is) != parameter_count()) {
        throw std::runtime_error("Adam checkpoint parameter count mismatch");
    }
    // Moments are rebuilt in registration order; a parameter stored with flag 0 gets none and
    // starts from zeros at its next step.
    moments_.clear();
    for (const Tensor* p : parameters()) {
        if (!read_state_flag(is, "Adam checkpoint state flag must be 0 or 1")) continue;
        std::optional<std::vector<float>> m = read_float_vector(is, p);
        std::optional<std::vector<float>> v = read_float_vector(is, p);
        // An empty result from read_float_vector is reported as a size mismatch against p.
        if (!m || !v) throw std::runtime_error("Adam optimizer state size mismatch");
        moments_[p] = Moments{std::move(*m), std::move(*v)};
    }
}

}  // namespace dakro
