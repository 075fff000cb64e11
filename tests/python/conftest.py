import pytest

import _zoruvero


@pytest.fixture
def zv():
    return _zoruvero
