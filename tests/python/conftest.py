"""Per-test hygiene shared by every module."""

from __future__ import annotations

import pytest


@pytest.fixture(autouse=True)
def _fresh_provider(request):
    """A test that uses the module's fake provider starts with no scripted
    replies and no recorded requests, and fails when it leaves replies it
    scripted unused: such a reply would answer the next test's request."""
    if "provider" not in request.fixturenames:
        yield
        return
    provider = request.getfixturevalue("provider")
    provider.clear()
    yield
    left = provider.pending()
    provider.clear()
    if left:
        pytest.fail(f"scripted replies left unused: {left}")
