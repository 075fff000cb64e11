/*
 * Writes and reads a model-plus-optimizer checkpoint as one sequence of raw little-endian fields.
 * The fields are the magic and format version, the six architecture sizes and bias flag, and each
 * parameter's rank, dimensions, element count, byte count and bytes. Then come the optimizer's
 * type name, its own state and the training metadata. load reads the fields back in exactly save's
 * order and checks each against the live model and optimizer before going on, filling the existing
 * tensors in place. Every plain field goes through put or take, which turn a stream failure into
 * std::runtime_error.
 */
#include "train/checkpoint_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/files/atomic_file.h"
#include "core/files/file_error.h"
#include "core/files/input_file.h"
#include "train/binary_io.h"

namespace dakro {

namespace {

// load checks these bytes and the version before anything else; a file with another version is
// refused.
constexpr char magic[8] = {'D', 'K', 'R', 'C', 'P', '2', '3', '0'};
constexpr uint32_t format_version = 1;

// The most of a mismatched optimizer name that is read and quoted.
constexpr uint64_t quoted_name_bytes = 64;

const char* const write_failed = "Checkpoint write failed";
const char* const read_failed = "Checkpoint read failed";

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

template <typename T>
void put(std::ostream& os, const T& value) {
    binary_io::write_value(os, value);
    if (os.fail()) fail(write_failed);
}

// value starts at zero, but a short read throws before it can be returned.
template <typename T>
T take(std::istream& is) {
    T value{};
    if (!binary_io::read_value(is, value)) fail(read_failed);
    return value;
}

// The stored name as it may appear in a message: bytes outside printable ASCII as \xNN.
std::string printable(const std::string& bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // A backslash is escaped as well, so a literal \x in the name cannot pass for an escape;
        // byte 0x0A, for example, becomes \x0A.
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out.push_back(c);
        } else {
            char escaped[5];
            // Four characters plus the terminating zero fill the five-byte buffer.
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        }
    }
    return out;
}

}  // namespace

void CheckpointEngine::save(const std::string& path, LanguageModel& model,
                            const Optimizer& optimizer, const CheckpointMetadata& metadata) {
    AtomicFile file(path);
    if (!file.is_open())
        throw_file_error("Cannot open checkpoint for writing: " + path, path, file);
    // Fields go out in the order load reads them, and put and the explicit checks throw at the
    // first failed write.
    write_into(file, path, [&](std::ostream& os) {
        os.write(magic, sizeof magic);
        put(os, format_version);
        for (uint64_t size : {model.vocab_size(), model.max_seq_len(), model.embed_dim(),
                              model.num_heads(), model.hidden_dim(), model.num_layers()}) {
            put(os, size);
        }
        put<uint8_t>(os, model.has_bias() ? 1 : 0);
        const std::vector<Tensor*> parameters = model.parameters();
        put<uint64_t>(os, parameters.size());
        for (const Tensor* p : parameters) {
            put<uint64_t>(os, p->ndim());
            for (uint64_t d : p->shape().dimensions()) put(os, d);
            put<uint64_t>(os, p->numel());
            put<uint64_t>(os, p->nbytes());
            // An empty tensor writes its header only, and load skips its data read the same way.
            if (p->nbytes() == 0) continue;
            binary_io::write_array(os, static_cast<const char*>(p->data()), p->nbytes());
            if (os.fail()) fail("Failed to write model tensor");
        }

        const std::string name = optimizer.type_name();
        put<uint64_t>(os, name.size());
        if (!name.empty()) {
            binary_io::write_array(os, name.data(), name.size());
            if (os.fail()) fail("Checkpoint string write failed");
        }
        // The optimizer's state sits between the name and the metadata, so its load_state must
        // consume exactly these bytes for the metadata to line up.
        optimizer.save_state(os);

        put(os, metadata.epoch);
        put(os, metadata.global_step);
        put(os, metadata.best_eval_loss);
        put(os, metadata.bad_epochs);
        put<uint8_t>(os, metadata.has_best_model ? 1 : 0);
    });
    // The last buffered bytes reach the file here: a full disk must not pass for a save.
    if (!file.commit()) throw_file_error(write_failed, path, file);
}

CheckpointMetadata CheckpointEngine::load(const std::string& path, LanguageModel& model,
                                          Optimizer& optimizer) {
    InputFile file(path);
    if (!file.is_open())
        throw_file_error("Cannot open checkpoint for reading: " + path, path, file);
    std::istream& is = file.stream();

    // A short file leaves the missing bytes zero, so it fails the comparison too.
    char head[sizeof magic] = {};
    is.read(head, sizeof head);
    if (std::memcmp(head, magic, sizeof magic) != 0) fail("Invalid ZORUVERO checkpoint magic");
    if (take<uint32_t>(is) != format_version) fail("Unsupported ZORUVERO checkpoint version");

    // All seven are read before any is compared.
    uint64_t sizes[6];
    for (uint64_t& size : sizes) size = take<uint64_t>(is);
    const auto bias_flag = take<uint8_t>(is);
    const uint64_t expected[6] = {model.vocab_size(), model.max_seq_len(), model.embed_dim(),
                                  model.num_heads(),  model.hidden_dim(),  model.num_layers()};
    // The stored bias byte must equal the model's 0 or 1 exactly, so any other byte is a mismatch.
    bool same = bias_flag == (model.has_bias() ? 1 : 0);
    for (size_t i = 0; i < 6; ++i) same = same && sizes[i] == expected[i];
    if (!same) fail("Checkpoint model architecture mismatch");

    const std::vector<Tensor*> parameters = model.parameters();
    // Parameters are matched by position in model.parameters(), so save and load rely on the same
    // order.
    if (take<uint64_t>(is) != parameters.size()) {
        fail("Checkpoint model parameter count mismatch");
    }
    for (Tensor* p : parameters) {
        // Each stored size is compared as soon as it is read, before anything is allocated.
        if (take<uint64_t>(is) != p->ndim()) fail("Checkpoint tensor rank mismatch");
        for (size_t d = 0; d < p->ndim(); ++d) {
            if (take<uint64_t>(is) != p->shape()[d]) fail("Checkpoint tensor shape mismatch");
        }
        const auto numel = take<uint64_t>(is);
        const auto nbytes = take<uint64_t>(is);
        if (numel != p->numel()) fail("Checkpoint tensor element count mismatch");
        if (nbytes != p->nbytes()) fail("Checkpoint tensor byte size mismatch");
        if (nbytes == 0) continue;
        // Data goes straight into the model's tensor buffer, and only after rank, shape and both
        // sizes have matched.
        is.read(static_cast<char*>(p->data()), static_cast<std::streamsize>(nbytes));
        if (is.fail() || is.gcount() != static_cast<std::streamsize>(nbytes)) {
            fail("Failed to read model tensor");
        }
    }

    // Type names are short: of a longer stored name only what the message quotes is read, so
    // memory stays bounded whatever length the file gives.
    const auto name_length = take<uint64_t>(is);
    std::vector<char> name_bytes;
    // Example: a stored length of 1000 reads 64 bytes, and the message ends with "... (1000
    // bytes)".
    if (!binary_io::read_array(is, std::min(name_length, quoted_name_bytes), name_bytes)) {
        fail("Checkpoint string read failed");
    }
    const std::string name(name_bytes.begin(), name_bytes.end());
    // A length over 64 always counts as a mismatch, even when the 64 bytes read equal the type
    // name.
    if (name_length != name.size() || name != optimizer.type_name()) {
        std::string quoted = printable(name);
        if (name_length != name.size()) quoted += "... (" + std::to_string(name_length) + " bytes)";
        throw std::runtime_error("Checkpoint optimizer type mismatch: " + quoted + " vs " +
                                 optimizer.type_name());
    }
    // The optimizer reads its own state only after its type name has matched.
    optimizer.load_state(is);

    CheckpointMetadata metadata;
    // Read as u64, u64, f32, u64 and a flag byte, where any nonzero byte means true.
    metadata.epoch = take<uint64_t>(is);
    metadata.global_step = take<uint64_t>(is);
    metadata.best_eval_loss = take<float>(is);
    metadata.bad_epochs = take<uint64_t>(is);
    metadata.has_best_model = take<uint8_t>(is) != 0;
    return metadata;
}

}  // namespace dakro
