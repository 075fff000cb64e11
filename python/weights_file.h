#pragma once

// The weights file: a model's seven architecture settings and every parameter tensor, in the
// order of LanguageModel::parameters(). Little-endian fixed-width fields, no padding:
//
//   magic "DKRW0001" | u32 version 1 | u64 vocab_size, max_seq_len, embed_dim, num_heads,
//   hidden_dim, num_layers | u8 has_bias | u64 parameter count |
//   per parameter: i32 dtype | u64 rank | u64 dims[rank] | u64 byte count | raw storage bytes
//
// Every failure but the refusal of a path is a std::runtime_error with a fixed "ZORUVERO: ..."
// text.

#include <string>

#include "nn/language_model.h"

namespace dakro::python {

// Saves through AtomicFile, whose header says what a failed save leaves. The model is only read
// (parameters() is not const). Both functions refuse a path holding a NUL byte with
// std::invalid_argument "embedded null byte" before any file is touched.
void write_weights_file(LanguageModel& model, const std::string& path);

// Checks that the file was written by a model of the same architecture and copies the stored
// values into the model's parameter tensors in place. Nothing is allocated from a stored length.
// A failed load keeps what it already copied: records before the failing one are applied, and a
// data block cut short leaves the bytes that arrived at the start of that parameter.
void read_weights_file(LanguageModel& model, const std::string& path);

}  // namespace dakro::python
