% Fitting the weights of a mixture with quorvane, and why its posteriors need more than
% double precision.
%
%   octave-cli --eval "addpath('build', 'examples'); fit_weights"
%
% from the project root, with the module built in build/ (or, for the package, with
% "pkg load quorvane; addpath('examples'); fit_weights").
%
% 1. Weights by EM. The bundled catalogue model has three groups of all 78 unit kinds in
%    6-D. Keeping each group's mean and covariance, EM estimates its 234 weights Pi from
%    the bundled samples, 8 of which lie 60 to 200 units out. Given the weights, the
%    unit posteriors are the responsibilities r(k, i) of unit k for sample i; the new
%    weight of unit k is their mean over the samples, mean(r(k, :)). No step can lower
%    the log-likelihood sum(ll), and the script checks that each one raises it.
%
% 2. A far sample in double precision. Under the bundled 2-D Gaussian model, a sample
%    150 units out has every density below the smallest double: computed the plain way,
%    the likelihood is 0, its log -Inf, and every posterior 0/0 = NaN. quorvane mixes
%    with 100-bit numbers and gets the finite values, which a careful double computation
%    (each log-density shifted by the largest before exp) confirms.

1;  % a script file

function [far, model, X] = bundled (here, which)
  % The bundled samples (in the model's dimension), the indices of the far ones, and the
  % model in the file WHICH.
  data = load (fullfile (here, "samples.txt"));
  model = load (fullfile (here, which)).model;
  X = data.X(1:rows (model.Samples), :);
  far = data.far;
end

function l = gaussian_log_densities (x, model)
  % The log-densities of the Gaussian groups of MODEL at the sample x, in double precision
  % from the closed form (the squared Mahalanobis distances are quorvane's).
  [~, ~, ~, ~, maha] = quorvane (x, model);
  D = numel (x);
  l = zeros (numel (model.C), 1);
  for g = 1:numel (model.C)
    l(g) = -0.5 * D * log (2 * pi) - 0.5 * log (det (model.C{g})) - 0.5 * maha(g);
  end
end

here = fileparts (mfilename ("fullpath"));

% 1. Weights by EM.
[far, model, X] = bundled (here, "catalogue_model.txt");
[c, s] = size (model.Pi);
model.Pi = ones (c, s) / (c * s);  % start from equal weights
steps = 30;
total = zeros (1, steps + 1);
for t = 1:steps + 1
  [~, ll, unitPost] = quorvane (X, model);
  total(t) = sum (ll);
  if (t <= steps)
    model.Pi = reshape (mean (unitPost, 2), c, s);  % the M-step: mean responsibilities
  end
end
printf ("1. EM for the weights of %d groups x %d units, %d samples in %d-D (%d far out)\n\n", ...
        s, c, columns (X), rows (X), numel (far));
printf ("   step  log-likelihood   increase\n");
for t = [1:5, 10:5:steps + 1]
  printf ("   %4d  %14.6f", t - 1, total(t));
  if (t > 1)
    printf ("   %9.3g", total(t) - total(t - 1));
  end
  printf ("\n");
end
assert (all (diff (total) > 0), "EM: the log-likelihood must rise at every step");
printf ("   (it rose at each of the %d steps)\n\n", steps);

names = quorvane_units ();
for g = 1:s
  [weight, order] = sort (model.Pi(:, g), "descend");
  printf ("   group %d, total weight %.3f; its largest weights:\n", g, sum (model.Pi(:, g)));
  for k = 1:3
    printf ("     u = %2d  %-34s %.4f\n", order(k) - 1, names{order(k)}, weight(k));
  end
end
[~, taken] = max (unitPost(:, far));
printf ("   the far samples are taken mostly by heavy-tailed units:\n");
for i = 1:numel (far)
  [u, g] = ind2sub ([c, s], taken(i));
  printf ("     sample %3d: group %d, u = %2d  %-34s posterior %.3f\n", far(i), g, u - 1, ...
          names{u}, unitPost(taken(i), far(i)));
end

% 2. A far sample in double precision: 150 units out, where the two likeliest groups of the
% 2-D Gaussian model are 3 to 1 (so neither posterior is 0 or 1).
[~, model] = bundled (here, "gaussian_model.txt");
at = @(angle) 150 * [cos(angle); sin(angle)];
weighted = @(angle) log (model.Pi(:)) + gaussian_log_densities (at (angle), model);
angles = linspace (0, 2 * pi, 361);
[~, winner] = max (cell2mat (arrayfun (weighted, angles, "UniformOutput", false)));
k = find (diff (winner), 1);
g = winner([k, k + 1]);
angle = fzero (@(a) [1 -1] * weighted (a)(g) - log (3), angles([k, k + 1]));
x = at (angle);

[~, ll, ~, groupPost] = quorvane (x, model);
l = gaussian_log_densities (x, model);
plain = model.Pi(:) .* exp (l);       % every term below the smallest double: 0
plain_post = plain / sum (plain);     % 0/0
shift = max (log (model.Pi(:)) + l);  % the careful way: shift before exp
terms = exp (log (model.Pi(:)) + l - shift);
careful_ll = shift + log (sum (terms));
careful_post = terms / sum (terms);

printf ("\n2. The sample x = [%.2f; %.2f], where group %d is three times as likely as group %d\n\n", ...
        x, g);
printf ("   group  log-density  Pi*exp(l) in double  posterior: plain  careful  quorvane\n");
for j = 1:numel (l)
  printf ("   %5d  %11.2f  %19g  %16g  %7.5f  %8.5f\n", j, l(j), plain(j), plain_post(j), ...
          careful_post(j), groupPost(j));
end
printf ("   log-likelihood: plain %g, careful %.6f, quorvane %.6f\n", log (sum (plain)), ...
        careful_ll, ll);
printf (["   quorvane against the careful values: %.1e apart in the log-likelihood, %.1e in\n" ...
         "   the posteriors (the careful ones carry the roundings of log-densities near %.0f)\n"], ...
        abs (ll - careful_ll), max (abs (groupPost - careful_post)), max (l));
assert (all (plain == 0) && all (isnan (plain_post)), "the plain computation must fail here");
assert (abs (ll - careful_ll) <= 1e-12 * abs (careful_ll), "quorvane's log-likelihood");
assert (max (abs (groupPost - careful_post)) <= 1e-10, "quorvane's posteriors");
