function test_gaussian_values()
  % One Gaussian unit per group: shapes of the five results, values against the closed
  % forms, the average negative log-likelihood and its summation order, N = 0 and N = 1.
  randn("state", 7);
  A = randn(3);
  S1 = A * A' + eye(3);
  S2 = diag([0.5 2 1]) + 0.1 * ones(3);
  S3 = eye(3) * 3;
  % {name, X, model, exact}: with exact set the model has one group with a diagonal
  % covariance, so every step is exact and ll is the Gaussian log-density bit for bit.
  cases = {
    "1-D, one group", [-3 0.5 1 7.25 0.5], gaussian_model(1, {0.5}, {2}, {0.5}), true
    "2-D diagonal, one group", [1 -2 0 3; 0.5 4 0 -1], ...
      gaussian_model(1, {[0; 1]}, {diag([4 0.25])}, {diag([0.25 4])}), true
    "1-D, three groups", [-4 -2 -1 0 1.5 3 10], ...
      gaussian_model([0.2 0.5 0.3], {-2, 0, 3}, {0.5, 1, 4}, {2, 1, 0.25}), false
    "2-D diagonal, two groups", [1 -2 0 3 8; 0.5 4 0 -1 -6], ...
      gaussian_model([0.75 0.25], {[0; 1], [2; -1]}, {diag([4 0.25]), diag([1 2])}, ...
                     {diag([0.25 4]), diag([1 0.5])}), false
    "2-D correlated, two groups", [1 -2 0 3; 0.5 4 0 -1], ...
      gaussian_model([0.4 0.6], {[0; 0], [1; 2]}, {[2 0.5; 0.5 1], [1 -0.3; -0.3 0.5]}), false
    "2-D, inverse used as stored (not symmetric)", [1 -2 0; 0.5 4 0], ...
      gaussian_model(1, {[0.5; -0.5]}, {eye(2)}, {[1 0.5; -0.25 2]}), false
    "3-D, three groups, 40 samples", 3 * randn(3, 40), ...
      gaussian_model([0.3 0.3 0.4], {[0; 0; 0], [1; -1; 2], [-2; 0; 1]}, {S1, S2, S3}), false
  };
  for i = 1:rows(cases)
    [name, X, model, exact] = cases{i, :};
    check_against_reference(name, X, model);
    if (exact)
      [~, ll, unitPost] = quorvane(X, model);
      D = rows(X);
      ref = mixture_reference(X, model);
      L = sum(log(sort(diag(model.C{1}), "descend")));
      assert_bits(ll, gaussian_log_density(ref.maha, D, L), ...
                  [name ": ll is the Gaussian log-density"]);
      assert_bits(unitPost, ones(1, columns(X)), [name ": posterior"]);
    end
  end

  % Equal densities: the posteriors are the weight ratios, here exact in binary.
  X = [-1 0 2.5];
  model = gaussian_model([1 2 5], {0, 0, 0}, {2, 2, 2}, {0.5, 0.5, 0.5});
  [~, ~, unitPost, groupPost] = quorvane(X, model);
  assert_bits(unitPost, repmat([1; 2; 5] / 8, 1, 3), "tie: posteriors are weight ratios");
  assert_bits(groupPost, unitPost, "tie: group posteriors");

  % nll is -(((0 + l1) + l2) + ... + lN) / N. One large term among small ones makes
  % the order visible in the last bits: summing from the right gives another value.
  % (The large term stays inside the extended range: e^(-4.5e8) is far above 2^(-2^30).)
  x = [0.1 3.5 3e4 1.9 2.9 3.5];
  l = gaussian_log_density(x .* x, 1, 0);
  [forward, backward] = deal(0);
  for i = 1:numel(l)
    forward = forward + l(i);
    backward = backward + l(end + 1 - i);
  end
  assert(-(forward / numel(l)) != -(backward / numel(l)), "the case must depend on the order");
  [nll, ll] = quorvane(x, gaussian_model(1, {0}, {1}, {1}));
  assert_bits(ll, l, "summation order: ll");
  assert_bits(nll, -(forward / numel(l)), "summation order: nll summed left to right");

  % N = 0: no sample is scored; empty results with c*s, s and s rows, nll NaN.
  model = gaussian_model(ones(1, 3) / 3, {0, 1, 2}, {1, 1, 1}, {1, 1, 1});
  model.Pi = ones(2, 3) / 6;  % c = 2 shapes the unit posteriors; nothing is evaluated
  [nll, ll, unitPost, groupPost, maha] = quorvane(zeros(1, 0), model);
  assert_bits(nll, NaN, "N = 0: nll");
  assert_bits(ll, zeros(1, 0), "N = 0: ll");
  assert_bits(unitPost, zeros(6, 0), "N = 0: unit posteriors");
  assert_bits(groupPost, zeros(3, 0), "N = 0: group posteriors");
  assert_bits(maha, zeros(3, 0), "N = 0: Mahalanobis");

  % N = 1: nll is minus the single log-likelihood.
  model = gaussian_model([0.25 0.75], {-1, 2}, {1, 3});
  [nll, ll] = quorvane(0.7, model);
  assert_bits(nll, -ll, "N = 1: nll = -ll");
  check_against_reference("N = 1", 0.7, model);

  printf("test_gaussian_values: shapes, closed forms, summation order, N = 0 and N = 1 pass\n");
end

function check_against_reference(name, X, model)
  [c, s] = size(model.Pi);
  N = columns(X);
  [nll, ll, unitPost, groupPost, maha] = quorvane(X, model);
  shapes = {size(nll), [1 1]; size(ll), [1 N]; size(unitPost), [c * s, N];
            size(groupPost), [s N]; size(maha), [s N]};
  for k = 1:rows(shapes)
    if (! isequal(shapes{k, :}))
      error("%s: result %d has size %s, expected %s", name, k, mat2str(shapes{k, 1}),
            mat2str(shapes{k, 2}));
    end
  end
  ref = mixture_reference(X, model);
  assert_bits(maha, ref.maha, [name ": Mahalanobis"]);
  assert_close(ll, ref.ll, ref.llTol, [name ": ll"]);
  assert_close(unitPost, ref.unitPost, ref.postTol, [name ": unit posteriors"]);
  assert_bits(groupPost, group_sums(unitPost, c), [name ": group posteriors"]);
  total = 0;
  for i = 1:N
    total = total + ll(i);
  end
  assert_bits(nll, -(total / N), [name ": nll"]);
  assert_close(nll, -sum(ref.ll) / N, sum(ref.llTol) / N + eps(nll), [name ": nll value"]);
end
