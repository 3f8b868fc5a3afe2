"""The extension was compiled with the flags of build_flags, as every build of the module
is, and carries no reference scorer (tests/flags/check_flags.py reads what the compiler
recorded in it and its symbols)."""
import pathlib
import subprocess
import sys

from quorvane import _core

CHECK = pathlib.Path(__file__).resolve().parents[2] / "tests" / "flags" / "check_flags.py"


def test_the_extension_was_built_with_the_module_flags():
    result = subprocess.run([sys.executable, str(CHECK), _core.__file__], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
