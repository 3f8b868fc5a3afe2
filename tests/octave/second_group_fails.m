function model = second_group_fails()
  % A 3-D model of two Gaussian groups whose second covariance (NaN off the diagonal)
  % makes the eigen-solver fail; the first group is fine.
  nan_cov = [1 NaN 0; NaN 1 NaN; 0 NaN 1];
  model = struct("Pi", [0.5 0.5], "Means", {{zeros(3, 1), zeros(3, 1)}}, ...
                 "C", {{eye(3), nan_cov}}, "CInv", {{eye(3), eye(3)}}, "Samples", zeros(3, 0));
end
