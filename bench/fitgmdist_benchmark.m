% Times quorvane_fit against octave-statistics' fitgmdist: EM steps from the same start on
% W1-shaped Gaussian data (N = 20000, D = 16, s = 8), in turn, repetition after repetition
% (a script, not a test). fitgmdist stops on its own when a step gains nothing, so
% quorvane_fit runs as many steps as it did and the times are compared per step. Prints
% the best and median of each, the ratios, and how far the two fits' means, covariances
% and log-likelihoods are apart; then the same for scoring the fit (gmdistribution's
% posterior and pdf against one quorvane call). Needs Debian's octave-statistics.
%
%   bench/fitgmdist_benchmark.sh    (or, with the modules in build/: octave-cli --eval "addpath([pwd '/build'], [pwd '/bench']); fitgmdist_benchmark")
%
% Prefix LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-pthread (and OPENBLAS_THREAD_TIMEOUT=4,
% so that its idle threads sleep) to run both on OpenBLAS.

warning ("off", "all");  % the package's shadowing notices
pkg load statistics
rand ("state", 1);
randn ("state", 1);
D = 16; s = 8; N = 20000; repeat = 5;
centres = 1.5 * randn (D, s);
X = centres(:, floor (rand (1, N) * s) + 1) + randn (D, N);

start = quorvane_fit (X, s, "MaxIter", 0, "Seed", 1);
S = struct ("mu", cell2mat (cellfun (@(m) m(:)', start.Means(:), "UniformOutput", false)),
            "Sigma", cat (3, start.C{:}), "ComponentProportion", start.Pi);
opts = struct ("MaxIter", 10, "TolFun", 0, "Display", "off");
theirs = ours = [];
for r = 1:repeat
  t = tic;
  gm = fitgmdist (X', s, "Start", S, "RegularizationValue", 1e-6, "Options", opts);
  theirs(end+1) = toc (t);
  steps = gm.NumIterations;
  t = tic;
  [model, info] = quorvane_fit (X, s, "Start", start, "MaxIter", steps, "TolFun", 0, "RegularizationValue", 1e-6);
  ours(end+1) = toc (t);
end
printf ("%d EM steps (as many as fitgmdist took), N = %d, D = %d, s = %d; %d repetitions in turn\n",
        steps, N, D, s, repeat);
printf ("  fitgmdist     best %7.1f ms, median %7.1f ms (%5.1f ms per step at best)\n",
        1e3 * min (theirs), 1e3 * median (theirs), 1e3 * min (theirs) / steps);
printf ("  quorvane_fit  best %7.1f ms, median %7.1f ms (%5.1f ms per step at best)\n",
        1e3 * min (ours), 1e3 * median (ours), 1e3 * min (ours) / steps);
printf ("  ratio (fitgmdist / quorvane_fit): best times %.2f, median of per-repetition ratios %.2f\n",
        min (theirs) / min (ours), median (theirs ./ ours));
mu = cell2mat (cellfun (@(m) m(:)', model.Means(:), "UniformOutput", false));
C = cat (3, model.C{:});
printf ("  agreement (max |difference| / max |value|): means %.1e, covariances %.1e\n",
        max (abs (mu(:) - gm.mu(:))) / max (abs (gm.mu(:))), max (abs (C(:) - gm.Sigma(:))) / max (abs (gm.Sigma(:))));
printf ("  negative log-likelihoods: fitgmdist %.15g, quorvane_fit %.15g\n", gm.NegativeLogLikelihood,
        -N * info.LogLikelihood);

% Scoring the fitted model: gmdistribution's posterior (the group posteriors) and pdf
% against one quorvane call.
theirs = ours = [];
for r = 1:repeat
  t = tic;
  P = posterior (gm, X');
  p = pdf (gm, X');
  theirs(end+1) = toc (t);
  t = tic;
  [nll, ll, ~, groupPost] = quorvane (X, model);
  ours(end+1) = toc (t);
end
printf ("scoring the fit (gmdistribution's posterior and pdf, one quorvane call), %d repetitions in turn\n", repeat);
printf ("  gmdistribution best %7.1f ms, median %7.1f ms\n", 1e3 * min (theirs), 1e3 * median (theirs));
printf ("  quorvane       best %7.1f ms, median %7.1f ms\n", 1e3 * min (ours), 1e3 * median (ours));
printf ("  ratio: best times %.2f, median of per-repetition ratios %.2f\n", min (theirs) / min (ours),
        median (theirs ./ ours));
printf ("  agreement: log-likelihoods %.1e relative, posteriors %.1e\n",
        max (abs (log (p(:)) - ll(:))) / max (abs (ll(:))), max (abs (P(:) - reshape (groupPost', [], 1))));
