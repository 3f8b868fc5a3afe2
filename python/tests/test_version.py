"""One version number, in the repository's VERSION: the Python package, the Octave package
scripts/package.sh writes and the README all say it, and nothing else holds a number."""
import pathlib
import re
import subprocess
import tarfile
from importlib import metadata

import quorvane

ROOT = pathlib.Path(__file__).resolve().parents[2]
VERSION = (ROOT / "VERSION").read_text().strip()


def test_the_python_package_readme_and_octave_package_say_version(tmp_path):
    assert re.fullmatch(r"\d+\.\d+\.\d+", VERSION), VERSION
    assert quorvane.__version__ == metadata.version("quorvane") == VERSION
    # The README states it once (127.0.0.1 is no version); elsewhere it says <version>.
    readme = (ROOT / "README.md").read_text()
    assert re.findall(r"(?<![\d.])\d+\.\d+\.\d+(?![\d.])", readme) == [VERSION]
    assert not re.search(r"(?m)^Version:", (ROOT / "packaging" / "DESCRIPTION").read_text())
    tarball = subprocess.run([ROOT / "scripts" / "package.sh", tmp_path], capture_output=True, text=True,
                             check=True).stdout.strip()
    assert tarball == str(tmp_path / f"quorvane-{VERSION}.tar.gz")
    with tarfile.open(tarball) as archive:
        description = archive.extractfile(f"quorvane-{VERSION}/DESCRIPTION").read().decode()
    assert re.findall(r"(?m)^Version: (.*)$", description) == [VERSION]
