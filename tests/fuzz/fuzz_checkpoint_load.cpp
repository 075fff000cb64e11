// Reads arbitrary bytes as a checkpoint for a small model with biases and a trained optimizer.
// The first byte chooses the optimizer (bit 0: SGD with momentum or Adam) and the file (bit 1
// clear: the rest of the input as it is; set: the rest laid over a valid checkpoint of that
// optimizer, starting at the offset in the next two bytes, so that the fuzzer reaches the records
// and the state block without having to find the header first). A refusal must be one of the
// reader's messages; a file that loads must leave every parameter's shape as it was, saving again
// must give back the file's bytes up to the optimizer's state block, and a second load and save
// of that file must give the same bytes again.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "nn/language_model.h"
#include "tests/fuzz/fuzz_support.h"
#include "train/adam.h"
#include "train/checkpoint_engine.h"
#include "train/sgd.h"
#include "train/trainer.h"

using dakro::fuzz::require;

namespace {

struct Subject {
    explicit Subject(bool adam) : model(10, 8, 4, 2, 8, 1, true) {
        if (adam) {
            optimizer = std::make_unique<dakro::Adam>(0.01f, 0.9f, 0.999f, 1e-8f, 0.0f);
        } else {
            optimizer = std::make_unique<dakro::SGD>(0.05f, 0.9f, 0.0f);
        }
        dakro::Trainer trainer(model, *optimizer, dakro::TrainerConfig());
        dakro::CausalLMDataset data(0, -100);
        data.add_sequence({1, 2, 3, 4, 5});
        data.add_sequence({9, 8, 7});
        trainer.train_epoch(data);
        const std::string name = adam ? "valid-adam.ckpt" : "valid-sgd.ckpt";
        trainer.save_checkpoint(name);
        std::ifstream in(name, std::ios::binary);
        valid.assign(std::istreambuf_iterator<char>(in), {});
        for (const dakro::Tensor* p : model.parameters()) shapes.push_back(p->shape());
        // The model's part of the file: the head, the records and the optimizer's name.
        model_part = 69;
        for (const dakro::Tensor* p : model.parameters()) {
            model_part += 8 * (3 + p->ndim()) + p->nbytes();
        }
        model_part += 8 + std::strlen(optimizer->type_name());
    }

    dakro::LanguageModel model;
    std::unique_ptr<dakro::Optimizer> optimizer;
    std::vector<char> valid;
    std::vector<dakro::Shape> shapes;
    size_t model_part = 0;
};

Subject& subject(bool adam) {
    static Subject sgd(false);
    static Subject with_adam(true);
    return adam ? with_adam : sgd;
}

std::vector<char> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dakro::fuzz::enter_scratch_directory("dakro-fuzz-checkpoint");
    subject(false);
    subject(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Subject& s = subject((data[0] & 1) != 0);
    std::vector<char> file;
    if ((data[0] & 2) == 0) {
        file.assign(data + 1, data + size);
    } else if (size >= 3) {
        const size_t offset = (static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8) %
                              (s.valid.size() + 1);
        file = s.valid;
        file.resize(std::max(file.size(), offset + (size - 3)));
        std::memcpy(file.data() + offset, data + 3, size - 3);
    } else {
        return 0;
    }
    dakro::fuzz::write_input("input.ckpt", reinterpret_cast<const uint8_t*>(file.data()),
                             file.size());
    const auto metadata = dakro::fuzz::load_unless_refused(
        [&] { return dakro::CheckpointEngine::load("input.ckpt", s.model, *s.optimizer); });
    const std::vector<dakro::Tensor*> params = s.model.parameters();
    for (size_t i = 0; i < params.size(); ++i) require(params[i]->shape() == s.shapes[i]);
    if (!metadata) return 0;

    dakro::CheckpointEngine::save("again.ckpt", s.model, *s.optimizer, *metadata);
    const std::vector<char> again = read_all("again.ckpt");
    require(again.size() >= s.model_part && file.size() >= s.model_part);
    require(std::equal(again.begin(), again.begin() + static_cast<std::ptrdiff_t>(s.model_part),
                       file.begin()));
    const dakro::CheckpointMetadata reread =
        dakro::CheckpointEngine::load("again.ckpt", s.model, *s.optimizer);
    dakro::CheckpointEngine::save("third.ckpt", s.model, *s.optimizer, reread);
    require(read_all("third.ckpt") == again);
    return 0;
}
