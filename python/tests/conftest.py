import os

import pytest


@pytest.fixture
def no_thread_setting(monkeypatch):
    """QUORVANE_NUM_THREADS unset for the test (and restored after it)."""
    monkeypatch.delenv("QUORVANE_NUM_THREADS", raising=False)


def pytest_report_header(config):
    return f"QUORVANE_MEX_DIR={os.environ.get('QUORVANE_MEX_DIR', '(not set)')}"
