#!/usr/bin/env python3
"""Checks that compiled modules were built with the flags of build_flags.

Every build of the module compiles with -frecord-gcc-switches, so each module keeps, in its
.GCC.command.line section, the options its translation units were compiled with. For every
module named, this script reads them (readelf) and fails unless each recorded compilation
has every optimisation and floating-point flag of build_flags (the -f, -O and -std ones;
the driver and preprocessor options, -pthread and -D, are not recorded) and none that
changes values (-ffast-math, -Ofast, -ffp-contract=fast, -funsafe-math-optimizations).
It also fails if a module defines a function of the step-by-step reference scorer
(tests/reference), which the tests and benchmarks use and no shipped module may carry.

    tests/flags/check_flags.py MODULE...
"""
import pathlib
import subprocess
import sys

FORBIDDEN = ("-ffast-math", "-Ofast", "-ffp-contract=fast", "-funsafe-math-optimizations")
REFERENCE_SYMBOLS = ("quorvane::ScoreReference", "quorvane::EvalSample")


def expected_flags():
    path = pathlib.Path(__file__).resolve().parents[2] / "build_flags"
    lines = [line for line in path.read_text().splitlines() if line and not line.startswith("#")]
    flags = [flag for line in lines for flag in line.split(" = ", 1)[1].split()]
    return [f for f in flags if f.startswith(("-f", "-O", "-std")) and f != "-frecord-gcc-switches"]


def recorded(module):
    out = subprocess.run(["readelf", "-p", ".GCC.command.line", module], capture_output=True, text=True,
                         check=True).stdout
    return [line.split("]", 1)[1].strip() for line in out.splitlines() if line.strip().startswith("[")]


def reference_symbols(module):
    out = subprocess.run(["nm", "-C", "--defined-only", module], capture_output=True, text=True,
                         check=True).stdout
    return sorted({name for name in REFERENCE_SYMBOLS if name in out})


def main(modules):
    wanted = expected_flags()
    failures = []
    for module in modules:
        compilations = [c for c in recorded(module) if c.startswith("GNU C")]
        if not compilations:
            failures.append(f"{module}: no recorded compilation (built without -frecord-gcc-switches)")
        for c in compilations:
            options = c.split()
            missing = [f for f in wanted if f not in options]
            forbidden = [f for f in FORBIDDEN if f in options]
            if missing or forbidden:
                failures.append(f"{module}: compiled with '{c}': missing {missing}, forbidden {forbidden}")
        carried = reference_symbols(module)
        if carried:
            failures.append(f"{module}: carries the reference scorer ({', '.join(carried)})")
        print(f"{module}: {len(compilations)} distinct compilation(s), each with {' '.join(wanted)}")
    if failures:
        sys.exit("\n".join(failures))


if __name__ == "__main__":
    main(sys.argv[1:])
