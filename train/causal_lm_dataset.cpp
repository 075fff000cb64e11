/*
 * Stores token sequences widened to int64 and cuts them, in the order added, into groups of
 * batch_size. batch pads each group only to its own longest sequence and builds input and target
 * rows from it. Each call rebuilds its batch from the stored sequences, and nothing is kept
 * between calls.
 */
#include "train/causal_lm_dataset.h"

#include <algorithm>
#include <stdexcept>

namespace dakro {

namespace {

const char* const batch_size_zero =
    "CausalLMDataset::num_batches: batch_size must be greater than zero";

}  // namespace

CausalLMDataset::CausalLMDataset(int64_t pad_token_id, int64_t ignore_index)
    : pad_token_id_(pad_token_id), ignore_index_(ignore_index) {
    if (pad_token_id == ignore_index) {
        throw std::invalid_argument(
            "CausalLMDataset: pad_token_id and ignore_index must be different");
    }
}

void CausalLMDataset::add_sequence(const std::vector<int64_t>& tokens) {
    if (tokens.size() < 2) {
        throw std::invalid_argument(
            "CausalLMDataset::add_sequence: sequence must contain at least two tokens");
    }
    sequences_.push_back(tokens);
}

void CausalLMDataset::add_sequence_int32(const std::vector<int32_t>& tokens) {
    if (tokens.size() < 2) {
        throw std::invalid_argument(
            "CausalLMDataset::add_sequence_int32: sequence must contain at least two tokens");
    }
    sequences_.emplace_back(tokens.begin(), tokens.end());
}

size_t CausalLMDataset::max_sequence_length() const {
    size_t longest = 0;
    for (const auto& s : sequences_) longest = std::max(longest, s.size());
    return longest;
}

size_t CausalLMDataset::num_batches(size_t batch_size, bool drop_last) const {
    if (batch_size == 0) throw std::invalid_argument(batch_size_zero);
    const size_t n = sequences_.size();
    // Example: 10 sequences in batches of 4 give 2 batches with drop_last and 3 without.
    return drop_last ? n / batch_size : n / batch_size + (n % batch_size != 0 ? 1 : 0);
}

CausalLMBatch CausalLMDataset::batch(size_t batch_index, size_t batch_size, bool drop_last) const {
    if (batch_size == 0) throw std::invalid_argument(batch_size_zero);
    if (empty() || batch_index >= num_batches(batch_size, drop_last)) {
        throw std::out_of_range("CausalLMDataset::batch: batch index out of range");
    }
    const size_t first = batch_index * batch_size;
    // Only the last batch can be short: index 2 in that example holds the 2 remaining rows.
    const size_t rows = std::min(batch_size, sequences_.size() - first);
    size_t longest = 0;
    for (size_t r = 0; r < rows; ++r) longest = std::max(longest, sequences_[first + r].size());
    // Every sequence has at least two tokens, so T is at least 1.
    const size_t T = longest - 1;

    CausalLMBatch batch{Tensor({rows, T}, DType::Int64, Device::cpu()),
                        Tensor({rows, T}, DType::Int64, Device::cpu()), rows, T, 0};
    // input and targets are [rows, T]; row r holds sequence first + r, padded past len - 1.
    int64_t* input = batch.input.data_as<int64_t>();
    int64_t* targets = batch.targets.data_as<int64_t>();
    for (size_t r = 0; r < rows; ++r) {
        const std::vector<int64_t>& s = sequences_[first + r];
        const size_t real = s.size() - 1;
        int64_t* input_row = input + r * T;
        int64_t* target_row = targets + r * T;
        for (size_t j = 0; j < T; ++j) {
            // Row example: a 3-token sequence in a batch whose longest sequence has 5 gets T = 4
            // and real = 2. Positions 2 and 3 then hold pad_token_id in input and ignore_index in
            // targets.
            input_row[j] = j < real ? s[j] : pad_token_id_;
            target_row[j] = j < real ? s[j + 1] : ignore_index_;
        }
        // valid_tokens counts only real targets: sequence lengths 3 and 5 give 2 + 4 = 6.
        batch.valid_tokens += real;
    }
    return batch;
}

}  // namespace dakro
