import os
from pathlib import Path

import _vexa
import pytest
from hypothesis import HealthCheck, settings

import vexa._windowed

# Property tests: no deadline (the sanitizer build is several times slower).
# Under CI the examples are derandomized, so a run is reproducible from its
# commit. The release-artefact checks run the same suite with fewer examples
# (VEXA_HYPOTHESIS_PROFILE=quick): the full profile has already run on the
# same code.
_common = dict(
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
    derandomize=bool(os.environ.get("CI")),
)
settings.register_profile("vexa", max_examples=100, **_common)
settings.register_profile("quick", max_examples=20, **_common)
settings.load_profile(os.environ.get("VEXA_HYPOTHESIS_PROFILE", "vexa"))


def pytest_report_header(config):
    return f"_vexa: {_vexa.__file__}"


def pytest_sessionstart(session):
    # The sanitizer run must test the sanitizer build, not an installed copy.
    expected = os.environ.get("VEXA_EXPECT_BUILD")
    for module in (_vexa, vexa._windowed):
        if expected and Path(expected).resolve() not in Path(module.__file__).resolve().parents:
            pytest.exit(
                f"{module.__name__} was imported from {module.__file__}, expected {expected}", 2
            )
