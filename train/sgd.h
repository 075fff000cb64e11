#pragma once

#include <istream>
#include <ostream>
#include <unordered_map>
#include <vector>

#include "train/optimizer.h"

namespace dakro {

// Stochastic gradient descent with optional momentum and L2 weight decay added to the gradient.
class SGD : public Optimizer {
  public:
    // Throws std::invalid_argument unless learning_rate is finite and > 0, momentum in [0, 1)
    // and weight_decay finite and >= 0 (checked in that order).
    SGD(float learning_rate, float momentum, float weight_decay);

    // Updates every registered parameter that has a gradient, in registration order; the
    // parameters before a failing check stay updated.
    void step() override;
    const char* type_name() const override { return "SGD"; }
    // f32 learning_rate, momentum, weight_decay; u64 count; per parameter a flag byte (1: a
    // momentum buffer follows as a float vector). A load refuses a stored setting that the
    // constructor would refuse, before assigning it, and a flag other than 0 or 1.
    void save_state(std::ostream& os) const override;
    void load_state(std::istream& is) override;
    float learning_rate() const override { return learning_rate_; }

    float momentum() const { return momentum_; }
    float weight_decay() const { return weight_decay_; }
    void set_learning_rate(float value);

  private:
    float learning_rate_;
    float momentum_;
    float weight_decay_;
    // Only for parameters stepped with momentum > 0, or restored from a state block.
    std::unordered_map<const Tensor*, std::vector<float>> momentum_buffers_;
};

}  // namespace dakro
