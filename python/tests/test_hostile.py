"""Hostile calls to every public entry point, run in one child process (so that a crash or a
hang fails this test instead of ending pytest) under a 12 GB address-space limit (so that
an array converted when it should have been refused fails at once instead of filling the
machine).

Every call must return, or raise TypeError, ValueError or MemoryError whose message names
the argument the case is about (QuorvaneError, a ValueError, carries one of the module's
fixed texts, which name none). Each case is (label, argument, call); the child reports
each as one JSON line.
"""
import contextlib
import io
import itertools
import json
import os
import pathlib
import resource
import subprocess
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
EYE = np.eye(2)
X0 = np.array([[0.5, 1.5], [1.0, 0.0], [-2.0, 3.0]])
MODEL = dict(weights=[[0.5, 0.5]], means=[np.zeros(2), np.ones(2)], covariances=[EYE, 2 * EYE],
             inverse_covariances=[EYE, 0.5 * EYE])


def read_only(array):
    array = np.array(array)
    array.setflags(write=False)
    return array


def hostile_arrays():
    """{label: value} for any argument that takes an array: values of the wrong kind, of
    every dtype, shape and layout, and special values."""
    nan, inf = float("nan"), float("inf")
    return {
        "None": None, "str": "abc", "bytes": b"ab", "dict": {"a": 1}, "set": {1.0}, "object": object(),
        "int": 5, "huge int": 10**400, "class": float, "float nan": nan, "complex": 1j, "generator": (v for v in [1.0]),
        "range": range(3), "empty list": [], "[[]]": [[]], "ragged": [[1.0, 2.0], [3.0]],
        "deeply ragged": [[[1.0]], [2.0]], "list of None": [[None, None]], "list of str": [["a", "b"]],
        "numbers and text": [[1.0, "a"]], "list of dicts": [[{}, {}]],
        "object array": np.ones((2, 2), dtype=object), "object array of arrays": np.array([None, None], dtype=object),
        "0-d": np.array(1.0), "1-D": np.zeros(2), "3-D": np.zeros((2, 2, 2)), "4-D with empty axes": np.zeros((0, 2, 2, 0)),
        "(0, 0)": np.zeros((0, 0)), "(0, 2)": np.zeros((0, 2)), "(2, 0)": np.zeros((2, 0)), "(1, 1)": np.ones((1, 1)),
        "complex64": np.zeros((2, 2), np.complex64), "complex128 real values": np.eye(2) + 0j,
        "str array": np.array([["a", "b"], ["c", "d"]]), "bytes array": np.zeros((2, 2), "S3"),
        "datetime64": np.zeros((2, 2), "M8[s]"), "timedelta64": np.zeros((2, 2), "m8[s]"),
        "structured": np.zeros((2, 2), dtype=[("a", "f8"), ("b", "i4")]), "void": np.zeros((2, 2), "V8"),
        "float16": np.eye(2, dtype=np.float16), "float32": np.eye(2, dtype=np.float32),
        "float128": np.eye(2, dtype=np.longdouble), "bool": np.ones((2, 2), bool), "int8": np.ones((2, 2), np.int8),
        "uint64 max": np.full((2, 2), 2**64 - 1, np.uint64), "big-endian": np.eye(2, dtype=">f8"),
        "NaN": np.full((2, 2), nan), "inf": np.full((2, 2), inf), "-inf": np.full((2, 2), -inf),
        "largest double": np.full((2, 2), 1.7976931348623157e308), "subnormal": np.full((2, 2), 5e-324),
        "negative": -np.eye(2), "zeros": np.zeros((2, 2)), "non-contiguous": np.eye(4)[::2, ::2],
        "Fortran order": np.asfortranarray(np.arange(4.0).reshape(2, 2)), "read-only": read_only(np.eye(2)),
        "matrix": np.matrix(np.eye(2)), "masked": np.ma.masked_array(np.eye(2), mask=[[1, 0], [0, 0]]),
        "broadcast beyond 32 bits": np.broadcast_to(0.0, (2**31, 2)),
        "broadcast beyond memory": np.broadcast_to(np.float32(0), (2**31 - 1, 2**20)),
        "2 x 40000": np.zeros((2, 40000)), "79 x 2": np.full((79, 2), 0.1),
    }


BAD_THREADS = {"-1": -1, "0": 0, "1025": 1025, "2^63": 2**63, "10^100": 10**100, "1.5": 1.5, "'2'": "2",
               "True": True, "nan": float("nan"), "list": [2], "numpy int": np.int64(2), "numpy int8 0": np.int8(0)}
BAD_OUTPUTS = {"None": None, "5": 5, "'ll'": "ll", "empty": (), "repeated": ("ll", "ll"), "'LL'": ("LL",),
               "[1]": [1], "[None]": [None], "dict": {"maha": 1}, "bytes": b"ll", "generator": (o for o in ["maha"]),
               "array of names": np.array(["ll", "maha"]), "set": {"group_post"}}


def cases():
    """[(label, argument, call)] of the whole battery."""
    import dask
    import dask.array as da
    from sklearn.cluster import KMeans
    from sklearn.mixture import GaussianMixture

    import quorvane
    import quorvane.dask

    def synchronous(result):
        with dask.config.set(scheduler="synchronous"):
            return dask.compute(*[r for r in result if r is not None])

    table = []
    values = hostile_arrays()
    # quorvane.score: every argument hostile in turn, and each group's entry.
    for label, value in values.items():
        table.append((f"score X={label}", "X", lambda v=value: quorvane.score(v, **MODEL)))
        for name in MODEL:
            args = {**MODEL, name: value}
            table.append((f"score {name}={label}", name, lambda a=args: quorvane.score(X0, **a)))
        for name in ("means", "covariances", "inverse_covariances"):
            args = {**MODEL, name: [MODEL[name][0], value]}
            table.append((f"score {name}[1]={label}", name, lambda a=args: quorvane.score(X0, **a)))
    for label, value in BAD_THREADS.items():
        table.append((f"score threads={label}", "threads", lambda v=value: quorvane.score(X0, **MODEL, threads=v)))
    for label, value in BAD_OUTPUTS.items():
        table.append((f"score outputs={label}", "outputs", lambda v=value: quorvane.score(X0, **MODEL, outputs=v)))

    # EllipticalMixture made from parameters: hostile samples for every method, hostile
    # parameters (with and without inverses), hostile attributes assigned, and threads.
    EM = quorvane.EllipticalMixture
    model = EM.from_parameters(**MODEL)
    derived = EM.from_parameters(MODEL["weights"], MODEL["means"], MODEL["covariances"])
    methods = ["score_samples", "score", "predict", "predict_proba", "predict_unit_proba", "mahalanobis", "bic", "aic"]

    def assigned(name, value):
        changed = EM.from_parameters(**MODEL)
        setattr(changed, name, value)
        return changed.score_samples(X0)

    for label, value in values.items():
        for method in methods:
            table.append((f"EllipticalMixture.{method} X={label}", "X",
                          lambda m=method, v=value: getattr(model, m)(v)))
        table.append((f"derived inverses, predict X={label}", "X", lambda v=value: derived.predict(v)))
        for name in ("weights", "means", "covariances"):
            args = {**MODEL, name: value, "inverse_covariances": None}
            table.append((f"from_parameters {name}={label}", name, lambda a=args: EM.from_parameters(**a).predict(X0)))
        args = {**MODEL, "inverse_covariances": value}
        table.append((f"from_parameters inverse_covariances={label}", "inverse_covariances",
                      lambda a=args: EM.from_parameters(**a).score_samples(X0)))
        for name in ("weights_", "means_", "covariances_", "precisions_"):
            table.append((f"assigned {name}={label}", name, lambda n=name, v=value: assigned(n, v)))
    for label, value in BAD_THREADS.items():
        table.append((f"EllipticalMixture threads={label}", "threads",
                      lambda v=value: EM.from_parameters(**MODEL).set_params(threads=v).predict(X0)))
    table.append(("set_params bogus=1", "bogus", lambda: model.set_params(bogus=1)))

    # EllipticalMixture.fit: hostile samples, every hyperparameter hostile, and init models
    # that are not fitted or whose attributes were tampered with.
    for label, value in values.items():
        table.append((f"fit X={label}", "X", lambda v=value: EM().fit(v)))
        table.append((f"fit init={label}", "init", lambda v=value: EM(2, init=v).fit(X0)))
        for name in ("n_groups", "units", "fixed", "tol", "reg_covar", "random_state", "verbose"):
            table.append((f"fit {name}={label}", name, lambda n=name, v=value: EM(**{n: v}).fit(X0)))
    bad_counts = {**BAD_THREADS, "huge int": 10**400, "numpy int 2^40": np.int64(2**40)}
    for label, value in bad_counts.items():
        for name in ("n_groups", "n_init", "max_iter"):
            table.append((f"fit {name}={label}", name, lambda n=name, v=value: EM(**{n: v}).fit(X0)))
    for label, value in {"str": "abc", "unknown part": ("mean",), "twice": ("means", "means"), "None": None,
                         "endless": itertools.repeat("means")}.items():
        table.append((f"fit fixed={label}", "fixed", lambda v=value: EM(fixed=v).fit(X0)))
    table.append(("fit units=endless", "units", lambda: EM(units=itertools.count()).fit(X0)))

    def tampered(**changes):
        init = EM.from_parameters(**MODEL)
        for name, value in changes.items():
            setattr(init, name, value)
        return init

    inits = {"unfitted": lambda: EM(2), "means_ of text": lambda: tampered(means_="ab"),
             "weights_ None": lambda: tampered(weights_=None), "covariances_ complex": lambda: tampered(
                 covariances_=np.zeros((2, 2, 2), complex)), "precisions_ ragged": lambda: tampered(
                 precisions_=[[1.0, 2.0], [3.0]]), "means_ of 3 values": lambda: tampered(means_=np.zeros((2, 3))),
             "singular covariances_": lambda: tampered(covariances_=np.ones((2, 2, 2)))}
    for label, make in inits.items():
        table.append((f"fit init model {label}", "init", lambda m=make: EM(2, init=m()).fit(X0)))

    # from_sklearn: anything but a fitted GaussianMixture, fitted ones tampered with, threads.
    rng = np.random.default_rng(0)
    data = np.vstack([rng.standard_normal((40, 2)), rng.standard_normal((40, 2)) + 5])

    def fitted(**changes):
        gm = GaussianMixture(2, random_state=0).fit(data)
        for name, value in changes.items():
            setattr(gm, name, value)
        return gm

    gms = {"None": lambda: None, "str": lambda: "gm", "dict": lambda: {"weights_": [1.0]},
           "class": lambda: GaussianMixture, "unfitted": lambda: GaussianMixture(2),
           "KMeans": lambda: KMeans(2, n_init=1, random_state=0).fit(data),
           "covariance_type 'banana'": lambda: fitted(covariance_type="banana"),
           "covariance_type None": lambda: fitted(covariance_type=None),
           "means_ of text": lambda: fitted(means_=np.array([["a", "b"], ["c", "d"]])),
           "means_ 1-D": lambda: fitted(means_=np.zeros(2)), "weights_ None": lambda: fitted(weights_=None),
           "weights_ too long": lambda: fitted(weights_=np.ones(3) / 3),
           "precisions_ of the wrong shape": lambda: fitted(precisions_=np.zeros((2, 3))),
           "covariances_ complex": lambda: fitted(covariances_=np.zeros((2, 2, 2), complex))}
    for label, make in gms.items():
        table.append((f"from_sklearn gm={label}", "gm", lambda m=make: quorvane.EllipticalMixture.from_sklearn(m())))
    for label, value in BAD_THREADS.items():
        table.append((f"from_sklearn threads={label}", "threads",
                      lambda v=value: quorvane.EllipticalMixture.from_sklearn(fitted(), threads=v).predict(data)))

    # quorvane.dask.score: hostile samples (NumPy values and Dask arrays), model, threads, outputs.
    dask_values = {**values, "Dask array of text": da.from_array(np.array([["a", "b"]])),
                   "Dask complex": da.zeros((4, 2), chunks=2, dtype=complex), "Dask 1-D": da.zeros(4, chunks=2),
                   "Dask of unknown chunks": (lambda a: a[a[:, 0] > 0])(da.ones((4, 2), chunks=2)),
                   "Dask float128": da.zeros((4, 2), chunks=2, dtype=np.longdouble)}
    for label, value in dask_values.items():
        # Dask scores any number of samples chunk by chunk: the broadcast views are only planned.
        run = (lambda r: r) if label.startswith("broadcast") else synchronous
        table.append((f"dask X={label}", "X", lambda v=value, run=run: run(quorvane.dask.score(v, **MODEL))))
    for label in ("None", "str", "ragged", "complex64", "1-D", "NaN", "79 x 2", "object array"):
        for name in MODEL:
            args = {**MODEL, name: values[label]}
            table.append((f"dask {name}={label}", name,
                          lambda a=args: synchronous(quorvane.dask.score(da.from_array(X0, chunks=2), **a))))
    for label, value in BAD_THREADS.items():
        table.append((f"dask threads={label}", "threads",
                      lambda v=value: synchronous(quorvane.dask.score(X0, **MODEL, threads=v))))
    for label, value in BAD_OUTPUTS.items():
        table.append((f"dask outputs={label}", "outputs",
                      lambda v=value: synchronous(quorvane.dask.score(X0, **MODEL, outputs=v))))
    return table


def run_battery():
    """In the child: runs every case, one JSON line as each starts and ends."""
    import quorvane

    out = sys.stdout  # the report; what a call prints (fit's verbose output) is dropped
    for label, argument, call in cases():
        print(json.dumps({"start": label}), flush=True, file=out)
        started = time.monotonic()
        record = {"label": label, "argument": argument}
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                call()
            record["outcome"] = "returned"
        except BaseException as error:  # noqa: B036 - everything is reported, nothing escapes
            record["outcome"] = "QuorvaneError" if isinstance(error, quorvane.QuorvaneError) else type(error).__name__
            record["message"] = str(error)
        record["seconds"] = time.monotonic() - started
        print(json.dumps(record), flush=True, file=out)


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (12 << 30, 12 << 30))


def test_hostile_calls_return_or_are_refused_by_name():
    code = f"import sys; sys.path.insert(0, {str(HERE)!r}); import test_hostile; test_hostile.run_battery()"
    env = dict(os.environ, QUORVANE_NUM_THREADS="2")
    child = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=1200,
                           preexec_fn=limit_memory, env=env)
    lines = [json.loads(line) for line in child.stdout.splitlines()]
    started = [line["start"] for line in lines if "start" in line]
    records = [line for line in lines if "outcome" in line]
    last = started[-1] if started else "(none)"
    assert child.returncode == 0, f"the child ended with {child.returncode} in case {last!r}:\n{child.stderr[-3000:]}"
    assert len(records) == len(started) >= 250
    failures = []
    for r in records:
        if r["outcome"] in ("returned", "QuorvaneError"):
            pass
        elif r["outcome"] not in ("TypeError", "ValueError", "MemoryError"):
            failures.append(f"{r['label']}: {r['outcome']}: {r['message']}")
        elif r["argument"] not in r["message"]:
            failures.append(f"{r['label']}: {r['outcome']} does not name {r['argument']}: {r['message']}")
        if r["seconds"] > 60:
            failures.append(f"{r['label']}: took {r['seconds']:.0f} s")
    assert not failures, f"{len(failures)} of {len(records)} hostile calls:\n" + "\n".join(failures)
