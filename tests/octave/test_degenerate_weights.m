function test_degenerate_weights()
  % Weights that do not form a proper mixture: zero groups, negative weight sums, all
  % weights zero, no units (c = 0) and no groups (s = 0).
  X = [-1.5 0 0.75 4];
  means = {-1, 0.5, 3};
  covs = {1, 0.5, 2};
  invs = {1, 2, 0.5};

  model2 = @(Pi) gaussian_model(Pi, {[-1; 0], [0.5; 1], [3; -1]}, ...
                                {eye(2), diag([0.5 2]), 2 * eye(2)}, ...
                                {eye(2), diag([2 0.5]), 0.5 * eye(2)});
  X2 = [X; -X / 2];
  % {name, X, model}: every case against the closed forms. The likelihood takes only the
  % groups whose weights sum to a positive value; the posteriors are normalised over all
  % units, negative weights included.
  cases = {
    "a group with zero weights", X, gaussian_model([0.4 0 0.6], means, covs, invs)
    "a group with a negative weight", X, gaussian_model([0.5 -0.25 0.75], means, covs, invs)
    "a group of two units summing to zero", X2, model2([0.3 1 0.2; 0.2 -1 0.3])
    "a group of two units summing below zero", X2, model2([0.3 0.5 0.2; 0.2 -0.75 0.3])
  };
  for i = 1:rows(cases)
    [name, Xi, model] = cases{i, :};
    [~, ll, unitPost, groupPost, maha] = quorvane(Xi, model);
    ref = mixture_reference(Xi, model);
    assert_bits(maha, ref.maha, [name ": Mahalanobis"]);
    assert_close(ll, ref.ll, ref.llTol, [name ": ll"]);
    assert_close(unitPost, ref.unitPost, ref.postTol, [name ": unit posteriors"]);
    assert_bits(groupPost, group_sums(unitPost, rows(model.Pi)), [name ": group posteriors"]);
    zero = model.Pi(:) == 0;
    assert_bits(unitPost(zero, :), zeros(nnz(zero), columns(Xi)), [name ": zero weights"]);
  end

  % The negative group enters the posterior total but not the likelihood: ll is that of
  % the two positive groups alone, while the posteriors change.
  [~, ll_neg, post_neg] = quorvane(X, gaussian_model([0.5 -0.25 0.75], means, covs, invs));
  [~, ll_two] = quorvane(X, gaussian_model([0.5 0.75], means([1 3]), covs([1 3]), invs([1 3])));
  assert_bits(ll_neg, ll_two, "negative group: ll of the positive groups alone");
  [~, ~, post_two] = quorvane(X, gaussian_model([0.5 0.75], means([1 3]), covs([1 3]), ...
                                                 invs([1 3])));
  assert(all(post_neg(2, :) != 0 & post_neg(1, :) != post_two(1, :)), ...
         "negative group: it must take part in the posteriors");

  % All weights zero: 0/0 posteriors, a zero likelihood total.
  model = gaussian_model([0 0 0], means, covs, invs);
  [nll, ll, unitPost, groupPost, maha] = quorvane(X, model);
  assert_bits(ll, -Inf(1, 4), "all zero: ll");
  assert_bits(nll, Inf, "all zero: nll");
  assert_bits(unitPost, NaN(3, 4), "all zero: unit posteriors");
  assert_bits(groupPost, NaN(3, 4), "all zero: group posteriors");
  assert_bits(maha, mixture_reference(X, model).maha, "all zero: Mahalanobis");

  % c = 0 (Pi is 0 x s): no unit is evaluated, so the limits on the number of units
  % are not consulted; the distances are still written and each group sums nothing.
  model = gaussian_model(zeros(0, 3), means, covs, invs);
  [nll, ll, unitPost, groupPost, maha] = quorvane(X, model);
  assert_bits(ll, -Inf(1, 4), "c = 0: ll");
  assert_bits(nll, Inf, "c = 0: nll");
  assert_bits(unitPost, zeros(0, 4), "c = 0: unit posteriors");
  assert_bits(groupPost, zeros(3, 4), "c = 0: group posteriors");
  assert_bits(maha, [(X + 1) .^ 2; 2 * (X - 0.5) .^ 2; 0.5 * (X - 3) .^ 2], "c = 0: Mahalanobis");

  % s = 0 (Pi is c x 0): only the log-likelihood has entries; no cell is read, and even
  % 79 units per group raise nothing since no unit is evaluated.
  for c = [1 79]
    model = gaussian_model(zeros(c, 0), {}, {}, {});
    model.Samples = zeros(1, 0);
    [nll, ll, unitPost, groupPost, maha] = quorvane(X, model);
    name = sprintf("s = 0, c = %d", c);
    assert_bits(ll, -Inf(1, 4), [name ": ll"]);
    assert_bits(nll, Inf, [name ": nll"]);
    assert_bits(unitPost, zeros(0, 4), [name ": unit posteriors"]);
    assert_bits(groupPost, zeros(0, 4), [name ": group posteriors"]);
    assert_bits(maha, zeros(0, 4), [name ": Mahalanobis"]);
  end

  printf("test_degenerate_weights: zero, negative and missing weights, c = 0 and s = 0 pass\n");
end
