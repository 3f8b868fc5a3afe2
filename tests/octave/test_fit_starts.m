function test_fit_starts()
  % Where quorvane_fit starts (labels, a model, k-means++), what Fixed keeps, and what makes
  % a fit reproducible (Seed, Replicates, the thread count).
  labels_start();
  model_start_and_fixed();
  recovers_two_groups();
  replicates_and_seeds();
  printf("test_fit_starts: labels and model starts, Fixed, two groups recovered, Replicates, Seed and threads pass\n");
end

function labels_start()
  % With MaxIter 0 the model is the start: each group's sample mean and covariance
  % (divided by its count) plus RegularizationValue on the diagonal, and its share of the
  % samples split equally among the units. A group without samples (group 3 here) gets
  % weight 0 and the mean and covariance of all samples.
  randn("state", 5);
  X = [randn(2, 30), [2 0.5; 0 1] * randn(2, 20) + [6; -1]];
  labels = [ones(1, 30), 2 * ones(1, 20)];
  labels([3 40]) = [2 1];  % one sample of each on the other side
  reg = 0.05;
  [model, info] = quorvane_fit(X, 3, "Start", labels, "Units", [0 9], "MaxIter", 0, ...
                               "RegularizationValue", reg);
  members = {labels == 1, labels == 2, true(1, 50)};
  for g = 1:3
    Y = X(:, members{g});
    mu = mean(Y, 2);
    C = (Y - mu) * (Y - mu)' / columns(Y) + reg * eye(2);
    what = sprintf("labels start, group %d", g);
    assert_close(model.Means{g}, mu, 1e-14 * max(abs(mu)), [what ": mean"]);
    assert_close(model.C{g}, C, 1e-13 * max(abs(C(:))), [what ": C"]);
    assert_close(model.CInv{g}, inv(C), 1e-12 * max(abs(inv(C)(:))), [what ": CInv"]);
  end
  Pi = zeros(10, 3);
  Pi([1 10], :) = [30 20 0; 30 20 0] / 100;
  assert_close(model.Pi, Pi, 1e-16, "labels start: Pi");
  assert_bits(model.Samples, zeros(2, 0), "labels start: Samples");
  nll = quorvane(X, model);
  assert_close(info.Trace, -nll, 1e-13 * abs(nll), "labels start: Trace");
  if (info.Iterations != 0 || info.Converged)
    error("labels start: %d iterations, converged %d", info.Iterations, info.Converged);
  end
end

function model_start_and_fixed()
  % A model start is used as given: with MaxIter 0 it comes back bit for bit (a mean given
  % as a row comes back as a column of the same values). Whatever Fixed names keeps the
  % start's bits through three steps (C with its CInv), and the rest moves.
  randn("state", 6);
  X = [randn(2, 40), randn(2, 40) + [4; 4]];
  start = struct("Pi", [0.3 0.2; 0.3 0.2], "Means", {{[0.2 -0.1], [3.5; 4.2]}}, ...
                 "C", {{[1.2 0.1; 0.1 0.9], [0.8 0; 0 1.3]}}, "Samples", zeros(2, 0));
  start.CInv = {[1 -0.1; -0.1 1.2], inv(start.C{2})};  % used as given, even when not C's inverse
  [model, info] = quorvane_fit(X, 2, "Start", start, "Units", [0 1], "MaxIter", 0);
  start.Means{1} = start.Means{1}';
  assert_bits(struct2cell(model), struct2cell(orderfields(start, model)), "model start, MaxIter 0");
  assert_close(info.LogLikelihood, -quorvane(X, start), 1e-13, "model start: LogLikelihood");

  start.CInv{1} = inv(start.C{1});
  start.Pi = [0.3 0.2; 0 0; 0 0; 0.3 0.2];  % units 0 and 3 (Student t, 2.01 degrees of freedom)
  % {Fixed, the free parameters left: weights, means, covariances of 2 groups in 2-D}
  cases = {
    {}, 3 + 4 + 6
    {"Pi"}, 4 + 6
    {"Means"}, 3 + 6
    {"C"}, 3 + 4
    {"pi", "c"}, 4
    "Means", 3 + 6
    {"Pi", "Means", "C"}, 0
  };
  parts = {"Pi", "Means", "C"};
  for k = 1:rows(cases)
    [fixed, p] = cases{k, :};
    if (ischar(fixed))
      fixed = {fixed};
    end
    what = sprintf("Fixed {%s}", strjoin(fixed, ", "));
    [model, info] = quorvane_fit(X, 2, "Start", start, "Units", [0 3], "MaxIter", 3, "TolFun", 0, ...
                                 "Fixed", cases{k, 1});
    for j = 1:3
      held = any(strcmpi(fixed, parts{j}));
      same = isequal(model.(parts{j}), start.(parts{j}));
      if (held)
        assert_bits(model.(parts{j}), start.(parts{j}), [what ": " parts{j}]);
      elseif (same)
        error("%s: %s did not move", what, parts{j});
      end
    end
    held = any(strcmpi(fixed, "C"));
    if (held != isequal(model.CInv, start.CInv))
      error("%s: CInv %s", what, ifelse_text(held, "moved", "did not move"));
    end
    N = columns(X);
    if (info.FreeParameters != p || info.AIC != -2 * N * info.LogLikelihood + 2 * p
        || info.BIC != -2 * N * info.LogLikelihood + p * log(N))
      error("%s: FreeParameters %d (expected %d), AIC %.17g, BIC %.17g", what, info.FreeParameters, p,
            info.AIC, info.BIC);
    end
  end
end

function recovers_two_groups()
  % Two well separated Gaussian groups (600 samples, 2:1) from the default k-means++
  % start: the fit converges to means, covariances and weights near the true ones, and its
  % group posteriors give every sample its true group.
  randn("state", 7);
  A = [1 0; 0.5 0.8];
  B = [0.7 0; -0.3 0.6];
  X = [A * randn(2, 400), B * randn(2, 200) + [9; 4]];
  truth = [ones(1, 400), 2 * ones(1, 200)];
  [model, info] = quorvane_fit(X, 2);
  [~, order] = sort(cellfun(@(mu) mu(1), model.Means));  % the group at the origin first
  if (! info.Converged)
    error("two groups: not converged: %s", info.Message);
  end
  assert_close(model.Pi(order), [2 1] / 3, 0.01, "two groups: Pi");
  assert_close(model.Means{order(1)}, [0; 0], 0.15, "two groups: first mean");
  assert_close(model.Means{order(2)}, [9; 4], 0.15, "two groups: second mean");
  assert_close(model.C{order(1)}, A * A', 0.2, "two groups: first covariance");
  assert_close(model.C{order(2)}, B * B', 0.2, "two groups: second covariance");
  [nll, ~, ~, groupPost] = quorvane(X, model);
  [~, group] = max(groupPost(order, :));
  if (any(group != truth))
    error("two groups: %d samples in the wrong group", nnz(group != truth));
  end
  assert_close(info.LogLikelihood, -nll, 1e-13 * abs(nll), "two groups: LogLikelihood");
end

function replicates_and_seeds()
  % Samples spread uniformly over a 6 x 4 rectangle, fitted with four groups: k-means++
  % starts from different seeds end in different fits. Replicate r is the fit of
  % Seed + r - 1 alone, bit for bit, and the best is kept (the first of equals); the same
  % call gives the same bits on one thread and on two (2500 samples: three blocks of the
  % fit's sums).
  rand("state", 8);
  X = rand(2, 2500) .* [6; 4];
  options = {"MaxIter", 15, "TolFun", 0};
  [model, info] = quorvane_fit(X, 4, options{:}, "Replicates", 4, "Seed", 10);
  single = zeros(1, 4);
  for r = 1:4
    [one, one_info] = quorvane_fit(X, 4, options{:}, "Seed", 9 + r);
    single(r) = one_info.LogLikelihood;
    if (r == info.Replicate)
      assert_bits(struct2cell(model), struct2cell(one), sprintf("Replicates: replicate %d", r));
    end
  end
  assert_bits(info.ReplicateLogLikelihoods, single, "Replicates: each replicate's log-likelihood");
  if (numel(unique(single)) < 2)
    error("Replicates: every seed gave the same fit; the data do not tell replicates apart");
  end
  if (info.Replicate != find(single == max(single), 1) || info.LogLikelihood != max(single))
    error("Replicates: kept replicate %d of %s", info.Replicate, mat2str(single, 17));
  end

  previous = getenv("QUORVANE_NUM_THREADS");
  restore = onCleanup(@() setenv("QUORVANE_NUM_THREADS", previous));
  results = cell(1, 2);
  for threads = 1:2
    setenv("QUORVANE_NUM_THREADS", num2str(threads));
    [fit, fit_info] = quorvane_fit(X, 4, options{:}, "Units", [0 9], "Seed", 12);
    results{threads} = [struct2cell(fit); struct2cell(fit_info)];
  end
  assert_bits(results{2}, results{1}, "two threads against one");
end

function text = ifelse_text(condition, yes, no)
  if (condition)
    text = yes;
  else
    text = no;
  end
end
