# SPDX-License-Identifier: MIT
# pytest for CTest: its status, or 77 (skipped) when pytest is missing.
import sys

try:
    import pytest
except ImportError:
    print("pytest is not installed (python3-pytest): skipped")
    sys.exit(77)

sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", "-rs"] + sys.argv[1:]))
