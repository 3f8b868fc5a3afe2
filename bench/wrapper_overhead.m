function wrapper_overhead (calls, rounds)
  % Time of the package's quorvane (the documented wrapper) against its compiled module
  % __quorvane__ called directly, on the smallest calls there are (one sample, one
  % Gaussian unit) and on a typical one (200 samples of a full-catalogue model). Blocks
  % of CALLS calls alternate between the two, ROUNDS times; prints the per-call times and
  % the best and median ratio wrapper / direct. Run with the package loaded:
  %   octave-cli --eval "pkg load quorvane; addpath('bench'); wrapper_overhead"
  if (nargin < 1)
    calls = 2000;
  end
  if (nargin < 2)
    rounds = 21;
  end
  small = struct ("Pi", 1, "Means", {{0}}, "C", {{1}}, "CInv", {{1}}, "Samples", zeros (1, 0));
  randn ("state", 1);
  D = 6;
  full = struct ("Pi", ones (78, 2) / 156, "Means", {{zeros(D, 1), ones(D, 1)}}, ...
                 "C", {{eye(D), 2 * eye(D)}}, "CInv", {{eye(D), 0.5 * eye(D)}}, ...
                 "Samples", zeros (D, 0));
  cases = {"1 sample, 1 unit, 2 results", 0.5, small, calls
           "200 samples, 2 x 78 units, 2 results", randn(D, 200), full, max(1, calls / 100)};
  for i = 1:rows (cases)
    [name, X, model, n] = cases{i, :};
    [direct, wrapped] = deal (zeros (1, rounds));
    for k = 1:n  % warm-up
      [a, b] = __quorvane__ (X, model);
      [a, b] = quorvane (X, model);
    end
    for r = 1:rounds
      t = tic ();
      for k = 1:n
        [a, b] = __quorvane__ (X, model);
      end
      direct(r) = toc (t) / n;
      t = tic ();
      for k = 1:n
        [a, b] = quorvane (X, model);
      end
      wrapped(r) = toc (t) / n;
    end
    ratio = wrapped ./ direct;
    printf ("%s: direct %.1f us, wrapper %.1f us per call (medians); ratio best %.3f, median %.3f\n", ...
            name, 1e6 * median (direct), 1e6 * median (wrapped), min (ratio), median (ratio));
  end
end
