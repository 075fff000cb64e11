#pragma once

// The checkpoint file: everything needed to resume training. Little-endian fixed-width fields,
// no padding:
//
//   magic "DKRCP230" | u32 version 1 | u64 vocab_size, max_seq_len, embed_dim, num_heads,
//   hidden_dim, num_layers | u8 has_bias | u64 parameter count P |
//   P records: u64 rank | u64 dims[rank] | u64 numel | u64 nbytes | raw storage bytes |
//   u64 length N | N bytes of the optimizer's type name | the optimizer's state block |
//   u64 epoch | u64 global_step | f32 best_eval_loss | u64 bad_epochs | u8 has_best_model
//
// Bytes after the metadata are ignored. Every failure but the refusal of a path is a
// std::runtime_error with a fixed text.

#include <cstdint>
#include <string>

#include "nn/language_model.h"
#include "train/optimizer.h"

namespace dakro {

// The trainer's progress, stored at the end of the file.
struct CheckpointMetadata {
    uint64_t epoch = 0;
    uint64_t global_step = 0;
    float best_eval_loss = 0.0f;
    uint64_t bad_epochs = 0;
    bool has_best_model = false;
};

class CheckpointEngine {
  public:
    // Saves through AtomicFile, whose header says what a failed or interrupted save leaves. The
    // model is only read (parameters() is not const).
    // Both save and load refuse a path holding a NUL byte with std::invalid_argument
    // "embedded null byte" before any file is touched.
    static void save(const std::string& path, LanguageModel& model, const Optimizer& optimizer,
                     const CheckpointMetadata& metadata);

    // Checks the file against the model and the optimizer, reads the parameters into the model's
    // tensors in place, restores the optimizer's state and returns the stored metadata. Opens
    // regular files only. Nothing is allocated from a stored length beyond what the file holds.
    // A failed load is not rolled back: the tensors read before the failure keep the file's
    // values, and the optimizer may hold stored settings or state (never a setting it would
    // refuse). Of a stored optimizer name that does not match, at most the first 64 bytes are
    // read and quoted in the type-mismatch message, every byte outside printable ASCII written as
    // \xNN, followed by the stored length when the name is longer.
    static CheckpointMetadata load(const std::string& path, LanguageModel& model,
                                   Optimizer& optimizer);
};

}  // namespace dakro
