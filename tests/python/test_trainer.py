"""The training classes: TrainerConfig, TrainingMetrics, TrainingHistory and Trainer, their
conversions, what is a copy and what is the trainer's own, and who keeps whom alive."""

import gc
import weakref

import pytest

import _zoruvero as z
from float32_reference import f32

SIZES = (10, 8, 4, 2, 8, 1)
SEQUENCES = [[1, 2, 3, 4], [5, 6, 7], [8, 9, 1, 2, 3], [4, 0], [9, 8, 7, 6]]


def dataset(sequences=SEQUENCES):
    d = z.CausalLMDataset()
    for s in sequences:
        d.add_sequence(s)
    return d


def flat(t):
    out = t.tolist()
    while out and isinstance(out[0], list):
        out = [x for row in out for x in row]
    return out


def trainer(optimizer=None, **settings):
    config = z.TrainerConfig()
    for name, value in settings.items():
        setattr(config, name, value)
    return z.Trainer(z.LanguageModel(*SIZES), optimizer or z.Adam(0.01), config)


def properties(cls):
    return [name for name, value in vars(cls).items() if isinstance(value, property)]


# ---- TrainerConfig

CONFIG_DEFAULTS = [
    ("epochs", 1), ("batch_size", 1), ("gradient_accumulation_steps", 1), ("drop_last", False),
    ("log_every", 1), ("ignore_index", -100), ("max_grad_norm", 0.0),
    ("evaluate_each_epoch", False), ("early_stopping", False), ("early_stopping_patience", 3),
    ("early_stopping_min_delta", 0.0), ("keep_best_model", False),
]


def test_config_fields_defaults_and_order():
    c = z.TrainerConfig()
    assert properties(z.TrainerConfig) == [name for name, _ in CONFIG_DEFAULTS]
    for name, default in CONFIG_DEFAULTS:
        value = getattr(c, name)
        assert value == default and type(value) is type(default), name


@pytest.mark.parametrize("name, value", [
    ("epochs", -1), ("batch_size", 1.0), ("early_stopping_patience", 2**64),
    ("ignore_index", 2**63), ("max_grad_norm", "1"), ("ignore_index", 0.5),
])
def test_config_assignments_that_do_not_convert(name, value):
    c = z.TrainerConfig()
    with pytest.raises(TypeError):
        setattr(c, name, value)


def test_config_assignments_are_stored_unchecked_and_floats_rounded():
    c = z.TrainerConfig()
    c.epochs = 0
    c.max_grad_norm = 0.1
    c.early_stopping_min_delta = -5
    c.ignore_index = -(2**63)
    assert (c.epochs, c.ignore_index) == (0, -(2**63))
    assert c.max_grad_norm == f32(0.1) != 0.1
    assert c.early_stopping_min_delta == -5.0
    with pytest.raises(ValueError, match=r"^Trainer: epochs must be greater than zero$"):
        z.Trainer(z.LanguageModel(*SIZES), z.SGD(), c)


# ---- TrainingMetrics and TrainingHistory

METRICS = [
    "loss", "eval_loss", "perplexity", "eval_perplexity", "loss_reduction", "learning_rate",
    "tokens", "batches", "optimizer_steps", "epoch", "global_step", "epoch_seconds",
    "tokens_per_second", "batches_per_second", "gradient_norm", "clipped_gradient_norm",
    "gradient_clipped", "gradient_finite", "loss_finite", "is_best", "early_stopped",
    "bad_epochs",
]


def test_metrics_fields_order_and_defaults():
    m = z.TrainingMetrics()
    assert properties(z.TrainingMetrics) == METRICS
    for name in METRICS:
        expected = name in ("gradient_finite", "loss_finite")
        assert getattr(m, name) == expected, name
    assert type(m.tokens) is int and type(m.loss) is float and type(m.is_best) is bool
    with pytest.raises(AttributeError):
        m.loss = 1.0


def test_history_holds_copies():
    h = z.TrainingHistory()
    assert h.empty() and h.size() == 0
    with pytest.raises(IndexError, match="^vector$"):
        h.at(0)
    t = trainer()
    t.fit(dataset())
    record = t.last_metrics()
    h.add(record)
    h.add(z.TrainingMetrics())
    assert h.size() == 2 and not h.empty()
    first = h.at(0)
    listed = h.records()
    assert [r.epoch for r in listed] == [1, 0]
    h.clear()
    assert first.epoch == 1 and first.loss == record.loss and listed[0].loss == record.loss
    assert h.size() == 0
    with pytest.raises(TypeError):
        h.at(-1)
    with pytest.raises(TypeError):
        h.add(None)


# ---- Trainer

def test_trainer_returns_the_very_objects_it_was_built_with():
    model, adam = z.LanguageModel(*SIZES), z.Adam()
    t = z.Trainer(model, adam)
    assert t.model() is model and t.optimizer() is adam and type(t.optimizer()) is z.Adam
    assert adam.parameter_count() == len(model.parameters())
    sgd = z.SGD()
    assert type(z.Trainer(model, sgd, z.TrainerConfig()).optimizer()) is z.SGD


@pytest.mark.parametrize("change, message", [
    (lambda c: setattr(c, "batch_size", 0), "Trainer: batch_size must be greater than zero"),
    (lambda c: setattr(c, "max_grad_norm", float("nan")),
     "Trainer: max_grad_norm must be finite and >= 0"),
    (lambda c: setattr(c, "early_stopping_min_delta", -1.0),
     "Trainer: invalid early_stopping_min_delta"),
    (lambda c: (setattr(c, "early_stopping", True), setattr(c, "early_stopping_patience", 0)),
     "Trainer: early_stopping_patience must be > 0"),
])
def test_a_refused_config_leaves_the_optimizer_as_it_was(change, message):
    c = z.TrainerConfig()
    change(c)
    sgd = z.SGD()
    with pytest.raises(ValueError) as info:
        z.Trainer(z.LanguageModel(*SIZES), sgd, c)
    assert str(info.value) == message
    assert sgd.parameter_count() == 0


@pytest.mark.parametrize("args", [
    (None, z.SGD()), (z.LanguageModel(*SIZES), None), (z.LanguageModel(*SIZES), z.SGD(), None),
    (z.LanguageModel(*SIZES), z.Optimizer),
])
def test_constructor_argument_mismatches(args):
    with pytest.raises(TypeError):
        z.Trainer(*args)


def test_a_trainer_keeps_its_model_and_optimizer_alive():
    t = trainer(z.SGD(0.1))
    model, optimizer = weakref.ref(t.model()), weakref.ref(t.optimizer())
    gc.collect()
    assert model() is not None and optimizer() is not None
    first = t.train_epoch(dataset())
    assert t.train_epoch(dataset()).loss < first.loss

    # Without the trainer, the optimizer still holds the model's tensors and keeps it alive.
    kept = t.optimizer()
    ids = z.tensor_int32([1, 2, 3])
    before = flat(t.model().forward(ids))
    del t
    gc.collect()
    assert model() is not None
    model().forward(ids).sum().backward()
    kept.step()
    assert flat(model().forward(ids)) != before
    del kept
    gc.collect()
    assert model() is None and optimizer() is None


def test_a_failed_registration_leaves_the_optimizer_as_it_was():
    """Parameter 5 is refused; the optimizer keeps its own parameter and the moments of its step,
    as a twin that never met the model does, and holds nothing that keeps the model alive."""
    m = z.LanguageModel(*SIZES)
    m.parameters()[5].requires_grad_(False)
    optimizers = []
    for _ in range(2):
        own = z.ones([3])
        own.requires_grad_()
        adam = z.Adam(0.1)
        adam.add_parameter(own)
        (own * own).sum().backward()
        adam.step()
        optimizers.append((adam, own))
    (adam, own), (twin, twin_own) = optimizers
    with pytest.raises(RuntimeError, match="^Optimizer: parameter must require gradients$"):
        z.Trainer(m, adam)
    assert adam.parameter_count() == 1 and adam.step_count() == 1
    for optimizer in (adam, twin):
        optimizer.step()
    assert flat(own) == flat(twin_own)
    model = weakref.ref(m)
    del m
    gc.collect()
    assert model() is None


def test_history_last_metrics_and_config_are_the_trainers_own():
    t = trainer(batch_size=2)
    history, last, config = t.history(), t.last_metrics(), t.config()
    config.epochs = 3  # trains up to three epochs in all, unchecked
    result = t.fit(dataset())
    assert t.current_epoch() == 3 and history.size() == 3
    assert last.epoch == 3 and last.loss == result.loss
    assert t.global_step() == 9 == result.global_step
    record = history.at(0)
    history.clear()
    assert t.history().size() == 0 and record.epoch == 1
    history.add(record)
    assert t.history().at(0).epoch == 1

    # The objects outlive the script's reference to the trainer.
    owner = weakref.ref(t)
    del t
    gc.collect()
    assert owner() is not None
    assert config.epochs == 3 and last.epoch == 3
    del history, last, config
    gc.collect()
    assert owner() is None


def test_fit_overloads_are_chosen_by_the_number_of_datasets():
    t = trainer(epochs=2)
    alone = t.fit(dataset())
    assert alone.eval_loss == 0.0 and not alone.is_best
    with_validation = trainer(epochs=2).fit(dataset(), dataset(SEQUENCES[:2]))
    assert with_validation.eval_loss > 0.0 and with_validation.is_best
    assert with_validation.eval_perplexity == pytest.approx(
        2.718281828459045 ** with_validation.eval_loss, rel=1e-6)
    with pytest.raises(TypeError):
        t.fit(dataset(), dataset(), dataset())
    with pytest.raises(TypeError):
        t.fit(None)
    with pytest.raises(TypeError):
        t.fit(dataset(), None)
    with pytest.raises(TypeError):
        t.fit(train=dataset())  # positional only


def test_metrics_of_an_epoch_with_clipping():
    t = trainer(z.SGD(0.1), batch_size=2, gradient_accumulation_steps=2, max_grad_norm=1e-3)
    m = t.train_epoch(dataset())
    # Five sequences in three batches: windows of two and one.
    assert (m.batches, m.optimizer_steps, m.global_step, m.epoch) == (3, 2, 2, 0)
    assert m.tokens == sum(len(s) - 1 for s in SEQUENCES)
    assert m.gradient_clipped and m.clipped_gradient_norm == f32(1e-3) < m.gradient_norm
    assert m.learning_rate == f32(0.1)
    assert m.epoch_seconds > 0 and m.tokens_per_second == m.tokens / m.epoch_seconds
    assert m.perplexity == pytest.approx(2.718281828459045 ** m.loss, rel=1e-6)
    assert t.history().size() == 0


def test_evaluate_alone():
    t = trainer()
    t.fit(dataset())
    before = [flat(p) for p in t.model().parameters()]
    e = t.evaluate(dataset())
    assert (e.optimizer_steps, e.epoch_seconds, e.epoch, e.global_step) == (0, 0.0, 1, 5)
    assert t.last_metrics().loss == e.loss
    assert [flat(p) for p in t.model().parameters()] == before


@pytest.mark.parametrize("call, error, message", [
    (lambda t: t.train_epoch(z.CausalLMDataset()), ValueError,
     "Trainer::train_epoch: dataset is empty"),
    (lambda t: t.evaluate(z.CausalLMDataset()), ValueError, "Trainer::evaluate: dataset is empty"),
    (lambda t: t.fit(z.CausalLMDataset()), ValueError, "Trainer::fit: dataset is empty"),
    (lambda t: t.fit(dataset(), z.CausalLMDataset()), ValueError,
     "Trainer::fit: validation dataset is empty"),
    (lambda t: (setattr(t.config(), "drop_last", True), setattr(t.config(), "batch_size", 8),
                t.train_epoch(dataset())), RuntimeError, "Trainer::train_epoch: zero batches"),
    (lambda t: (setattr(t.config(), "drop_last", True), setattr(t.config(), "batch_size", 8),
                t.evaluate(dataset())), RuntimeError, "Trainer::evaluate: zero batches"),
    (lambda t: t.restore_best_model(), RuntimeError, "Trainer: no best model available"),
    # A setting changed through config() is not checked again: the dataset refuses it.
    (lambda t: (setattr(t.config(), "batch_size", 0), t.train_epoch(dataset())), ValueError,
     "CausalLMDataset::num_batches: batch_size must be greater than zero"),
    (lambda t: t.train_epoch(dataset([[12, 1]])), IndexError,
     "Embedding: token index is outside vocabulary"),
    (lambda t: t.train_epoch(dataset([[1, 12]])), IndexError,
     "CrossEntropyLoss: target index 12 out of range [0, 10)"),
])
def test_engine_errors_are_translated(call, error, message):
    with pytest.raises(error) as info:
        call(trainer())
    assert str(info.value) == message


def test_early_stopping_restores_the_best_model():
    t = trainer(z.SGD(0.5), epochs=30, keep_best_model=True, early_stopping=True,
                early_stopping_patience=1, early_stopping_min_delta=0.5)
    last = t.fit(dataset(), dataset())
    records = t.history().records()
    assert last.early_stopped and not records[-1].early_stopped
    assert [r.is_best for r in records] == [True] + [False] * (len(records) - 1)
    assert t.has_best_model() and t.best_eval_loss() == records[0].eval_loss
    # The first epoch's parameters are back: evaluating gives its validation loss again.
    assert t.evaluate(dataset()).loss == records[0].eval_loss


@pytest.mark.parametrize("callback", [None, object(), z.SGD(), lambda *a: None])
def test_add_callback_refuses_every_python_object(callback):
    t = trainer()
    with pytest.raises(TypeError):
        t.add_callback(callback)
    t.clear_callbacks()
    t.fit(dataset())
