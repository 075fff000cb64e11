#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "core/tensor.h"
#include "train/binary_io.h"

namespace dakro {

// The refusals of a parameter, in order: no storage (std::invalid_argument), not Float32, not
// on the CPU, not requiring gradients (std::runtime_error). Run at registration and at every step.
void validate_parameter(const Tensor& t);

// A float vector inside an optimizer state block: its u64 element count, then the raw floats.
void write_float_vector(std::ostream& os, const std::vector<float>& values);
// Reads the vector that holds state of `parameter`. One of another length (any, for a null entry,
// which has no elements) is passed over rather than read into memory: nullopt, its bytes consumed.
std::optional<std::vector<float>> read_float_vector(std::istream& is, const Tensor* parameter);

// One fixed-width field of a state block. A failed write throws std::runtime_error "Failed to
// write optimizer checkpoint state", a failed read "Failed to read optimizer checkpoint state".
template <typename T>
void write_state_value(std::ostream& os, const T& value) {
    binary_io::write_value(os, value);
    if (os.fail()) throw std::runtime_error("Failed to write optimizer checkpoint state");
}

template <typename T>
T read_state_value(std::istream& is) {
    T value{};
    if (!binary_io::read_value(is, value)) {
        throw std::runtime_error("Failed to read optimizer checkpoint state");
    }
    return value;
}

// A stored setting: read, then refused with std::runtime_error `message` unless `valid` holds, so
// a setting the optimizer itself would refuse is never assigned.
template <typename Valid>
float read_state_setting(std::istream& is, Valid valid, const char* message) {
    const auto value = read_state_value<float>(is);
    if (!valid(value)) throw std::runtime_error(message);
    return value;
}

// A per-parameter state flag, which the writers write as 0 or 1 only: any other byte throws
// std::runtime_error `message`.
bool read_state_flag(std::istream& is, const char* message);

// An update rule over registered parameter tensors. The optimizer never owns a tensor: the
// tensors belong to the model (or whoever registered them) and must outlive its use of them.
// A parameter is its Tensor object's address, so two handles sharing one storage are two
// parameters.
class Optimizer {
  public:
    virtual ~Optimizer() = default;
    virtual void step() = 0;
    virtual const char* type_name() const = 0;
    // The state block embedded in a checkpoint. A failed load keeps what it assigned so far.
    virtual void save_state(std::ostream& os) const = 0;
    virtual void load_state(std::istream& is) = 0;
    virtual float learning_rate() const = 0;

    // Validates, then appends the tensor unless this very object is already registered.
    void add_parameter(Tensor& parameter);
    // In order; a null entry throws, leaving the entries before it registered.
    void add_parameters(const std::vector<Tensor*>& parameters);
    uint64_t parameter_count() const { return parameters_.size(); }
    // Zeroes every existing gradient in place; the gradients stay present.
    void zero_grad();

    std::vector<Tensor*>& parameters() { return parameters_; }
    const std::vector<Tensor*>& parameters() const { return parameters_; }

  protected:
    Optimizer() = default;
    Optimizer(const Optimizer&) = default;
    Optimizer& operator=(const Optimizer&) = default;

    // The walk of one step, in registration order: a null entry throws std::runtime_error
    // `null_message`, every tensor is validated, and update(tensor, weights, gradient, numel)
    // runs for each one that has a gradient. Parameters before a failing one stay updated.
    template <typename Update>
    void for_each_stepped(const char* null_message, Update&& update) {
        for (Tensor* p : parameters_) {
            if (p == nullptr) throw std::runtime_error(null_message);
            validate_parameter(*p);
            if (!p->has_grad()) continue;
            update(*p, p->data_as<float>(), p->grad().data_as<float>(), p->numel());
        }
    }

  private:
    std::vector<Tensor*> parameters_;
};

}  // namespace dakro
