#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <unordered_map>
#include <vector>

#include "train/optimizer.h"

namespace dakro {

// Bias-corrected Adam. The L2 weight decay is added to the gradient, so it enters the moments.
class Adam : public Optimizer {
  public:
    // Throws std::invalid_argument unless learning_rate is finite and > 0, beta1 and beta2 in
    // [0, 1), epsilon finite and > 0 and weight_decay finite and >= 0 (checked in that order).
    Adam(float learning_rate, float beta1, float beta2, float epsilon, float weight_decay);

    // The largest step count a state may hold: a count of 2^64 - 1 would wrap at the next step.
    static constexpr uint64_t max_step_count = UINT64_MAX - 1;

    // Refuses a step that would bring the count past max_step_count before anything changes, so
    // every state it saves loads again. Otherwise counts the step first, so the count advances
    // even when a check throws or nothing has a gradient; then updates every registered
    // parameter that has a gradient.
    void step() override;
    const char* type_name() const override { return "Adam"; }
    // f32 learning_rate, beta1, beta2, epsilon, weight_decay; u64 step_count; u64 count; per
    // parameter a flag byte (1: m and then v follow as float vectors). A load refuses, before
    // assigning it, a stored setting that the constructor would refuse and a step count above
    // max_step_count, and it refuses a flag other than 0 or 1.
    void save_state(std::ostream& os) const override;
    void load_state(std::istream& is) override;
    float learning_rate() const override { return learning_rate_; }

    float beta1() const { return beta1_; }
    float beta2() const { return beta2_; }
    float epsilon() const { return epsilon_; }
    float weight_decay() const { return weight_decay_; }
    uint64_t step_count() const { return step_count_; }
    void set_learning_rate(float value);

  private:
    struct Moments {
        std::vector<float> m;
        std::vector<float> v;
    };

    float learning_rate_;
    float beta1_;
    float beta2_;
    float epsilon_;
    float weight_decay_;
    uint64_t step_count_ = 0;
    std::unordered_map<const Tensor*, Moments> moments_;
};

}  // namespace dakro
