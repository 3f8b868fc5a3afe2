#!/usr/bin/env python3
"""Writes the seed corpus of fuzz/quorvane_fuzzer.cpp into fuzz/corpus/.

Each seed is one call quorvane(X, model) in the fuzzer's input format (described at the
top of quorvane_fuzzer.cpp): well-formed calls of several sizes, each fault of the issue
that introduced the fuzzer (arrays with an empty or extra page, shapes that disagree
with D, a huge unit count), missing fields, wrong classes, and values that reach the
module's refusals (eigen-solver failure, BesselKN overflow, unit counts).
Regression inputs found by fuzzing are added to fuzz/corpus/ by hand, named
"regression-<what>", and are not written here.

Run: /usr/bin/python3 fuzz/make_corpus.py
"""
import os
import struct

SPECIAL_SIZES = [0, 1, 17, 26, 33, 65, 78, 79, 80, 32767, 65536, 1 << 24,
                 (1 << 31) - 1, 1 << 31, (1 << 32) + 1, 1 << 62]
# Indices into the fuzzer's SpecialValues.
ZERO, ONE, NAN, INF, DBL_MAX, SUBNORMAL, TRUE_MIN, TINY_104, TINY_300, HUGE_300 = (
    0, 2, 8, 10, 12, 15, 16, 18, 19, 20)

# Shapes and classes of an array's form byte.
CANONICAL, TRANSPOSED, EXPLICIT, CHANGED, PAGES = 0, 4, 5, 6, 7
DOUBLE, COMPLEX, SPARSE, OTHER_CLASS = 0, 5, 6, 7
CELL, STRUCT, OTHER = 0, 1, 2


def size(value, modulus):
    if value < modulus and value < 240:
        return bytes([value])
    return bytes([240 + SPECIAL_SIZES.index(value)])


def header(D, N, c, s, threads=1, compare=True, seed=7, drop=0):
    control = (1 if threads == 2 else 0) | (2 if compare else 0) | (drop << 2)
    return bytes([control, seed]) + size(D, 33) + size(N, 49) + size(c, 100) + size(s, 6)


def value(index):
    """A SpecialValues entry."""
    return bytes([index, 0])


def fill(mode=0, k=1, params=b""):
    return bytes([mode | ((k - 1) << 3)]) + params


def array(shape=CANONICAL, cls=DOUBLE, extra=b"", other=None, data=True, nodata=False,
          values=None):
    """One array: form byte, shape bytes, class byte, then its fill (when it has values)."""
    out = bytes([shape | (cls << 3) | (64 if nodata else 0)]) + extra
    if cls == OTHER_CLASS:
        out += bytes([other])
    if data and cls == DOUBLE:
        out += values if values is not None else fill()
    return out


def explicit(rows, cols, pages):
    return size(rows, 16) + size(cols, 16) + size(pages, 16)


def container(s, entries=None, kind=0):
    """A cell of s canonical entries unless `entries` (a list of arrays) is given."""
    entries = entries if entries is not None else [array() for _ in range(s)]
    return bytes([kind]) + b"".join(entries)


def model(s, pi=None, samples=None, means=None, covs=None, invs=None, kind=0, missing=0):
    out = bytes([kind, 0xE0 | missing if missing else 0])
    out += pi if pi is not None else array()
    out += samples if samples is not None else array()
    for part in (means, covs, invs):
        out += part if part is not None else container(s)
    return out


def call(D, N, c, s, x=None, **kw):
    head = header(D, N, c, s, **{k: kw.pop(k) for k in ("threads", "compare", "seed", "drop") if k in kw})
    return head + (x if x is not None else array()) + model(s, **kw)


def raw(*doubles):
    return fill(4, len(doubles), b"".join(struct.pack("<d", d) for d in doubles))


SEEDS = {
    # Well-formed calls.
    "small-gaussian": call(2, 3, 1, 1),
    "three-groups-two-threads": call(3, 20, 3, 2, threads=2),
    "two-blocks-two-threads": call(4, 33, 5, 3, threads=2, seed=11),
    "full-catalogue-d6": call(6, 3, 78, 2),
    "full-catalogue-d2": call(2, 4, 78, 1, seed=3),
    "five-groups": call(3, 6, 4, 5, seed=5),
    "divide-and-conquer-d26": call(26, 2, 2, 1),
    "d32-one-sample": call(32, 1, 1, 2, compare=False),
    "only-ll-wanted": call(3, 17, 7, 2, threads=2, drop=7),
    "no-groups": call(3, 4, 2, 0),
    "no-samples": call(3, 0, 2, 2),
    "no-samples-containers-not-cells": call(3, 0, 2, 2, means=bytes([3 | (2 << 2)]),
                                            covs=bytes([3]), invs=bytes([3 | (1 << 2)])),
    "zero-units": call(2, 3, 0, 2),
    "d0-samples": call(0, 3, 1, 1),
    # Unit counts beyond 78: refused before anything proportional to c x s is built.
    "79-units": call(2, 2, 79, 1),
    "80-units-nan-covariance-first": call(3, 2, 80, 2, covs=container(2, [
        array(values=fill(2, params=value(NAN))), array()])),
    "65536-units": call(2, 1, 65536, 1),
    # Shapes with an element count other than rows x columns (an empty or a second page).
    "x-1-by-2^24-by-0": call(1, 2, 1, 1, x=array(EXPLICIT, extra=explicit(1, 1 << 24, 0), data=False)),
    "x-2-by-3-by-0": call(2, 3, 1, 1, x=array(PAGES, extra=size(0, 4), data=False, nodata=True)),
    "x-two-pages": call(2, 3, 1, 1, x=array(PAGES, extra=size(2, 4))),
    "pi-1-by-2-by-0": call(1, 2, 1, 2, pi=array(PAGES, extra=size(0, 4), data=False)),
    "pi-78-by-2-by-0": call(1, 2, 78, 2, pi=array(PAGES, extra=size(0, 4), data=False)),
    "pi-two-pages": call(2, 2, 2, 2, pi=array(PAGES, extra=size(2, 4))),
    # Shapes that disagree with D.
    "covariance-4x4-in-3d": call(3, 2, 1, 1, covs=container(1, [array(CHANGED, extra=bytes([3]))])),
    "inverse-3x4": call(3, 2, 1, 1, invs=container(1, [array(CHANGED, extra=bytes([1]))])),
    "covariance-3x3x2": call(3, 2, 1, 1, covs=container(1, [array(PAGES, extra=size(2, 4))])),
    "mean-4-values-in-3d": call(3, 2, 1, 1, means=container(1, [array(CHANGED, extra=bytes([0]))])),
    "mean-3x2": call(3, 2, 1, 1, means=container(1, [array(CHANGED, extra=bytes([1]))])),
    "mean-row": call(3, 2, 1, 1, means=container(1, [array(TRANSPOSED)])),
    "x-more-rows-than-d": call(3, 2, 1, 1, x=array(CHANGED, extra=bytes([0]))),
    "samples-fewer-rows": call(3, 2, 1, 1, samples=array(CHANGED, extra=bytes([32]))),
    "eigen-solver-too-large-d": call(2, 1, 1, 1, x=array(EXPLICIT, extra=explicit(32767, 1, 1)),
                                     samples=array(EXPLICIT, cls=OTHER_CLASS, extra=explicit(32767, 1, 1),
                                                   other=OTHER)),
    "rows-beyond-32-bits": call(2, 1, 1, 1, x=array(EXPLICIT, extra=explicit(1 << 31, 1, 0), data=False)),
    # The record: missing fields and wrong classes.
    "missing-means": call(2, 2, 1, 1, missing=1),
    "missing-pi-and-samples": call(2, 2, 1, 1, missing=8 | 16),
    "model-empty-struct": call(2, 2, 1, 1, kind=12),
    "model-two-elements": call(2, 2, 1, 1, kind=13),
    "model-double": call(2, 2, 1, 1, kind=14),
    "model-cell": call(2, 2, 1, 1, kind=15),
    "x-complex": call(2, 2, 1, 1, x=array(cls=COMPLEX)),
    "pi-sparse": call(2, 2, 1, 1, pi=array(cls=SPARSE)),
    "samples-struct": call(2, 2, 1, 1, samples=array(cls=OTHER_CLASS, other=STRUCT)),
    "mean-a-cell": call(2, 2, 1, 2, means=container(2, [array(), array(cls=OTHER_CLASS, other=CELL)])),
    "cells-one-short": call(2, 2, 1, 2, covs=container(1, [array()], kind=12 << 4)),
    "cells-one-more": call(2, 2, 1, 2, invs=container(2, kind=13 << 4)),
    "cells-beyond-2^31": call(2, 2, 1, 2, means=container(2, kind=15 << 4)),
    # Values.
    "nan-covariance-second-group": call(3, 5, 2, 2, covs=container(2, [
        array(), array(values=fill(2, params=value(NAN)))])),
    "infinite-covariance": call(2, 3, 3, 1, covs=container(1, [array(values=fill(2, params=value(INF)))])),
    "bessel-overflow-at-the-mean": call(8, 2, 3, 1, x=array(values=fill(2, params=value(TINY_104))),
                                        means=container(1, [array(values=fill(2, params=value(ZERO)))])),
    "huge-samples": call(3, 4, 6, 1, x=array(values=fill(2, params=value(HUGE_300)))),
    "subnormal-samples": call(3, 4, 6, 1, x=array(values=fill(5))),
    "special-values-everywhere": call(2, 5, 9, 2, x=array(values=fill(5)), pi=array(values=fill(5)),
                                      covs=container(2, [array(values=fill(5)), array(values=fill(6, params=value(ONE)))])),
    "negative-and-zero-weights": call(2, 3, 2, 2, pi=array(values=raw(0.5, -1.0, 0.0, 0.0))),
    "raw-covariance": call(2, 3, 1, 1, covs=container(1, [array(values=raw(1.5, 0.25, 0.25, 2.0))])),
    "tiny-covariance-d8": call(8, 3, 4, 1, covs=container(1, [array(values=fill(1, params=value(TINY_300)))])),
    "largest-double-weights": call(2, 2, 3, 1, pi=array(values=fill(2, params=value(DBL_MAX)))),
    "random-spd-covariances": call(5, 6, 3, 2, covs=container(2, [
        array(values=fill(6, params=value(ONE))), array(values=fill(6, params=value(SUBNORMAL)))])),
    "smallest-subnormal-mean": call(6, 2, 12, 1, means=container(1, [
        array(values=fill(7, 2, value(TRUE_MIN) + value(TRUE_MIN)))])),
}


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(folder, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(folder, "seed-" + name), "wb") as f:
            f.write(data)
    print("%d seeds written to %s" % (len(SEEDS), folder))


if __name__ == "__main__":
    main()
