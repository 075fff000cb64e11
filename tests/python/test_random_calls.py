"""The random caller over the whole module: no crash, no hang, only Python exceptions. A larger
budget: pytest tests/python/test_random_calls.py --random-calls 500000 --random-seed 7."""

import random_caller


def test_random_calls_end_in_python_exceptions_only(request):
    calls = request.config.getoption("--random-calls")
    seed = request.config.getoption("--random-seed")
    failures = random_caller.run_batches(calls, seed, batch_size=2000, timeout=120)
    assert not failures, "\n".join(failures)
