function test_extended_range()
  % Samples so far out that every density underflows double: the log-likelihood stays
  % finite and equal to the shifted log-sum-exp of the closed-form log-densities, and the
  % posteriors keep their meaning.

  % Every group has the same density: log-densities from about -1e3 to -1e8. The
  % posteriors are the weight ratios (exact in binary) and ll is l + log(8).
  X = [44.75 -447.25 1414.25 14142.25];
  model = gaussian_model([1 2 5], {0, 0, 0}, {1, 1, 1}, {1, 1, 1});
  [nll, ll, unitPost, groupPost, maha] = quorvane(X, model);
  l = gaussian_log_density(X .* X, 1, 0);
  assert(all(exp(l) == 0), "the case must lie beyond the double range");
  assert_bits(maha, repmat(X .* X, 3, 1), "tie: Mahalanobis");
  % l is exact; l + log(8) rounded in double is within one ulp of the exact sum, and the
  % module's value, computed with 100 bits, within half an ulp.
  assert_close(ll, l + log(8), eps(l) + eps(log(8)), "tie: ll = l + log(sum of weights)");
  assert_bits(unitPost, repmat([1; 2; 5] / 8, 1, 4), "tie: posteriors are the weight ratios");
  assert_bits(groupPost, unitPost, "tie: group posteriors");
  assert_bits(nll, -((((0 + ll(1)) + ll(2)) + ll(3)) + ll(4)) / 4, "tie: nll");

  % Distinct densities far out, with weights far apart: a 2-D mixture of three groups.
  model = gaussian_model([0.6 0.3 0.1], {[0; 0], [3; 1], [-2; 4]}, ...
                         {[2 0.3; 0.3 1], diag([0.5 4]), [1 -0.4; -0.4 3]});
  X = [60 -45 130 0 -400 1e3; 25 70 -20 -90 300 -1e3];
  ref = mixture_reference(X, model);
  assert(all(max(ref.logDensity) < -745), "the case must lie beyond the double range");
  [~, ll, unitPost, groupPost, maha] = quorvane(X, model);
  assert_bits(maha, ref.maha, "far, distinct: Mahalanobis");
  assert(all(isfinite(ll)), "far, distinct: ll must be finite");
  assert_close(ll, ref.ll, ref.llTol, "far, distinct: ll");
  assert_close(unitPost, ref.unitPost, ref.postTol, "far, distinct: unit posteriors");
  assert_bits(groupPost, group_sums(unitPost, 1), "far, distinct: group posteriors");

  % Two units per group (Gaussian and Kotz, D = 2). At m near 1500 the Gaussian is about
  % e^-750 and the Kotz unit about e^-44; weights of 1e-15 to 1e-317 (subnormal) bring
  % every weighted term below the double range, within a few dozen of each other in log.
  model = gaussian_model([1e-15 1e-20; 5e-316 1e-317], {[0; 0], [1; 0]}, ...
                         {eye(2), eye(2)}, {eye(2), eye(2)});
  X = [38.75 -27.5 30; 0 26.25 -24.5];
  ref = mixture_reference(X, model);
  assert(all(max(ref.logDensity + log(model.Pi(:))) < -745), ...
         "the weighted terms must lie beyond the double range");
  [~, ll, unitPost, groupPost, maha] = quorvane(X, model);
  assert_bits(maha, ref.maha, "Gaussian and Kotz: Mahalanobis");
  assert_close(ll, ref.ll, ref.llTol, "Gaussian and Kotz: ll");
  assert_close(unitPost, ref.unitPost, ref.postTol, "Gaussian and Kotz: unit posteriors");
  assert(all(unitPost(:) > 1e-20), "Gaussian and Kotz: every unit keeps a posterior");
  assert_bits(groupPost, group_sums(unitPost, 2), ...
              "Gaussian and Kotz: group posterior = sum of its units' posteriors");

  % MPFR's default exponent range ends at 2^(-2^30) (log about -7.4426e8); the mixing goes
  % on below it as if the range had no bounds: a single unit's log-likelihood is its
  % log-density (rounded from the 100-bit logarithm of its 100-bit density) on either side.
  model = gaussian_model(1, {0}, {1}, {1});
  X = [38574 38600 1e8];
  l = gaussian_log_density(X .* X, 1, 0);
  assert(l(1) > -2 ^ 30 * log(2) && l(2) < -2 ^ 30 * log(2), "the case must straddle the limit");
  [~, ll, unitPost, groupPost] = quorvane(X, model);
  assert_close(ll, l, eps(l), "past the default range: ll");
  assert_bits(unitPost, [1 1 1], "past the default range: posteriors");
  assert_bits(groupPost, [1 1 1], "past the default range: group posteriors");
  % Beside a group within reach, a group e^-7.45e8 below it keeps a posterior below the
  % smallest double.
  model = gaussian_model([0.5 0.25], {0, 38600}, {1, 1}, {1, 1});
  [~, ll, unitPost] = quorvane(38610, model);
  l = gaussian_log_density(100, 1, 0);
  assert_close(ll, l + log(0.25), eps(l) + eps(log(0.25)), "a group far below: ll");
  assert_bits(unitPost, [0; 1], "a group far below: posteriors");

  printf("test_extended_range: ties, distinct densities, mixed units and no floor pass\n");
end
