function test_full_catalogue()
  % All 78 unit kinds in dimension 6 (where the Laplace unit applies): each kind's
  % log-density end to end against its closed form, and a full mixture of three groups
  % of 78 units against the closed forms, its posteriors and their invariances.
  D = 6;
  C = diag([4 0.25 1 3 2 0.5]);
  CInv = diag([0.25 4 1 (1 / 3) 0.5 2]);
  % Columns: the mean (m = 0), m exactly 1, 0.25 and 75 (support boundaries of the
  % uniform and cone units of rows 0, 4 and 5), then m from about 0.01 to 2.3e5 (the
  % Laplace unit's K_2 argument sqrt(2m) from 0.14 to 673, below 9.55 and above it;
  % the Gaussian density near e^-113000).
  X = [0 2 0    0  0.1   1    3  10  60  400
       0 0 0.25 0  0.02 -0.3  1  -3  20 -100
       0 0 0    5 -0.05  0.4 -2   4 -30  200
       0 0 0    0  0.03  0.5  2   6  25  300
       0 0 0   10  0.01 -0.6  1  -5  40 -250
       0 0 0    0  0.04  0.2 -1   2 -10  150];
  % One unit at a time: with weight 1 on unit u and 0 elsewhere, ll is that unit's
  % log-density and its posterior is 1 (every step is exact, or rounds a 100-bit value
  % back to the double it came from). At the mean the Kotz unit's density is infinite,
  % and a weight 0 times it is NaN: only the Kotz unit alone is defined there (+inf).
  for u = 0:77
    Pi = zeros(78, 1);
    Pi(u + 1) = 1;
    model = gaussian_model(Pi, {zeros(D, 1)}, {C}, {CInv});
    ref = mixture_reference(X, model);
    [~, ll, unitPost] = quorvane(X, model);
    name = sprintf("unit %d alone", u);
    assert_close(ll, ref.ll, ref.llTol, [name ": log-density"]);
    assert_bits(unitPost, ref.unitPost, [name ": posteriors"]);
    if (u != 1)
      assert_bits(ll(1), NaN, [name ": at the mean"]);
    end
  end
  % The boundary samples are outside the supports that end there: exactly -500.
  boundary = {4, 2; 5, 2; 16, 3; 17, 3; 19, 4; 20, 4};  % {unit, sample with m = its B}
  for k = 1:rows(boundary)
    [unit, column] = boundary{k, :};
    Pi = zeros(78, 1);
    Pi(unit + 1) = 1;
    ll = nthargout(2, @quorvane, X(:, column), gaussian_model(Pi, {zeros(D, 1)}, {C}, {CInv}));
    assert_bits(ll, -500, sprintf("unit %d at its boundary", unit));
  end

  % A full mixture: three groups of 78 units with random positive weights and random
  % covariances, scored at samples near and far from the groups.
  [X, model] = catalogue_mixture();
  [nll, ll, unitPost, groupPost, maha] = quorvane(X, model);
  ref = mixture_reference(X, model);
  assert(all(isfinite([nll, ll, unitPost(:)', groupPost(:)', maha(:)'])), ...
         "full mixture: every result must be finite");
  assert_bits(maha, ref.maha, "full mixture: Mahalanobis");
  assert_close(ll, ref.ll, ref.llTol, "full mixture: ll");
  assert_close(unitPost, ref.unitPost, ref.postTol, "full mixture: unit posteriors");
  assert_bits(groupPost, group_sums(unitPost, 78), "full mixture: group posteriors");
  % The samples are shared out among threads; their number changes no bit.
  previous = getenv("QUORVANE_NUM_THREADS");
  restore = onCleanup(@() restore_threads(previous));
  for threads = {"1", "3"}
    setenv("QUORVANE_NUM_THREADS", threads{1});
    got = cell(1, 5);
    [got{:}] = quorvane(X, model);
    assert_bits(got, {nll, ll, unitPost, groupPost, maha}, ["full mixture on " threads{1} ...
                " thread(s)"]);
  end
  clear restore;
  % Each posterior is the 100-bit quotient rounded once (error at most half an ulp, so
  % at most eps/2 in total over a column that sums to 1); the sum is taken with
  % compensated summation, exact to about eps.
  assert_close(accurate_column_sums(unitPost), ones(1, columns(X)), 2 * eps, ...
               "full mixture: posteriors of a sample sum to 1");
  % Scaling every weight by 2^10 scales every weighted term and both totals exactly:
  % the posteriors keep every bit and ll moves by 10 log 2 (each value within half an
  % ulp). Scaling by 3 rounds each weight (half an ulp) and the posteriors move by at
  % most a few ulps.
  scaled = model;
  scaled.Pi = model.Pi * 1024;
  [~, ll2, unitPost2, groupPost2] = quorvane(X, scaled);
  assert_bits(unitPost2, unitPost, "weights times 1024: unit posteriors");
  assert_bits(groupPost2, groupPost, "weights times 1024: group posteriors");
  assert_close(ll2, ll + 10 * log(2), 2 * eps(max(abs(ll), abs(ll2))) + eps(10 * log(2)), ...
               "weights times 1024: ll");
  scaled.Pi = model.Pi * 3;
  [~, ~, unitPost3] = quorvane(X, scaled);
  assert_close(unitPost3, unitPost, 4 * eps * abs(unitPost), "weights times 3: unit posteriors");

  printf("test_full_catalogue: 78 unit kinds, the full mixture and its invariances pass\n");
end

function restore_threads(previous)
  if (isempty(previous))
    unsetenv("QUORVANE_NUM_THREADS");
  else
    setenv("QUORVANE_NUM_THREADS", previous);
  end
end

function s = accurate_column_sums(P)
  % Neumaier's compensated sum of each column.
  s = zeros(1, columns(P));
  for j = 1:columns(P)
    [total, carry] = deal(0);
    for k = 1:rows(P)
      x = P(k, j);
      t = total + x;
      if (abs(total) >= abs(x))
        carry = carry + ((total - t) + x);
      else
        carry = carry + ((x - t) + total);
      end
      total = t;
    end
    s(j) = total + carry;
  end
end
