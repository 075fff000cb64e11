/*
 * Binds the BPE tokenizer and its config: training from one corpus string or from a list of
 * documents, encoding text to TokenIds, decoding them, and saving or loading through file_call.
 * The tokenizer class is also published as Tokenizer.
 */
#include <pybind11/stl.h>

#include "python/bindings.h"
#include "python/convert.h"
#include "tokenizer/bpe_tokenizer.h"

namespace dakro::python {

void register_tokenizer(py::module_& m) {
    using Config = BPETokenizer::Config;
    bind_class<Config>(m, "BPETokenizerConfig")
        .def(py::init<>())
        .def_readwrite("vocab_size", &Config::vocab_size)
        .def_readwrite("min_frequency", &Config::min_frequency)
        .def_readwrite("add_bos", &Config::add_bos)
        .def_readwrite("add_eos", &Config::add_eos);

    // The vocab_size() method is computed from vocabulary(), not read from the config field of the
    // same name.
    bind_class<BPETokenizer>(m, "BPETokenizer")
        .def(py::init<>())
        .def(py::init<const Config&>(), py::arg("config"))
        .def(
            "train", [](BPETokenizer& t, const std::string& corpus) { t.train(corpus); },
            py::arg("corpus"))
        .def(
            "train_documents",
            [](BPETokenizer& t, const std::vector<std::string>& documents) { t.train(documents); },
            py::arg("documents"))
        .def(
            "encode",
            [](const BPETokenizer& t, const std::string& text) { return TokenIds{t.encode(text)}; },
            py::arg("text"))
        .def(
            "encode",
            [](const BPETokenizer& t, const std::string& text, bool add_bos, bool add_eos) {
                // Neither flag has a default, so encode(text) always uses the one-argument
                // overload, and a call with flags must give both.
                return TokenIds{t.encode(text, add_bos, add_eos)};
            },
            py::arg("text"), py::arg("add_bos"), py::arg("add_eos"))
        .def(
            "decode",
            [](const BPETokenizer& t, const TokenIds& ids) { return t.decode(ids.values); },
            py::arg("ids"))
        .def(
            "save",
            [](const BPETokenizer& t, const std::string& path) {
                const PythonInterrupts interrupt;
                file_call([&] { t.save(path); });
            },
            py::arg("path"))
        .def_static(
            "load",
            [](const std::string& path) {
                // load is static and returns a new tokenizer; file_call passes the lambda's return
                // value through.
                return file_call([&] { return BPETokenizer::load(path); });
            },
            py::arg("path"))
        .def("trained", by_ref(&BPETokenizer::trained))
        .def("merge_count", by_ref(&BPETokenizer::merge_count))
        .def("vocab_size", [](const BPETokenizer& t) { return t.vocabulary().size(); })
        .def("vocabulary", [](const BPETokenizer& t) { return t.vocabulary().tokens(); });

    // This is an alias, not a subclass: Tokenizer and BPETokenizer are the same class object, so
    // isinstance works with either name.
    m.attr("Tokenizer") = m.attr("BPETokenizer");
}

}  // namespace dakro::python
