#!/usr/bin/env python3
"""Writes the seed corpus of the fuzzer into fuzz/corpus/, and fuzz/corpus_manifest.txt.

Each seed is one call quorvane(X, model) in the fuzzer's input format (described in
fuzz/decoder.h; its codes and tables are read from fuzz/input_format.def, which the
decoder reads too): well-formed calls of several sizes, arrays with an empty or extra
page, shapes that disagree with D, huge unit counts, missing fields, wrong classes, and
values that reach the module's refusals (eigen-solver failure, BesselKN overflow, unit
counts).

The manifest records what each seed is made to be: every array it decodes to (shape,
class, how its values are filled) and the validation's verdict, which each seed states
below. tests/fuzz_corpus_test.cpp decodes every seed and checks it against the manifest,
so a change of the format that leaves a seed meaning something else fails there: then run
this script again. Regression inputs found by fuzzing are added to fuzz/corpus/ by hand,
named "regression-<what>", and are neither written nor described here.

Run: /usr/bin/python3 fuzz/make_corpus.py
"""
import math
import os
import re
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def read_format(path):
    """The codes, SpecialSizes and SpecialValues (text, value) of input_format.def."""
    codes, sizes, values = {}, [], []
    with open(path) as f:
        for line in f:
            if m := re.match(r"FUZZ_CODE\((\w+), (\d+)\)", line):
                codes[m[1]] = int(m[2])
            elif m := re.match(r"FUZZ_SPECIAL_SIZE\((\d+)\)", line):
                sizes.append(int(m[1]))
            elif m := re.match(r'FUZZ_SPECIAL_VALUE\("([^"]+)", (\S+)\)', line):
                values.append((m[1], float(m[2])))  # float() reads Inf, -Inf, NaN and -NaN too
    return codes, sizes, values


CODES, SPECIAL_SIZES, SPECIAL_VALUES = read_format(os.path.join(HERE, "input_format.def"))
globals().update(CODES)
SPECIAL_VALUE_TEXTS = [text for text, _ in SPECIAL_VALUES]
FIELDS = ["Means", "C", "CInv", "Pi", "Samples"]  # the order of FIELD_*

# Shapes of an array's form byte, and classes.
CANONICAL, DOUBLE = 0, 0


def size(value, modulus):
    if value < modulus and value < SIZE_SPECIAL:
        return bytes([value])
    return bytes([SIZE_SPECIAL + SPECIAL_SIZES.index(value)])


def text(x):
    """A double as the decoder's summaries write it."""
    if math.isnan(x):
        return "-NaN" if math.copysign(1.0, x) < 0 else "NaN"
    if math.isinf(x):
        return "-Inf" if x < 0 else "Inf"
    return "%.17g" % x


class Value:
    """A SpecialValues entry, by its text in input_format.def."""

    def __init__(self, name):
        self.bytes = bytes([SPECIAL_VALUE_TEXTS.index(name), 0])
        self.text = name


class Fill:
    """A fill byte, its parameters, and the summary of the values (given n and the rows)."""

    def __init__(self, mode, k=1, params=b"", describe=None):
        self.mode, self.k, self.params, self.describe = mode, k, params, describe

    def encode(self, n, rows):
        if self.mode == FILL_FIRST_SET:  # the decoder reads only the values it sets
            values = self.params[:min(self.k, n)]
            return (bytes([self.mode | ((self.k - 1) << 3)]) + b"".join(v.bytes for v in values),
                    "default values, the first %d set to %s" % (len(values), " ".join(v.text for v in values)))
        return bytes([self.mode | ((self.k - 1) << 3)]) + self.params, self.describe(n, rows)


def default():
    return Fill(FILL_DEFAULT, describe=lambda n, rows: "default values")


def scaled(v):
    return Fill(FILL_SCALED, params=v.bytes, describe=lambda n, rows: "default values times " + v.text)


def constant(v):
    return Fill(FILL_CONSTANT, params=v.bytes, describe=lambda n, rows: "every value " + v.text)


def raw(*doubles):
    return Fill(FILL_RAW, len(doubles), b"".join(struct.pack("<d", d) for d in doubles),
                lambda n, rows: "values %s repeated" % " ".join(text(d) for d in doubles))


def special():
    return Fill(FILL_SPECIAL, describe=lambda n, rows: "special values at random")


def random(v):
    return Fill(FILL_RANDOM, params=v.bytes,
                describe=lambda n, rows: ("random R R' times " if rows * rows == n else "random in [-1, 1) times ") + v.text)


def first_set(*values):
    return Fill(FILL_FIRST_SET, len(values), list(values))


class Array:
    """One array argument; its shape is worked out from its role's canonical shape."""

    def __init__(self, shape=CANONICAL, cls=DOUBLE, explicit=None, change=None, pages=None, other=None,
                 nodata=False, values=None):
        self.shape, self.cls, self.other, self.nodata = shape, cls, other, nodata
        self.explicit, self.change, self.pages = explicit, change, pages
        self.values = values or default()


array = Array


def changed(target, amount):
    """SHAPE_CHANGED: the rows, the columns, the pages or the rows and columns, by amount."""
    byte = target | ((abs(amount) - 1) << 2) | (CHANGE_NEGATIVE if amount < 0 else 0)
    return Array(SHAPE_CHANGED, change=byte)


def class_text(cls, other):
    if cls == CLASS_NOT_DOUBLE:
        return {OTHER_CELL: "cell", OTHER_STRUCT: "struct", OTHER_CLASS: "other"}[other]
    return {CLASS_COMPLEX: "complex", CLASS_SPARSE: "sparse"}.get(cls, "double")


class Encoder:
    """Writes one call and the summary lines the decoder gives for it."""

    def __init__(self, D, N, c, s):
        self.D, self.N, self.c, self.s = D, N, c, s
        self.total = 0
        self.lines = []

    def canonical(self, role):
        return {"X": (self.D, self.N), "Pi": (self.c, self.s), "Samples": (self.D, 1), "Means": (self.D, 1),
                "C": (self.D, self.D), "CInv": (self.D, self.D)}[role]

    def array(self, a, role, name):
        rows, cols = self.canonical(role)
        pages = 1
        extra = b""
        if a.shape == SHAPE_TRANSPOSED:
            rows, cols = cols, rows
        elif a.shape == SHAPE_EXPLICIT:
            rows, cols, pages = a.explicit
            extra = size(rows, RANGE_EXPLICIT) + size(cols, RANGE_EXPLICIT) + size(pages, RANGE_EXPLICIT)
        elif a.shape == SHAPE_CHANGED:
            amount = (((a.change >> 2) & 7) + 1) * (-1 if a.change & CHANGE_NEGATIVE else 1)
            dims = [rows, cols, pages]
            for t in range(3):
                which = a.change & 3
                if which == t or (which == CHANGE_ROWS_AND_COLS and t < 2):
                    dims[t] = max(dims[t] + amount, 0)
            rows, cols, pages = dims
            extra = bytes([a.change])
        elif a.shape == SHAPE_PAGES:
            pages = a.pages
            extra = size(pages, RANGE_PAGES)
        out = bytes([a.shape | (a.cls << 3) | (FORM_NO_DATA if a.nodata else 0)]) + extra
        if a.cls == CLASS_NOT_DOUBLE:
            out += bytes([a.other])
        if a.cls >= CLASS_COMPLEX:  # no values but those of a real double array
            self.lines.append("%s: %s %s" % (name, self.shape_text(rows, cols, pages), class_text(a.cls, a.other)))
            return out
        n = rows * cols * pages
        if n > MAX_ELEMENTS or self.total + n > MAX_TOTAL_ELEMENTS:
            pages, n = 0, 0
        self.total += n
        line = "%s: %s double, " % (name, self.shape_text(rows, cols, pages))
        if n == 0:
            self.lines.append(line + ("no values, no data pointer" if a.nodata else "no values"))
            return out
        fill, description = a.values.encode(n, rows)
        self.lines.append(line + description)
        return out + fill

    @staticmethod
    def shape_text(rows, cols, pages):
        return "%d x %d" % (rows, cols) + (" x %d" % pages if pages != 1 else "")

    def container(self, part, kind, entries):
        """A container byte and its materialised entries (entries: None for canonical ones)."""
        s = self.s
        count = {ENTRIES_ONE_SHORT: max(s - 1, 0), ENTRIES_ONE_MORE: s + 1, ENTRIES_NONE: 0,
                 ENTRIES_BEYOND_2_31: s + 2**31}.get(kind >> 4, s)
        cls = "cell"
        if kind & 3 == CONTAINER_NOT_CELL:
            other = (kind >> 2) & 3
            if other == CONTAINER_HUGE_CELL:
                count = s + 2**31
            cls = {CONTAINER_DOUBLE: "double", CONTAINER_STRUCT: "struct", CONTAINER_OTHER: "other"}.get(other, "cell")
        if s > MAX_ENTRIES:
            count = min(count, MAX_ENTRIES)
        if cls == "double":
            count = min(count, MAX_ENTRIES)
        self.lines.append("%s: %s 1 x %d%s" % (part, cls, count, ", zeros" if cls == "double" else ""))
        out = bytes([kind])
        if cls == "cell":
            materialised = min(count, s, MAX_ENTRIES)
            entries = entries if entries is not None else [array() for _ in range(materialised)]
            assert len(entries) == materialised, "%s: %d entries given, %d read" % (part, len(entries), materialised)
            for g, entry in enumerate(entries):
                out += self.array(entry, part, "%s{%d}" % (part, g + 1))
        else:
            assert entries is None
        return out


def call(D, N, c, s, x=None, pi=None, samples=None, means=None, covs=None, invs=None, threads=1, compare=True,
         seed=7, drop=0, kind=0, missing=0):
    """One call: its bytes and the summary lines the decoder gives. Containers are
    (kind byte, entries or None); an entry or argument left out is canonical."""
    e = Encoder(D, N, c, s)
    control = ((CONTROL_TWO_THREADS if threads == 2 else 0) | (CONTROL_COMPARE if compare else 0) |
               (drop * CONTROL_DROP_UNIT_POST))
    results = ["nll", "ll"] + [r for bit, r in ((CONTROL_DROP_UNIT_POST, "unit_post"),
                                                (CONTROL_DROP_GROUP_POST, "group_post"),
                                                (CONTROL_DROP_MAHA, "maha")) if not control & bit]
    e.lines.append("call: D %d, N %d, c %d, s %d, threads %d, compare %s, results %s"
                   % (D, N, c, s, threads, "yes" if compare else "no", " ".join(results)))
    out = bytes([control, seed]) + size(D, RANGE_D) + size(N, RANGE_N) + size(c, RANGE_C) + size(s, RANGE_S)
    out += e.array(x or array(), "X", "X")

    model_text = {MODEL_NO_ELEMENT: "struct without element", MODEL_TWO_ELEMENTS: "struct of two elements",
                  MODEL_DOUBLE: "double", MODEL_CELL: "cell"}.get(kind, "struct")
    line = "model: " + model_text
    if missing and model_text.startswith("struct"):
        line += ", without " + " ".join(f for i, f in enumerate(FIELDS) if missing & (1 << i))
    e.lines.append(line)
    out += bytes([kind, MISSING_MARK | missing if missing else 0])
    out += e.array(pi or array(), "Pi", "Pi")
    out += e.array(samples or array(), "Samples", "Samples")
    for part, given in (("Means", means), ("C", covs), ("CInv", invs)):
        container_kind, entries = given if given is not None else (0, None)
        out += e.container(part, container_kind, entries)
    return out, e.lines


def cells(*entries, entry_code=0):
    """A cell container with these entries (none: canonical ones)."""
    return (entry_code << 4, list(entries) if entries else None)


def not_cell(other):
    return (CONTAINER_NOT_CELL | (other << 2), None)


def value(name):
    return Value(name)


# name: (call, the validation's verdict: "accepted" or the identifier it refuses with)
SEEDS = {
    # Well-formed calls.
    "small-gaussian": (call(2, 3, 1, 1), "accepted"),
    "three-groups-two-threads": (call(3, 20, 3, 2, threads=2), "accepted"),
    "two-blocks-two-threads": (call(4, 33, 5, 3, threads=2, seed=11), "accepted"),
    "full-catalogue-d6": (call(6, 3, 78, 2), "accepted"),
    "full-catalogue-d2": (call(2, 4, 78, 1, seed=3), "accepted"),
    "five-groups": (call(3, 6, 4, 5, seed=5), "accepted"),
    "divide-and-conquer-d26": (call(26, 2, 2, 1), "accepted"),
    "d32-one-sample": (call(32, 1, 1, 2, compare=False), "accepted"),
    "only-ll-wanted": (call(3, 17, 7, 2, threads=2, drop=7), "accepted"),
    "no-groups": (call(3, 4, 2, 0), "accepted"),
    "no-samples": (call(3, 0, 2, 2), "accepted"),
    # Without samples the containers are never read, whatever they are.
    "no-samples-containers-not-cells": (call(3, 0, 2, 2, means=not_cell(CONTAINER_OTHER),
                                             covs=not_cell(CONTAINER_DOUBLE), invs=not_cell(CONTAINER_STRUCT)),
                                        "accepted"),
    "zero-units": (call(2, 3, 0, 2), "accepted"),
    "d0-samples": (call(0, 3, 1, 1), "accepted"),
    # Unit counts beyond 78: accepted, then refused by the plan before anything
    # proportional to c x s is built.
    "79-units": (call(2, 2, 79, 1), "accepted"),
    "80-units-nan-covariance-first": (call(3, 2, 80, 2, covs=cells(array(values=constant(value("NaN"))), array())),
                                      "accepted"),
    "65536-units": (call(2, 1, 65536, 1), "accepted"),
    # Shapes with an element count other than rows x columns (an empty or a second page).
    "x-1-by-2^24-by-0": (call(1, 2, 1, 1, x=array(SHAPE_EXPLICIT, explicit=(1, 1 << 24, 0))), "quorvane:sampleSize"),
    "x-2-by-3-by-0": (call(2, 3, 1, 1, x=array(SHAPE_PAGES, pages=0, nodata=True)), "quorvane:sampleSize"),
    "x-two-pages": (call(2, 3, 1, 1, x=array(SHAPE_PAGES, pages=2)), "quorvane:sampleSize"),
    "pi-1-by-2-by-0": (call(1, 2, 1, 2, pi=array(SHAPE_PAGES, pages=0)), "quorvane:piSize"),
    "pi-78-by-2-by-0": (call(1, 2, 78, 2, pi=array(SHAPE_PAGES, pages=0)), "quorvane:piSize"),
    "pi-two-pages": (call(2, 2, 2, 2, pi=array(SHAPE_PAGES, pages=2)), "quorvane:piSize"),
    # Shapes that disagree with D.
    "covariance-4x4-in-3d": (call(3, 2, 1, 1, covs=cells(changed(CHANGE_ROWS_AND_COLS, 1))), "quorvane:covSize"),
    "inverse-3x4": (call(3, 2, 1, 1, invs=cells(changed(CHANGE_COLS, 1))), "quorvane:covSize"),
    "covariance-3x3x2": (call(3, 2, 1, 1, covs=cells(array(SHAPE_PAGES, pages=2))), "quorvane:covSize"),
    "mean-4-values-in-3d": (call(3, 2, 1, 1, means=cells(changed(CHANGE_ROWS, 1))), "quorvane:meanSize"),
    "mean-3x2": (call(3, 2, 1, 1, means=cells(changed(CHANGE_COLS, 1))), "quorvane:meanSize"),
    "mean-row": (call(3, 2, 1, 1, means=cells(array(SHAPE_TRANSPOSED))), "accepted"),
    "x-more-rows-than-d": (call(3, 2, 1, 1, x=changed(CHANGE_ROWS, 1)), "quorvane:sampleSize"),
    "samples-fewer-rows": (call(3, 2, 1, 1, samples=changed(CHANGE_ROWS, -1)), "quorvane:sampleSize"),
    "eigen-solver-too-large-d": (call(2, 1, 1, 1, x=array(SHAPE_EXPLICIT, explicit=(32767, 1, 1)),
                                      samples=array(SHAPE_EXPLICIT, CLASS_NOT_DOUBLE, explicit=(32767, 1, 1),
                                                    other=OTHER_CLASS)),
                                 "quorvane:size"),
    "rows-beyond-32-bits": (call(2, 1, 1, 1, x=array(SHAPE_EXPLICIT, explicit=(1 << 31, 1, 0))), "quorvane:size"),
    # The record: missing fields and wrong classes.
    "missing-means": (call(2, 2, 1, 1, missing=FIELD_MEANS), "quorvane:missingField"),
    "missing-pi-and-samples": (call(2, 2, 1, 1, missing=FIELD_PI | FIELD_SAMPLES), "quorvane:missingField"),
    "model-empty-struct": (call(2, 2, 1, 1, kind=MODEL_NO_ELEMENT), "quorvane:model"),
    "model-two-elements": (call(2, 2, 1, 1, kind=MODEL_TWO_ELEMENTS), "accepted"),
    "model-double": (call(2, 2, 1, 1, kind=MODEL_DOUBLE), "quorvane:model"),
    "model-cell": (call(2, 2, 1, 1, kind=MODEL_CELL), "quorvane:model"),
    "x-complex": (call(2, 2, 1, 1, x=array(cls=CLASS_COMPLEX)), "quorvane:X"),
    "pi-sparse": (call(2, 2, 1, 1, pi=array(cls=CLASS_SPARSE)), "quorvane:fieldClass"),
    "samples-struct": (call(2, 2, 1, 1, samples=array(cls=CLASS_NOT_DOUBLE, other=OTHER_STRUCT)), "accepted"),
    "mean-a-cell": (call(2, 2, 1, 2, means=cells(array(), array(cls=CLASS_NOT_DOUBLE, other=OTHER_CELL))),
                    "quorvane:fieldClass"),
    "cells-one-short": (call(2, 2, 1, 2, covs=cells(array(), entry_code=ENTRIES_ONE_SHORT)), "quorvane:cellCount"),
    "cells-one-more": (call(2, 2, 1, 2, invs=cells(entry_code=ENTRIES_ONE_MORE)), "accepted"),
    "cells-beyond-2^31": (call(2, 2, 1, 2, means=cells(entry_code=ENTRIES_BEYOND_2_31)), "accepted"),
    # Values.
    "nan-covariance-second-group": (call(3, 5, 2, 2, covs=cells(array(), array(values=constant(value("NaN"))))),
                                    "accepted"),
    "infinite-covariance": (call(2, 3, 3, 1, covs=cells(array(values=constant(value("Inf"))))), "accepted"),
    "bessel-overflow-at-the-mean": (call(8, 2, 3, 1, x=array(values=constant(value("1e-104"))),
                                         means=cells(array(values=constant(value("0"))))),
                                    "accepted"),
    "huge-samples": (call(3, 4, 6, 1, x=array(values=constant(value("1e300")))), "accepted"),
    "subnormal-samples": (call(3, 4, 6, 1, x=array(values=special())), "accepted"),
    "special-values-everywhere": (call(2, 5, 9, 2, x=array(values=special()), pi=array(values=special()),
                                       covs=cells(array(values=special()), array(values=random(value("1"))))),
                                  "accepted"),
    "negative-and-zero-weights": (call(2, 3, 2, 2, pi=array(values=raw(0.5, -1.0, 0.0, 0.0))), "accepted"),
    "raw-covariance": (call(2, 3, 1, 1, covs=cells(array(values=raw(1.5, 0.25, 0.25, 2.0)))), "accepted"),
    "tiny-covariance-d8": (call(8, 3, 4, 1, covs=cells(array(values=scaled(value("1e-300"))))), "accepted"),
    "largest-double-weights": (call(2, 2, 3, 1, pi=array(values=constant(value("DBL_MAX")))), "accepted"),
    "random-spd-covariances": (call(5, 6, 3, 2, covs=cells(array(values=random(value("1"))),
                                                           array(values=random(value("DBL_MIN / 2"))))),
                               "accepted"),
    "smallest-subnormal-mean": (call(6, 2, 12, 1, means=cells(array(values=first_set(value("DBL_TRUE_MIN"),
                                                                                   value("DBL_TRUE_MIN"))))),
                                "accepted"),
}


def main():
    folder = os.path.join(HERE, "corpus")
    os.makedirs(folder, exist_ok=True)
    manifest = ["# What each seed of fuzz/corpus/ is made to decode to: written by fuzz/make_corpus.py",
                "# with the seeds, checked by tests/fuzz_corpus_test.cpp. A block per seed: [file name],",
                "# the decoder's summary lines, and the validation's verdict.", ""]
    for name, ((data, lines), verdict) in SEEDS.items():
        with open(os.path.join(folder, "seed-" + name), "wb") as f:
            f.write(data)
        manifest += ["[seed-%s]" % name] + lines
        manifest += ["validation: " + ("accepted" if verdict == "accepted" else "refused [%s]" % verdict), ""]
    with open(os.path.join(HERE, "corpus_manifest.txt"), "w") as f:
        f.write("\n".join(manifest))
    print("%d seeds written to %s, with corpus_manifest.txt" % (len(SEEDS), folder))


if __name__ == "__main__":
    main()
