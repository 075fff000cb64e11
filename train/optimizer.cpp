/*
 * Shared plumbing for the optimizers: the parameter check, the encoding of float vectors and flag
 * bytes inside a state block, and the list of registered tensor pointers that every step walks.
 * Registration and zero_grad work on that list in the base class. The read and write helpers are
 * called by each concrete optimizer's save_state and load_state, so a reader must take fields in
 * the order the matching writer put them down.
 */
#include "train/optimizer.h"

#include <algorithm>
#include <stdexcept>

namespace dakro {

void validate_parameter(const Tensor& t) {
    if (t.empty()) throw std::invalid_argument("Optimizer: parameter tensor is empty");
    if (t.dtype() != DType::Float32) {
        throw std::runtime_error("Optimizer: only Float32 parameters are supported");
    }
    if (!t.device().is_cpu()) {
        throw std::runtime_error("Optimizer: only CPU parameters are currently supported");
    }
    if (!t.requires_grad()) throw std::runtime_error("Optimizer: parameter must require gradients");
}

void write_float_vector(std::ostream& os, const std::vector<float>& values) {
    write_state_value<uint64_t>(os, values.size());
    // An empty vector is just its count, and that write has already been checked by
    // write_state_value.
    if (values.empty()) return;
    binary_io::write_array(os, values.data(), values.size());
    if (os.fail()) throw std::runtime_error("Failed to write optimizer vector");
}

std::optional<std::vector<float>> read_float_vector(std::istream& is, const Tensor* parameter) {
    const auto count = read_state_value<uint64_t>(is);
    std::vector<float> values;
    // A null parameter never reaches the read branch. For a 12-element tensor, a stored count of
    // 12 reads 48 bytes, while a stored count of 10 skips 40 bytes and returns nullopt.
    if (parameter != nullptr && count == parameter->numel()) {
        if (!binary_io::read_array(is, count, values)) {
            throw std::runtime_error("Failed to read optimizer vector");
        }
        return values;
    }
    if (!binary_io::skip_array<float>(is, count)) {
        throw std::runtime_error("Failed to read optimizer vector");
    }
    return std::nullopt;
}

bool read_state_flag(std::istream& is, const char* message) {
    const auto flag = read_state_value<uint8_t>(is);
    if (flag > 1) throw std::runtime_error(message);
    return flag == 1;
}

void Optimizer::add_parameter(Tensor& parameter) {
    validate_parameter(parameter);
    // Validation runs before the duplicate check, so even an already registered tensor must still
    // pass it.
    if (std::find(parameters_.begin(), parameters_.end(), &parameter) != parameters_.end()) return;
    parameters_.push_back(&parameter);
}

void Optimizer::add_parameters(const std::vector<Tensor*>& parameters) {
    for (Tensor* p : parameters) {
        if (p == nullptr) throw std::invalid_argument("Optimizer::add_parameters: null parameter");
        add_parameter(*p);
    }
}

void Optimizer::zero_grad() {
    for (Tensor* p : parameters_) {
        // Null entries are skipped here, whereas for_each_stepped throws on them.
        if (p != nullptr) p->zero_grad();
    }
}

}  // namespace dakro
