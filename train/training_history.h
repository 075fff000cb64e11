#pragma once

#include <cstddef>
#include <vector>

#include "train/training_metrics.h"

namespace dakro {

// One record per trained epoch, oldest first.
class TrainingHistory {
  public:
    void clear() { records_.clear(); }
    void add(const TrainingMetrics& record) { records_.push_back(record); }
    size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    // Throws std::out_of_range "vector" at or past the end.
    const TrainingMetrics& at(size_t index) const;
    const std::vector<TrainingMetrics>& records() const { return records_; }

  private:
    std::vector<TrainingMetrics> records_;
};

}  // namespace dakro
