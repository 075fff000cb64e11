// Reads arbitrary bytes as a weights file for a small model with biases. The first byte chooses
// the file: 0 takes the rest of the input as it is; any other value lays the rest over a valid
// file of the model, starting at the offset in the next two bytes, so that the fuzzer reaches
// the records without having to find the header first. A refusal must be one of the reader's
// messages; a file that loads must leave every parameter's shape as it was, and saving the model
// again must give back the file's bytes up to the end of its last record.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "nn/language_model.h"
#include "python/weights_file.h"
#include "tests/fuzz/fuzz_support.h"

using dakro::LanguageModel;
using dakro::Shape;
using dakro::Tensor;
using dakro::fuzz::require;

namespace {

LanguageModel& model() {
    static LanguageModel m(10, 8, 4, 2, 8, 1, true);
    return m;
}

std::vector<char> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

std::vector<char> valid;
std::vector<Shape> shapes;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dakro::fuzz::enter_scratch_directory("dakro-fuzz-weights");
    dakro::python::write_weights_file(model(), "valid.weights");
    valid = read_all("valid.weights");
    for (const Tensor* p : model().parameters()) shapes.push_back(p->shape());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> file;
    if (size > 0 && data[0] == 0) {
        file.assign(data + 1, data + size);
    } else if (size >= 3) {
        const size_t offset =
            (static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8) % (valid.size() + 1);
        file = valid;
        file.resize(std::max(file.size(), offset + (size - 3)));
        std::memcpy(file.data() + offset, data + 3, size - 3);
    } else {
        return 0;
    }
    dakro::fuzz::write_input("input.weights", reinterpret_cast<const uint8_t*>(file.data()),
                             file.size());
    const bool loaded = dakro::fuzz::load_unless_refused([] {
                            dakro::python::read_weights_file(model(), "input.weights");
                            return true;
                        }).has_value();
    const std::vector<Tensor*> params = model().parameters();
    for (size_t i = 0; i < params.size(); ++i) require(params[i]->shape() == shapes[i]);
    if (!loaded) return 0;
    dakro::python::write_weights_file(model(), "again.weights");
    const std::vector<char> again = read_all("again.weights");
    require(again.size() == valid.size() && again.size() <= file.size());
    require(std::equal(again.begin(), again.end(), file.begin()));
    return 0;
}
