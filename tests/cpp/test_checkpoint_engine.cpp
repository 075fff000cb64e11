/*
 * Trains small language models with SGD momentum or Adam, saves checkpoints through the trainer
 * and reads them back. The tests check the file's byte layout, round trips, bit-exact resumption,
 * the exact message for each kind of damaged file, and failures to open or write. TrainingRun
 * bundles a model, an optimizer and a trainer built over both. Layout walks a saved file to find
 * each field's offset so tests can patch or cut bytes at exact places. Each test saves from one
 * run and loads into a separately built run, so loaded state can only come from the file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "nn/language_model.h"
#include "test_support.h"
#include "train/adam.h"
#include "train/checkpoint_engine.h"
#include "train/sgd.h"
#include "train/trainer.h"

namespace dakro {
namespace {

using namespace dakro::testing;

// Seven token sequences of uneven length using ids 0 through 6; every test trains on the same
// data, so two runs given the same steps see the same batches.
const std::vector<std::vector<int64_t>> sequences = {
    {1, 2, 3, 4}, {5, 6, 0}, {2, 2, 5, 1, 3}, {4, 1}, {6, 5, 4, 3, 2}, {0, 1, 2}, {3, 3, 3, 6}};

// Returns a new dataset on each call, so a test can pass two separate but identical datasets to
// fit for training and evaluation.
CausalLMDataset training_data() {
    CausalLMDataset d(0, -100);
    for (const auto& s : sequences) d.add_sequence(s);
    return d;
}

// A model, an optimizer and a trainer over them, held in place.
struct TrainingRun {
    // Selects the optimizer; the parameterized suite runs each CheckpointRuns test once per value.
    enum Kind { Momentum, AdamRule };

    // The model member is built first, then the optimizer, then the trainer, which is given the
    // model member and *optimizer; the trainer therefore depends on this object's members, and a
    // TrainingRun is used in place and never copied. bias is the model's last constructor argument
    // and shows up as the file's byte at offset 60.
    explicit TrainingRun(Kind kind, TrainerConfig config = TrainerConfig(), bool bias = true)
        : model(7, 6, 4, 2, 8, 1, bias) {
        if (kind == Momentum) {
            optimizer = std::make_unique<SGD>(0.05f, 0.9f, 0.01f);
        } else {
            optimizer = std::make_unique<Adam>(0.01f, 0.9f, 0.99f, 1e-6f, 0.001f);
        }
        trainer = std::make_unique<Trainer>(model, *optimizer, config);
    }

    // Copies every parameter's values in model order, so runs can be compared after the original
    // goes on training or is destroyed.
    std::vector<std::vector<float>> parameters() {
        std::vector<std::vector<float>> out;
        for (const Tensor* p : model.parameters()) out.push_back(values(*p));
        return out;
    }
    // The optimizer's serialized state as a string; tests compare these strings byte for byte and
    // use their length to find where a checkpoint's metadata starts.
    std::string optimizer_state() const {
        std::ostringstream os;
        optimizer->save_state(os);
        return os.str();
    }

    LanguageModel model;
    std::unique_ptr<Optimizer> optimizer;
    std::unique_ptr<Trainer> trainer;
};

// Fails if the lists differ in count, then compares each pair with expect_bits_equal, labelling a
// failure with the parameter index.
void expect_same(const std::vector<std::vector<float>>& actual,
                 const std::vector<std::vector<float>>& expected, const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i) {
        expect_bits_equal(actual[i], expected[i], what + ", parameter " + std::to_string(i));
    }
}

// Batches of two, gradients accumulated over three batches and clipped to norm 0.5, so checkpoints
// are taken from runs that use accumulation and clipping rather than plain steps only.
TrainerConfig accumulating_and_clipping(uint64_t epochs) {
    TrainerConfig config;
    config.epochs = epochs;
    config.batch_size = 2;
    config.gradient_accumulation_steps = 3;
    config.max_grad_norm = 0.5f;
    return config;
}

// Where the fields of a checkpoint file lie, found by walking it.
struct Layout {
    // Offsets of one tensor record: a rank, that many dimension sizes, an element count, a byte
    // count, then the raw data; rank and nbytes are kept as read because they decide where the
    // next record starts.
    struct Record {
        size_t rank_at, dims_at, numel_at, nbytes_at, data_at;
        uint64_t rank, nbytes;
    };
    std::vector<Record> records;
    size_t name_length_at = 0;
    size_t name_at = 0;
    size_t state_at = 0;
    size_t metadata_at = 0;

    // Reads a T at the given offset with memcpy, which has no alignment requirement; there is no
    // bounds check, so the offset plus sizeof(T) must lie inside the string.
    template <typename T>
    static T field(const std::string& bytes, size_t at) {
        T value;
        std::memcpy(&value, bytes.data() + at, sizeof value);
        return value;
    }

    // Walks the file from a fixed header: eight bytes of magic, a four-byte version at 8, six
    // eight-byte numbers at 12 through 59, a bias byte at 60 and the record count at 61, so
    // records start at 69. After the last record come the name length, the name, the optimizer
    // state (whose length the caller passes in) and the metadata. Example: a rank-2 float tensor
    // of shape 2 by 3 at 69 gives dims_at 77, numel_at 93, nbytes_at 101, data_at 109, and the
    // next record at 133.
    Layout(const std::string& bytes, size_t state_size) {
        size_t at = 69;
        const auto count = field<uint64_t>(bytes, 61);
        for (uint64_t k = 0; k < count; ++k) {
            Record r{};
            r.rank_at = at;
            r.rank = field<uint64_t>(bytes, at);
            r.dims_at = at + 8;
            r.numel_at = r.dims_at + 8 * r.rank;
            r.nbytes_at = r.numel_at + 8;
            r.nbytes = field<uint64_t>(bytes, r.nbytes_at);
            r.data_at = r.nbytes_at + 8;
            records.push_back(r);
            at = r.data_at + r.nbytes;
        }
        name_length_at = at;
        name_at = at + 8;
        state_at = name_at + field<uint64_t>(bytes, at);
        metadata_at = state_at + state_size;
    }
};

// Returns a copy of bytes with value's raw bytes written at the offset; the string is taken by
// value, so the caller's good file stays intact for the next case.
template <typename T>
std::string patched(std::string bytes, size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
    return bytes;
}

// ---- the file

TEST(CheckpointFile, LayoutOfAFile) {
    // After two epochs with accumulation and clipping, checks every field against the live
    // objects: the header, each tensor record against the parameter with the same index, the
    // optimizer name and state, then the metadata.
    TrainingRun run(TrainingRun::Momentum, accumulating_and_clipping(2));
    run.trainer->fit(training_data());
    TempDir dir;
    run.trainer->save_checkpoint(dir.file("c"));
    const std::string bytes = read_file(dir.file("c"));
    const std::string state = run.optimizer_state();
    const Layout at(bytes, state.size());

    // The four bytes after the magic are the version, spelled here in little-endian order as 1.
    EXPECT_EQ(bytes.substr(0, 12), std::string("DKRCP230\x01\x00\x00\x00", 12));
    const uint64_t sizes[] = {7, 6, 4, 2, 8, 1};
    // The six numbers the model was built with, in constructor order, each stored as a uint64.
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(Layout::field<uint64_t>(bytes, 12 + 8 * i), sizes[i]);
    // The bias flag is set because the run was built with the default bias of true.
    EXPECT_EQ(bytes[60], 1);
    const std::vector<Tensor*> params = run.model.parameters();
    ASSERT_EQ(at.records.size(), params.size());
    EXPECT_EQ(params.size(), 19u);
    for (size_t k = 0; k < params.size(); ++k) {
        const Layout::Record& r = at.records[k];
        const Tensor& p = *params[k];
        ASSERT_EQ(r.rank, p.ndim());
        for (size_t d = 0; d < p.ndim(); ++d) {
            EXPECT_EQ(Layout::field<uint64_t>(bytes, r.dims_at + 8 * d), p.shape()[d]);
        }
        EXPECT_EQ(Layout::field<uint64_t>(bytes, r.numel_at), p.numel());
        EXPECT_EQ(r.nbytes, p.nbytes());
        // The stored data bytes equal the parameter's memory exactly, with no conversion.
        EXPECT_EQ(bytes.compare(r.data_at, r.nbytes, static_cast<const char*>(p.data()), r.nbytes),
                  0);
    }
    // The optimizer name is stored as a length followed by its raw characters, with no terminator.
    EXPECT_EQ(Layout::field<uint64_t>(bytes, at.name_length_at), 3u);
    EXPECT_EQ(bytes.substr(at.name_at, 3), "SGD");
    EXPECT_EQ(bytes.substr(at.state_at, state.size()), state);
    EXPECT_EQ(Layout::field<uint64_t>(bytes, at.metadata_at), 2u);      // epoch
    EXPECT_EQ(Layout::field<uint64_t>(bytes, at.metadata_at + 8), 4u);  // global_step
    // fit was given no evaluation data here, and the stored best loss is expected to be infinity.
    EXPECT_EQ(Layout::field<float>(bytes, at.metadata_at + 16),
              std::numeric_limits<float>::infinity());                   // best_eval_loss
    EXPECT_EQ(Layout::field<uint64_t>(bytes, at.metadata_at + 20), 0u);  // bad_epochs
    EXPECT_EQ(bytes[at.metadata_at + 28], 0);                            // has_best_model
    // has_best_model is the file's last byte; nothing follows the 29 metadata bytes.
    EXPECT_EQ(bytes.size(), at.metadata_at + 29);
}

class CheckpointRuns : public ::testing::TestWithParam<TrainingRun::Kind> {};

// Trains three epochs with an evaluation set and keep_best_model, so the saved trainer holds a
// snapshot, then loads into a fresh run. Parameters, optimizer state, counters and the best loss
// come back; the snapshot, the history and the last loss do not.
TEST_P(CheckpointRuns, RoundTripRestoresEverythingButTheSnapshot) {
    TrainerConfig config = accumulating_and_clipping(3);
    config.keep_best_model = true;
    TrainingRun saved(GetParam(), config);
    saved.trainer->fit(training_data(), training_data());
    ASSERT_TRUE(saved.trainer->has_best_model());
    TempDir dir;
    saved.trainer->save_checkpoint(dir.file("c"));

    TrainingRun loaded(GetParam(), config);
    loaded.trainer->load_checkpoint(dir.file("c"));
    expect_same(loaded.parameters(), saved.parameters(), "loaded");
    EXPECT_EQ(loaded.optimizer_state(), saved.optimizer_state());
    EXPECT_EQ(loaded.trainer->current_epoch(), 3u);
    EXPECT_EQ(loaded.trainer->global_step(), saved.trainer->global_step());
    EXPECT_SAME_BITS(loaded.trainer->best_eval_loss(), saved.trainer->best_eval_loss());
    EXPECT_FALSE(loaded.trainer->has_best_model());
    EXPECT_EQ(loaded.trainer->last_metrics().epoch, 3u);
    EXPECT_EQ(loaded.trainer->last_metrics().global_step, saved.trainer->global_step());
    EXPECT_SAME_BITS(loaded.trainer->last_metrics().learning_rate,
                     saved.optimizer->learning_rate());
    // last_metrics after a load carries the stored counters and the optimizer's learning rate,
    // with the loss left at zero.
    EXPECT_EQ(loaded.trainer->last_metrics().loss, 0.0f);
    EXPECT_TRUE(loaded.trainer->history().empty());

    // Saved again, the file differs only in the has_best_model byte.
    loaded.trainer->save_checkpoint(dir.file("again"));
    std::string first = read_file(dir.file("c"));
    // The flag is the file's last byte, as LayoutOfAFile checks, so clearing it turns the first
    // file into what the loaded trainer should write.
    first.back() = 0;
    EXPECT_EQ(read_file(dir.file("again")), first);
}

TEST_P(CheckpointRuns, ResumingIsBitExact) {
    // Three epochs in one go, against one epoch, a save, and two more on fresh objects.
    TrainingRun whole(GetParam(), accumulating_and_clipping(3));
    whole.trainer->fit(training_data());

    TempDir dir;
    {
        // Scoped so the first run is destroyed before resuming, leaving the file as the only link
        // between the two halves.
        TrainingRun first(GetParam(), accumulating_and_clipping(1));
        first.trainer->fit(training_data());
        first.trainer->save_checkpoint(dir.file("c"));
    }
    TrainingRun resumed(GetParam(), accumulating_and_clipping(3));
    resumed.trainer->load_checkpoint(dir.file("c"));
    // After loading a checkpoint of epoch 1, fit runs only epochs 2 and 3 and returns the metrics
    // of the last one.
    const TrainingMetrics last = resumed.trainer->fit(training_data());

    expect_same(resumed.parameters(), whole.parameters(), "resumed");
    EXPECT_EQ(resumed.optimizer_state(), whole.optimizer_state());
    EXPECT_EQ(resumed.trainer->global_step(), whole.trainer->global_step());
    // The history holds only the two epochs run since the load.
    EXPECT_EQ(resumed.trainer->history().size(), 2u);
    EXPECT_EQ(last.epoch, 3u);
    // Index 2 of the whole run's history is its third epoch, the same epoch the resumed fit ended
    // on.
    EXPECT_SAME_BITS(last.loss, whole.trainer->history().at(2).loss);

    // Steps without fit: two epochs, then three more after a save and a load.
    TrainingRun direct(GetParam());
    for (int e = 0; e < 5; ++e) direct.trainer->train_epoch(training_data());
    TrainingRun before(GetParam());
    for (int e = 0; e < 2; ++e) before.trainer->train_epoch(training_data());
    before.trainer->save_checkpoint(dir.file("steps"));
    TrainingRun after(GetParam());
    after.trainer->load_checkpoint(dir.file("steps"));
    for (int e = 0; e < 3; ++e) after.trainer->train_epoch(training_data());
    expect_same(after.parameters(), direct.parameters(), "train_epoch");
}

// Runs each CheckpointRuns test with SGD momentum and with Adam, named so that a failure shows
// which optimizer it came from.
INSTANTIATE_TEST_SUITE_P(Optimizers, CheckpointRuns,
                         ::testing::Values(TrainingRun::Momentum, TrainingRun::AdamRule),
                         [](const auto& info) {
                             return info.param == TrainingRun::Momentum ? "SgdMomentum" : "Adam";
                         });

// Bytes appended after the metadata are never read, so the load succeeds and the parameters match.
TEST(CheckpointFile, TrailingBytesAreIgnored) {
    TrainingRun saved(TrainingRun::AdamRule);
    saved.trainer->train_epoch(training_data());
    TempDir dir;
    saved.trainer->save_checkpoint(dir.file("c"));
    write_file(dir.file("long"), read_file(dir.file("c")) + "anything after the metadata");
    TrainingRun loaded(TrainingRun::AdamRule);
    loaded.trainer->load_checkpoint(dir.file("long"));
    expect_same(loaded.parameters(), saved.parameters(), "loaded");
}

// Metadata is accepted without range checks: each case writes its five fields over a good file and
// expects the trainer to report them as written.
TEST(CheckpointFile, StoredProgressIsTakenAsItStands) {
    TrainingRun saved(TrainingRun::AdamRule);
    saved.trainer->train_epoch(training_data());
    TempDir dir;
    saved.trainer->save_checkpoint(dir.file("c"));
    const std::string good = read_file(dir.file("c"));
    const size_t at = Layout(good, saved.optimizer_state().size()).metadata_at;

    // Cases include a negative zero, an all-ones epoch, a NaN best loss and a has_best_model byte
    // of 7, and the loader refuses none of them.
    const struct {
        uint64_t epoch, global_step;
        float best_eval_loss;
        uint64_t bad_epochs;
        uint8_t has_best_model;
    } cases[] = {
        {5, 17, 2.5f, 3, 1},
        {0, 0, -0.0f, 0, 0},
        {~uint64_t{0}, uint64_t{1} << 40, std::numeric_limits<float>::quiet_NaN(), 9, 7},
    };
    for (const auto& c : cases) {
        std::string bytes = patched(good, at, c.epoch);
        bytes = patched(bytes, at + 8, c.global_step);
        bytes = patched(bytes, at + 16, c.best_eval_loss);
        bytes = patched(bytes, at + 20, c.bad_epochs);
        bytes = patched(bytes, at + 28, c.has_best_model);
        write_file(dir.file("patched"), bytes);

        TrainingRun loaded(TrainingRun::AdamRule);
        // A snapshot taken before loading must be dropped by the load, whatever the stored flag
        // says.
        loaded.trainer->snapshot_best_model();
        loaded.trainer->load_checkpoint(dir.file("patched"));
        const std::string what = std::to_string(c.epoch);
        EXPECT_EQ(loaded.trainer->current_epoch(), c.epoch) << what;
        EXPECT_EQ(loaded.trainer->global_step(), c.global_step) << what;
        // Compared bit for bit, so -0.0f and the NaN case are checked exactly.
        EXPECT_SAME_BITS(loaded.trainer->best_eval_loss(), c.best_eval_loss);
        EXPECT_FALSE(loaded.trainer->has_best_model()) << what;
        EXPECT_EQ(loaded.trainer->last_metrics().epoch, c.epoch) << what;
        EXPECT_EQ(loaded.trainer->last_metrics().global_step, c.global_step) << what;

        // bad_epochs has no accessor: saving again shows it, and a cleared snapshot flag.
        loaded.trainer->save_checkpoint(dir.file("again"));
        // The new file equals the patched one except for the flag byte, now 0. This shows that
        // bad_epochs and the other fields were kept exactly as stored.
        EXPECT_EQ(read_file(dir.file("again")), patched<uint8_t>(bytes, at + 28, 0)) << what;
    }
}

// ---- refusals

// The file up to the optimizer's name, then a stored name length and the bytes after it.
std::string named(const std::string& bytes, const Layout& at, uint64_t length,
                  const std::string& name) {
    return patched(bytes.substr(0, at.name_length_at + 8), at.name_length_at, length) + name;
}

// One damaged file: a label for failure output, a function that builds the bytes from the good
// file and its layout, and the exact message the load must throw.
struct Refusal {
    std::string name;
    std::function<std::string(const std::string&, const Layout&)> make;
    std::string message;
    bool model_unchanged;  // refused before any tensor data was read
};

// Each case damages a good SGD checkpoint in one place and expects its own message; in cases with
// model_unchanged, the parameters must still equal those of a freshly built model.
TEST(CheckpointFile, EveryRefusalHasItsMessage) {
    TrainingRun saved(TrainingRun::Momentum);
    saved.trainer->train_epoch(training_data());
    TempDir dir;
    saved.trainer->save_checkpoint(dir.file("good"));
    const std::string good = read_file(dir.file("good"));
    const std::string state = saved.optimizer_state();
    const Layout at(good, state.size());
    const Layout::Record& first = at.records[0];
    const Layout::Record& third = at.records[2];
    const size_t state_count_at = at.state_at + 12;         // after three floats
    const size_t first_vector_at = state_count_at + 8 + 1;  // after the count and a flag byte
    // The SGD state is read here as three floats, a parameter count, then a flag byte per
    // parameter followed by a vector when the flag is 1; first_vector_at is only right if this
    // first flag is 1.
    ASSERT_EQ(good[state_count_at + 8], 1);  // the first parameter has a momentum buffer

    using B = const std::string&;
    using L = const Layout&;
    // Cases follow the order of the file. A file shorter than the magic is reported as bad magic,
    // but the magic alone fails at the version read. A rank of 2^62 or a byte count of 2^60 is
    // reported as a mismatch, not as a read failure. Names longer than 64 bytes are quoted to 64
    // bytes plus their stored length. Cases cut after the first record's data have model_unchanged
    // false, since earlier tensors may already be replaced.
    const std::vector<Refusal> refusals = {
        {"three bytes", [](B b, L) { return b.substr(0, 3); }, "Invalid ZORUVERO checkpoint magic",
         true},
        {"empty", [](B, L) { return std::string(); }, "Invalid ZORUVERO checkpoint magic", true},
        {"other magic", [](B b, L) { return "DKRCP231" + b.substr(8); },
         "Invalid ZORUVERO checkpoint magic", true},
        {"magic only", [](B b, L) { return b.substr(0, 8); }, "Checkpoint read failed", true},
        {"version 2", [](B b, L) { return patched<uint32_t>(b, 8, 2); },
         "Unsupported ZORUVERO checkpoint version", true},
        {"version 0", [](B b, L) { return patched<uint32_t>(b, 8, 0); },
         "Unsupported ZORUVERO checkpoint version", true},
        // Every architecture number is read before any is compared.
        {"cut in the architecture",
         [](B b, L) { return patched<uint64_t>(b, 12, 9).substr(0, 40); }, "Checkpoint read failed",
         true},
        {"vocabulary", [](B b, L) { return patched<uint64_t>(b, 12, 8); },
         "Checkpoint model architecture mismatch", true},
        {"layers", [](B b, L) { return patched<uint64_t>(b, 52, 2); },
         "Checkpoint model architecture mismatch", true},
        {"bias byte 2", [](B b, L) { return patched<uint8_t>(b, 60, 2); },
         "Checkpoint model architecture mismatch", true},
        {"bias byte 0", [](B b, L) { return patched<uint8_t>(b, 60, 0); },
         "Checkpoint model architecture mismatch", true},
        {"cut in the bias byte", [](B b, L) { return b.substr(0, 60); }, "Checkpoint read failed",
         true},
        {"parameter count", [](B b, L) { return patched<uint64_t>(b, 61, 18); },
         "Checkpoint model parameter count mismatch", true},
        {"cut in the count", [](B b, L) { return b.substr(0, 65); }, "Checkpoint read failed",
         true},
        {"rank", [&](B b, L) { return patched<uint64_t>(b, first.rank_at, 1); },
         "Checkpoint tensor rank mismatch", true},
        {"huge rank",
         [&](B b, L) { return patched<uint64_t>(b, first.rank_at, uint64_t{1} << 62); },
         "Checkpoint tensor rank mismatch", true},
        {"dimension", [&](B b, L) { return patched<uint64_t>(b, first.dims_at + 8, 5); },
         "Checkpoint tensor shape mismatch", true},
        {"element count", [&](B b, L) { return patched<uint64_t>(b, first.numel_at, 27); },
         "Checkpoint tensor element count mismatch", true},
        // The element count is compared before the byte count, after both are read.
        {"both counts",
         [&](B b, L) {
             return patched<uint64_t>(patched<uint64_t>(b, first.numel_at, 27), first.nbytes_at, 1);
         },
         "Checkpoint tensor element count mismatch", true},
        {"byte count",
         [&](B b, L) { return patched<uint64_t>(b, first.nbytes_at, uint64_t{1} << 60); },
         "Checkpoint tensor byte size mismatch", true},
        {"cut in the record sizes", [&](B b, L) { return b.substr(0, first.numel_at + 3); },
         "Checkpoint read failed", true},
        {"cut in the first data", [&](B b, L) { return b.substr(0, first.data_at + 5); },
         "Failed to read model tensor", false},
        {"cut in the third record", [&](B b, L) { return b.substr(0, third.dims_at + 4); },
         "Checkpoint read failed", false},
        {"cut in the name length", [](B b, L l) { return b.substr(0, l.name_length_at + 7); },
         "Checkpoint read failed", false},
        // Of a name that cannot match only the 64 bytes a message quotes are read.
        {"huge name length",
         [](B b, L l) { return named(b, l, uint64_t{1} << 62, std::string(100, 'N')); },
         "Checkpoint optimizer type mismatch: " + std::string(64, 'N') +
             "... (4611686018427387904 bytes) vs SGD",
         false},
        {"name of 65 bytes", [](B b, L l) { return named(b, l, 65, std::string(65, 'N')); },
         "Checkpoint optimizer type mismatch: " + std::string(64, 'N') + "... (65 bytes) vs SGD",
         false},
        {"name of 64 bytes", [](B b, L l) { return named(b, l, 64, std::string(64, 'N')); },
         "Checkpoint optimizer type mismatch: " + std::string(64, 'N') + " vs SGD", false},
        {"huge name length, file ends before 64 bytes",
         [](B b, L l) { return named(b, l, uint64_t{1} << 62, std::string(63, 'N')); },
         "Checkpoint string read failed", false},
        {"cut in the name", [](B b, L l) { return b.substr(0, l.name_at + 2); },
         "Checkpoint string read failed", false},
        {"other name", [](B b, L l) { return patched<char>(b, l.name_at + 2, 'T'); },
         "Checkpoint optimizer type mismatch: SGT vs SGD", false},
        {"name with other bytes",
         [](B b, L l) {
             // Example: the name SGD becomes a newline, a 0xFF byte and D; the message shows the
             // first two as \x0A and \xFF in uppercase hex and keeps D as it is.
             return patched<char>(patched<char>(b, l.name_at, '\n'), l.name_at + 1, '\xff');
         },
         "Checkpoint optimizer type mismatch: \\x0A\\xFFD vs SGD", false},
        {"empty name",
         [](B b, L l) { return patched<uint64_t>(b, l.name_length_at, 0).erase(l.name_at, 3); },
         "Checkpoint optimizer type mismatch:  vs SGD", false},
        {"cut in the state", [](B b, L l) { return b.substr(0, l.state_at + 6); },
         "Failed to read optimizer checkpoint state", false},
        {"state count", [&](B b, L) { return patched<uint64_t>(b, state_count_at, 3); },
         "SGD checkpoint parameter count mismatch", false},
        {"stored learning rate NaN",
         [](B b, L l) {
             // The stored learning rate is the first of the state's three leading floats; a NaN
             // there must be refused by the optimizer's own check.
             return patched<float>(b, l.state_at, std::numeric_limits<float>::quiet_NaN());
         },
         "SGD checkpoint learning_rate must be finite and greater than zero", false},
        {"state flag 2", [&](B b, L) { return patched<uint8_t>(b, state_count_at + 8, 2); },
         "SGD checkpoint state flag must be 0 or 1", false},
        {"huge vector",
         [&](B b, L) { return patched<uint64_t>(b, first_vector_at, uint64_t{1} << 61); },
         "Failed to read optimizer vector", false},
        {"cut in the metadata", [](B b, L l) { return b.substr(0, l.metadata_at + 20); },
         "Checkpoint read failed", false},
        {"no has_best_model byte", [](B b, L) { return b.substr(0, b.size() - 1); },
         "Checkpoint read failed", false},
    };

    // Each case loads into a new run, so one refusal leaves nothing behind for the next.
    // global_step must stay 0 in every case, even when only the final byte is missing, so no
    // stored counter is applied from a file that fails.
    for (const Refusal& r : refusals) {
        TrainingRun loading(TrainingRun::Momentum);
        const std::vector<std::vector<float>> before = loading.parameters();
        write_file(dir.file("bad"), r.make(good, at));
        expect_error<std::runtime_error>([&] { loading.trainer->load_checkpoint(dir.file("bad")); },
                                         r.message);
        if (r.model_unchanged) expect_same(loading.parameters(), before, r.name);
        EXPECT_EQ(loading.trainer->global_step(), 0u) << r.name;
    }
}

// The optimizer name comes after the tensors, so an Adam run loading an SGD file has its
// parameters replaced before the refusal, while its optimizer state is untouched, as step_count 0
// shows.
TEST(CheckpointFile, AnOptimizerOfAnotherKindIsFoundAfterTheTensors) {
    TrainingRun saved(TrainingRun::Momentum);
    saved.trainer->train_epoch(training_data());
    TempDir dir;
    saved.trainer->save_checkpoint(dir.file("sgd"));
    TrainingRun adam(TrainingRun::AdamRule);
    expect_error<std::runtime_error>([&] { adam.trainer->load_checkpoint(dir.file("sgd")); },
                                     "Checkpoint optimizer type mismatch: SGD vs Adam");
    expect_same(adam.parameters(), saved.parameters(), "tensors replaced");
    EXPECT_EQ(dynamic_cast<Adam&>(*adam.optimizer).step_count(), 0u);
}

// A file saved with biases is loaded into a model built without them: it is refused at the header
// as an architecture mismatch, and every parameter keeps its value.
TEST(CheckpointFile, AModelWithoutBiasesRefusesAFileWithThem) {
    TrainingRun saved(TrainingRun::Momentum);
    TempDir dir;
    saved.trainer->save_checkpoint(dir.file("c"));
    TrainingRun plain(TrainingRun::Momentum, TrainerConfig(), false);
    const auto before = plain.parameters();
    expect_error<std::runtime_error>([&] { plain.trainer->load_checkpoint(dir.file("c")); },
                                     "Checkpoint model architecture mismatch");
    expect_same(plain.parameters(), before, "unchanged");
}

// Each open failure carries the path exactly as given, with no '..' resolved, together with the
// errno of the failed open.
TEST(CheckpointFile, OpenFailuresNameThePathAsPassed) {
    TempDir dir;
    TrainingRun run(TrainingRun::Momentum);
    // The directory named before '..' does not exist, so the path fails with ENOENT even though it
    // leads back into dir.
    const std::string missing = dir.file("missing") + "/../missing/c";
    expect_file_error([&] { run.trainer->save_checkpoint(missing); },
                      "Cannot open checkpoint for writing: " + missing, missing, ENOENT);
    expect_file_error([&] { run.trainer->save_checkpoint(dir.path()); },
                      "Cannot open checkpoint for writing: " + dir.path().string(),
                      dir.path().string(), EISDIR);
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // Expected errno for each path when opened for reading; the FIFO gives EINVAL.
    const std::pair<std::string, int> refused[] = {
        {missing, ENOENT}, {dir.path().string(), EISDIR}, {dir.file("fifo"), EINVAL}};
    for (const auto& [path, error] : refused) {
        // A FIFO is refused without waiting for a writer.
        expect_file_error([&] { run.trainer->load_checkpoint(path); },
                          "Cannot open checkpoint for reading: " + path, path, error);
    }
    // No failed save left a file behind: the FIFO is the only entry in the directory.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"fifo"});
}

// /dev/full accepts the open but fails writes with ENOSPC, so the error comes from the write, not
// the open.
TEST(CheckpointFile, AFullDiskIsReportedAndKeepsTheEarlierFile) {
    TrainingRun run(TrainingRun::AdamRule);
    expect_file_error([&] { run.trainer->save_checkpoint("/dev/full"); }, "Checkpoint write failed",
                      "/dev/full", ENOSPC);

    // A target that is a link to the full device: the good file beside it is untouched.
    TempDir dir;
    run.trainer->save_checkpoint(dir.file("good"));
    const std::string good = read_file(dir.file("good"));
    // Saving through this link reaches /dev/full, so the save fails on write.
    ASSERT_EQ(::symlink("/dev/full", dir.file("full").c_str()), 0);
    run.trainer->train_epoch(training_data());
    expect_file_error([&] { run.trainer->save_checkpoint(dir.file("full")); },
                      "Checkpoint write failed", dir.file("full"), ENOSPC);
    EXPECT_EQ(read_file(dir.file("good")), good);
    // Only the link and the good file remain, so the failed save left no other file in the
    // directory.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"full", "good"}));
}

}  // namespace
}  // namespace dakro
