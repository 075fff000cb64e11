#include "train/training_history.h"

#include <stdexcept>

namespace dakro {

const TrainingMetrics& TrainingHistory::at(size_t index) const {
    // Thrown here rather than by vector::at, whose text differs between standard libraries.
    if (index >= records_.size()) throw std::out_of_range("vector");
    return records_[index];
}

}  // namespace dakro
