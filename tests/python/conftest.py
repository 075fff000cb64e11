def pytest_addoption(parser):
    parser.addoption(
        "--random-calls",
        type=int,
        default=20000,
        help="number of calls of the random caller (test_random_calls.py)",
    )
    parser.addoption("--random-seed", type=int, default=1, help="seed of the random caller")
