/*
 * Binds training to Python: a writable TrainerConfig, read-only TrainingMetrics, a TrainingHistory
 * of metric records, and a Trainer built from a model, an optimizer and a config. Construction
 * goes through make_trainer, which adds an optimizer-to-model lifetime link when the trainer
 * registers parameters; keep_alive then ties the trainer to both. Training, evaluation and
 * checkpoint saving hold a PythonInterrupts guard, and the accessors hand out references tied to
 * the trainer or to the existing model and optimizer wrappers.
 */
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "python/bindings.h"
#include "train/trainer.h"

namespace dakro::python {

namespace {

// Builds the engine trainer, which registers the model's parameters with the optimizer: from
// then on the optimizer holds pointers into the model, so its Python object keeps the model's
// alive. A construction that fails registers nothing, so nothing is linked.
std::unique_ptr<Trainer> make_trainer(LanguageModel& model, Optimizer& optimizer,
                                      const TrainerConfig& config) {
    // Only the count is compared. A change from, say, 0 to 12 links the objects, while a
    // construction that leaves the count unchanged links nothing.
    const uint64_t before = optimizer.parameter_count();
    auto trainer = std::make_unique<Trainer>(model, optimizer, config);
    // keep_alive_impl takes the nurse first and the patient second, so the model stays alive as
    // long as the optimizer's Python object.
    if (optimizer.parameter_count() != before) {
        // Both objects are registered instances already: the casts find them by address.
        py::detail::keep_alive_impl(py::cast(&optimizer, py::return_value_policy::reference),
                                    py::cast(&model, py::return_value_policy::reference));
    }
    // The unique_ptr is handed to py::init, which makes the Python Trainer own the new object.
    return trainer;
}

}  // namespace

void register_trainer(py::module_& m) {
    // The fields are read-write, so settings changed on a config before construction are what
    // make_trainer receives.
    bind_class<TrainerConfig>(m, "TrainerConfig")
        .def(py::init<>())
        .def_readwrite("epochs", &TrainerConfig::epochs)
        .def_readwrite("batch_size", &TrainerConfig::batch_size)
        .def_readwrite("gradient_accumulation_steps", &TrainerConfig::gradient_accumulation_steps)
        .def_readwrite("drop_last", &TrainerConfig::drop_last)
        .def_readwrite("log_every", &TrainerConfig::log_every)
        .def_readwrite("ignore_index", &TrainerConfig::ignore_index)
        .def_readwrite("max_grad_norm", &TrainerConfig::max_grad_norm)
        .def_readwrite("evaluate_each_epoch", &TrainerConfig::evaluate_each_epoch)
        .def_readwrite("early_stopping", &TrainerConfig::early_stopping)
        .def_readwrite("early_stopping_patience", &TrainerConfig::early_stopping_patience)
        .def_readwrite("early_stopping_min_delta", &TrainerConfig::early_stopping_min_delta)
        .def_readwrite("keep_best_model", &TrainerConfig::keep_best_model);

    // Metric fields are read-only from Python; the default constructor lets Python make a blank
    // record, for example to pass to TrainingHistory.add.
    bind_class<TrainingMetrics>(m, "TrainingMetrics")
        .def(py::init<>())
        .def_readonly("loss", &TrainingMetrics::loss)
        .def_readonly("eval_loss", &TrainingMetrics::eval_loss)
        .def_readonly("perplexity", &TrainingMetrics::perplexity)
        .def_readonly("eval_perplexity", &TrainingMetrics::eval_perplexity)
        .def_readonly("loss_reduction", &TrainingMetrics::loss_reduction)
        .def_readonly("learning_rate", &TrainingMetrics::learning_rate)
        .def_readonly("tokens", &TrainingMetrics::tokens)
        .def_readonly("batches", &TrainingMetrics::batches)
        .def_readonly("optimizer_steps", &TrainingMetrics::optimizer_steps)
        .def_readonly("epoch", &TrainingMetrics::epoch)
        .def_readonly("global_step", &TrainingMetrics::global_step)
        .def_readonly("epoch_seconds", &TrainingMetrics::epoch_seconds)
        .def_readonly("tokens_per_second", &TrainingMetrics::tokens_per_second)
        .def_readonly("batches_per_second", &TrainingMetrics::batches_per_second)
        .def_readonly("gradient_norm", &TrainingMetrics::gradient_norm)
        .def_readonly("clipped_gradient_norm", &TrainingMetrics::clipped_gradient_norm)
        .def_readonly("gradient_clipped", &TrainingMetrics::gradient_clipped)
        .def_readonly("gradient_finite", &TrainingMetrics::gradient_finite)
        .def_readonly("loss_finite", &TrainingMetrics::loss_finite)
        .def_readonly("is_best", &TrainingMetrics::is_best)
        .def_readonly("early_stopped", &TrainingMetrics::early_stopped)
        .def_readonly("bad_epochs", &TrainingMetrics::bad_epochs);

    // at() and records() return copies, which stay as they are when the history changes.
    bind_class<TrainingHistory>(m, "TrainingHistory")
        .def(py::init<>())
        .def("clear", [](TrainingHistory& h) { h.clear(); })
        .def("add", [](TrainingHistory& h, const TrainingMetrics& record) { h.add(record); })
        .def("size", [](const TrainingHistory& h) { return h.size(); })
        .def("empty", [](const TrainingHistory& h) { return h.empty(); })
        .def("at",
             [](const TrainingHistory& h, size_t index) { return TrainingMetrics(h.at(index)); })
        .def("records", [](const TrainingHistory& h) { return h.records(); });

    // The trainer keeps its model and optimizer alive; history, last_metrics and config are the
    // trainer's own and keep it alive.
    const auto own = py::return_value_policy::reference_internal;
    // For a constructor, keep_alive index 1 is the new Trainer, 2 the model and 3 the optimizer,
    // so the trainer keeps both arguments alive. model() and optimizer() further down use a plain
    // reference policy, because pybind11 returns the existing wrappers for these registered
    // addresses and the trainer already keeps them alive.
    bind_class<Trainer>(m, "Trainer")
        .def(py::init(&make_trainer), py::keep_alive<1, 2>(), py::keep_alive<1, 3>(),
             py::arg("model"), py::arg("optimizer"),
             py::arg_v("config", TrainerConfig(), "TrainerConfig()"))
        // Pending signals are seen between batches: Ctrl-C stops a call within one batch.
        .def("train_epoch",
             [](Trainer& t, const CausalLMDataset& train) {
                 const PythonInterrupts interrupt;
                 // The lambda returns by value, so each call's result reaches Python as its own
                 // copy, unaffected by the trainer's later state.
                 return t.train_epoch(train);
             })
        .def("fit",
             [](Trainer& t, const CausalLMDataset& train) {
                 const PythonInterrupts interrupt;
                 // fit with a training dataset and fit with training plus validation datasets are
                 // two overloads, chosen by argument count.
                 return t.fit(train);
             })
        .def("fit",
             [](Trainer& t, const CausalLMDataset& train, const CausalLMDataset& validation) {
                 const PythonInterrupts interrupt;
                 return t.fit(train, validation);
             })
        .def("evaluate",
             [](Trainer& t, const CausalLMDataset& dataset) {
                 const PythonInterrupts interrupt;
                 return t.evaluate(dataset);
             })
        // No Python class converts to the native callback interface, so every call from Python
        // fails argument matching.
        .def("add_callback",
             [](Trainer& t, TrainerCallback& callback) { t.add_callback(callback); })
        .def("clear_callbacks", [](Trainer& t) { t.clear_callbacks(); })
        .def(
            "history", [](Trainer& t) -> TrainingHistory& { return t.history(); }, own)
        .def("has_best_model", [](const Trainer& t) { return t.has_best_model(); })
        .def("best_eval_loss", [](const Trainer& t) { return t.best_eval_loss(); })
        .def("restore_best_model", [](Trainer& t) { t.restore_best_model(); })
        .def("current_epoch", [](const Trainer& t) { return t.current_epoch(); })
        .def("global_step", [](const Trainer& t) { return t.global_step(); })
        .def(
            "last_metrics",
            [](const Trainer& t) -> const TrainingMetrics& { return t.last_metrics(); }, own)
        .def(
            "model", [](Trainer& t) -> LanguageModel& { return t.model(); },
            py::return_value_policy::reference)
        .def(
            "optimizer", [](Trainer& t) -> Optimizer& { return t.optimizer(); },
            py::return_value_policy::reference)
        .def(
            "config", [](Trainer& t) -> TrainerConfig& { return t.config(); }, own)
        .def(
            "save_checkpoint",
            [](const Trainer& t, const std::string& path) {
                const PythonInterrupts interrupt;
                // file_call wraps both checkpoint calls, as it does for the model weights and
                // tokenizer files.
                file_call([&] { t.save_checkpoint(path); });
            },
            py::arg("path"))
        .def(
            "load_checkpoint",
            [](Trainer& t, const std::string& path) {
                file_call([&] { t.load_checkpoint(path); });
            },
            py::arg("path"));
}

}  // namespace dakro::python
