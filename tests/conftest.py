import os
from pathlib import Path

import pytest
from hypothesis import HealthCheck, settings

import _vexa

# Property tests: no deadline (the sanitizer build is several times slower).
settings.register_profile(
    "vexa", deadline=None, max_examples=100, suppress_health_check=[HealthCheck.too_slow]
)
settings.load_profile("vexa")


def pytest_report_header(config):
    return f"_vexa: {_vexa.__file__}"


def pytest_sessionstart(session):
    # The sanitizer run must test the sanitizer build, not an installed copy.
    expected = os.environ.get("VEXA_EXPECT_BUILD")
    if expected and Path(expected).resolve() not in Path(_vexa.__file__).resolve().parents:
        pytest.exit(f"_vexa was imported from {_vexa.__file__}, expected {expected}", 2)
