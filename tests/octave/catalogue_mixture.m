function [X, model] = catalogue_mixture()
  % Three groups of all 78 units in dimension 6 with random positive weights and random
  % correlated covariances, and 35 samples near and far from the groups (fixed seeds).
  randn("state", 11);
  rand("state", 11);
  D = 6;
  means = {zeros(D, 1), [1; -1; 0.5; 0; 2; -0.5], [-2; 0; 1; 1; -1; 0]};
  covs = cell(1, 3);
  for g = 1:3
    A = randn(D);
    covs{g} = A * A' / D + 0.5 * eye(D);
  end
  model = gaussian_model(rand(78, 3) + 0.05, means, covs);
  X = [randn(D, 20), 3 * randn(D, 10), 40 * randn(D, 5)];
end
