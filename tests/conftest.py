import os
from pathlib import Path

import pytest
from hypothesis import HealthCheck, settings

import _vexa
import vexa._windowed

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
    for module in (_vexa, vexa._windowed):
        if expected and Path(expected).resolve() not in Path(module.__file__).resolve().parents:
            pytest.exit(f"{module.__name__} was imported from {module.__file__}, expected "
                        f"{expected}", 2)
