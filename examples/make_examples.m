function make_examples()
  % Writes the bundled example data beside this file (Octave text format):
  %   samples.txt          X (6 x 308 samples, one per column) and far (indices of the
  %                        samples placed far out in the tails)
  %   gaussian_model.txt   model: 3 groups of one Gaussian unit on the first two
  %                        coordinates (D = 2)
  %   catalogue_model.txt  model: the same 3 groups with all 78 unit kinds in 6-D
  % The random draws use a fixed seed, so running this again gives the same files.
  here = fileparts(mfilename("fullpath"));
  % A fixed header line instead of the default one with a time stamp.
  header = save_header_format_string("# Quorvane example data, written by make_examples.m");
  restore = onCleanup(@() save_header_format_string(header));
  randn("state", 2026);
  rand("state", 2026);

  % Three groups in the plane of the first two coordinates.
  means = {[0; 0], [4; 1], [-3; 3]};
  covs = {[1 0.3; 0.3 0.5], [0.8 -0.2; -0.2 1.2], 0.6 * eye(2)};
  weights = [0.5 0.3 0.2];

  % 300 samples from the mixture (the last four coordinates standard normal), then 8
  % samples 60 to 200 units out in the plane: far beyond any group.
  N = 300;
  group = 1 + (rand(1, N) > weights(1)) + (rand(1, N) > weights(1) + weights(2));
  X = randn(6, N);
  for g = 1:3
    in = group == g;
    X(1:2, in) = chol(covs{g}, "lower") * X(1:2, in) + means{g};
  end
  angle = 2 * pi * rand(1, 8);
  radius = 60 + 140 * rand(1, 8);
  outliers = [radius .* cos(angle); radius .* sin(angle); randn(4, 8)];
  far = [3, sort(5 + randperm(N + 3, 7))];  % one among the first five, the rest after
  X = insert_columns(X, outliers, far);

  model = struct("Pi", weights, "Means", {means}, "C", {covs}, ...
                 "CInv", {cellfun(@inv, covs, "UniformOutput", false)}, ...
                 "Samples", zeros(2, 0));
  save("-text", fullfile(here, "samples.txt"), "X", "far");
  save("-text", fullfile(here, "gaussian_model.txt"), "model");

  % The same groups in 6-D (independent unit-variance coordinates beyond the plane),
  % each with all 78 unit kinds: the Gaussian unit takes 40% of a group's weight, the
  % Kotz and Laplace units 10% each, and the 75 tabled units share the rest.
  unit_weights = [0.4; 0.1; 0.1; repmat(0.4 / 75, 75, 1)];
  model = struct("Pi", unit_weights * weights, ...
                 "Means", {cellfun(@(mu) [mu; zeros(4, 1)], means, "UniformOutput", false)}, ...
                 "C", {cellfun(@(S) blkdiag(S, eye(4)), covs, "UniformOutput", false)}, ...
                 "CInv", {cellfun(@(S) blkdiag(inv(S), eye(4)), covs, "UniformOutput", false)}, ...
                 "Samples", zeros(6, 0));
  save("-text", fullfile(here, "catalogue_model.txt"), "model");
end

function out = insert_columns(X, extra, at)
  % The columns of X in order, with the columns of EXTRA placed at the positions AT.
  out = zeros(rows(X), columns(X) + columns(extra));
  keep = true(1, columns(out));
  keep(at) = false;
  out(:, keep) = X;
  out(:, at) = extra;
end
