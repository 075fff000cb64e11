/*
 * Saves and loads a LanguageModel's parameters in the format laid out in the header. Both
 * directions walk the same sequence through put and take, which write or read one little-endian
 * integer of one to eight bytes and turn any stream failure into a std::runtime_error with a fixed
 * message. The writer streams into an AtomicFile that must be committed afterwards. The reader
 * compares every header field and per-parameter record with the live model before copying raw
 * bytes straight into each tensor's storage.
 */
#include "python/weights_file.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/files/atomic_file.h"
#include "core/files/file_error.h"
#include "core/files/input_file.h"

namespace dakro::python {

namespace {

constexpr char magic[8] = {'D', 'K', 'R', 'W', '0', '0', '0', '1'};
constexpr uint32_t format_version = 1;

const char* const open_failed = "ZORUVERO: tidak dapat membuka file weights: ";
const char* const write_failed = "ZORUVERO: gagal menulis file weights.";
const char* const data_write_failed = "ZORUVERO: gagal menulis parameter.";
const char* const bad_magic = "ZORUVERO: magic weights tidak valid.";
const char* const truncated = "ZORUVERO: file weights rusak atau tidak lengkap.";
const char* const bad_version = "ZORUVERO: versi format weights tidak didukung.";
const char* const other_architecture = "ZORUVERO: arsitektur model berbeda dengan file weights.";
const char* const other_count = "ZORUVERO: jumlah parameter berbeda.";
const char* const other_dtype = "ZORUVERO: dtype parameter berbeda.";
const char* const other_shape = "ZORUVERO: shape parameter berbeda.";
const char* const other_size = "ZORUVERO: ukuran parameter berbeda.";
const char* const data_read_failed = "ZORUVERO: gagal membaca parameter.";

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// One little-endian field of `width` bytes, then the stream check.
void put(std::ostream& out, uint64_t value, size_t width) {
    char bytes[8];
    // Byte i holds bits 8i to 8i+7, so put(out, 1, 4) writes 01 00 00 00. Width must be at most 8
    // to fit the buffer, and bits of value above the width are dropped.
    for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    out.write(bytes, static_cast<std::streamsize>(width));
    if (!out) fail(write_failed);
}

// One little-endian field of `width` bytes; a short read fails with `message`.
uint64_t take(std::istream& in, size_t width, const char* message) {
    unsigned char bytes[8];
    in.read(reinterpret_cast<char*>(bytes), static_cast<std::streamsize>(width));
    // The check comes before decoding, so a short read never assembles unset bytes.
    if (!in) fail(message);
    uint64_t value = 0;
    // Bytes are read as unsigned char, so 0xFF adds 255 instead of sign-extending; 01 00 00 00 at
    // width 4 gives 1.
    for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return value;
}

int32_t dtype_code(DType dtype) { return static_cast<int32_t>(dtype); }

}  // namespace

void write_weights_file(LanguageModel& model, const std::string& path) {
    AtomicFile file(path);
    if (!file.is_open()) throw_file_error(open_failed + path, path, file);
    write_into(file, path, [&](std::ostream& out) {
        // This write is not checked on its own: a failure leaves the stream's state set, and the
        // put that follows fails on it.
        out.write(magic, sizeof magic);
        put(out, format_version, 4);
        for (size_t size : {model.vocab_size(), model.max_seq_len(), model.embed_dim(),
                            model.num_heads(), model.hidden_dim(), model.num_layers()}) {
            put(out, size, 8);
        }
        put(out, model.has_bias() ? 1 : 0, 1);
        // parameters() fixes the record order, and the reader walks the same list, so both sides
        // must see the same order.
        const std::vector<Tensor*> parameters = model.parameters();
        put(out, parameters.size(), 8);
        for (const Tensor* p : parameters) {
            put(out, static_cast<uint32_t>(dtype_code(p->dtype())), 4);
            put(out, p->ndim(), 8);
            for (size_t d : p->shape().dimensions()) put(out, d, 8);
            put(out, p->nbytes(), 8);
            // A zero-byte parameter gets a record with no data block, and the reader skips it the
            // same way.
            if (p->nbytes() == 0) continue;
            out.write(static_cast<const char*>(p->data()),
                      static_cast<std::streamsize>(p->nbytes()));
            if (!out) fail(data_write_failed);
        }
    });
    // The final flush is checked too: a full disk must not pass for a saved file.
    if (!file.commit()) throw_file_error(write_failed, path, file);
}

void read_weights_file(LanguageModel& model, const std::string& path) {
    InputFile file(path);
    if (!file.is_open()) throw_file_error(open_failed + path, path, file);
    std::istream& in = file.stream();

    char head[sizeof magic];
    in.read(head, sizeof head);
    // gcount catches a file shorter than the magic, which is reported as a wrong magic rather than
    // as truncation.
    if (in.gcount() != static_cast<std::streamsize>(sizeof head) ||
        std::memcmp(head, magic, sizeof magic) != 0) {
        fail(bad_magic);
    }
    if (take(in, 4, truncated) != format_version) fail(bad_version);

    // All eight header fields are read before any is compared.
    uint64_t sizes[6];
    for (uint64_t& size : sizes) size = take(in, 8, truncated);
    const uint64_t bias_flag = take(in, 1, truncated);
    const uint64_t count = take(in, 8, truncated);
    const uint64_t expected[6] = {model.vocab_size(), model.max_seq_len(), model.embed_dim(),
                                  model.num_heads(),  model.hidden_dim(),  model.num_layers()};
    for (size_t i = 0; i < 6; ++i) {
        if (sizes[i] != expected[i]) fail(other_architecture);
    }
    if (bias_flag != (model.has_bias() ? 1u : 0u)) fail(other_architecture);
    const std::vector<Tensor*> parameters = model.parameters();
    if (count != parameters.size()) fail(other_count);

    for (Tensor* p : parameters) {
        const uint64_t dtype = take(in, 4, truncated);
        const uint64_t rank = take(in, 8, truncated);
        // When the dtypes also differ, a rank mismatch is reported as a dtype error, so dtype
        // takes precedence over shape here just as in the later checks.
        const bool same_dtype = dtype == static_cast<uint32_t>(dtype_code(p->dtype()));
        // The stored rank is refused before anything is read or allocated for its dimensions.
        if (rank != p->ndim()) fail(same_dtype ? other_shape : other_dtype);
        // dims is sized from the model's rank, which at this point equals the stored one.
        std::vector<uint64_t> dims(p->ndim());
        for (uint64_t& d : dims) d = take(in, 8, truncated);
        const uint64_t bytes = take(in, 8, truncated);
        if (!same_dtype) fail(other_dtype);
        for (size_t i = 0; i < dims.size(); ++i) {
            if (dims[i] != p->shape()[i]) fail(other_shape);
        }
        if (bytes != p->nbytes()) fail(other_size);
        if (bytes == 0) continue;
        in.read(static_cast<char*>(p->data()), static_cast<std::streamsize>(bytes));
        if (!in) fail(data_read_failed);
    }
}

}  // namespace dakro::python
