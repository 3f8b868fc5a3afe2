% Quorvane demo: scores the bundled samples under the two bundled models and prints the
% average negative log-likelihood and, for the first samples, their log-likelihoods,
% group posteriors and squared Mahalanobis distances.
%
%   octave-cli --no-gui --norc --silent --no-history --eval "run('examples/quorvane_demo.m')"
%
% from the project root. The module is taken from the path, or else from build/ in the
% project root. The data files are written by make_examples.m in this folder.

1;  % a script file

function show(title, X, model, far)
  [nll, ll, unitPost, groupPost, maha] = quorvane(X, model);
  [c, s] = size(model.Pi);
  printf("\n%s\n", title);
  printf("  %d samples in dimension %d, %d groups of %d unit(s) each\n", columns(X), ...
         rows(model.Samples), s, c);
  printf("  average negative log-likelihood: %.6f\n\n", nll);
  printf("  %6s  %14s   %-*s  %s\n", "sample", "log-lik", 9 * s, "group posteriors", ...
         "squared Mahalanobis distances");
  for i = 1:min(5, columns(X))
    printf("  %6d  %14.6f   %s  %s\n", i, ll(i), sprintf("%9.5f", groupPost(:, i)), ...
           sprintf("%12.3f", maha(:, i)));
  end
  printf("  (unit posteriors: %d x %d; each sample's sum to 1 within %.1e)\n", ...
         rows(unitPost), columns(unitPost), max(abs(sum(unitPost, 1) - 1)));
  printf("  far samples %s\n    log-likelihoods:%s\n", mat2str(far), sprintf(" %.1f", ll(far)));
  if (any(ll(far) < log(realmin * eps)))
    printf("    (below e^%.1f a density is not a positive double, yet these are finite)\n", ...
           log(realmin * eps));
  else
    printf("    (the heavy-tailed units keep the far samples within reach)\n");
  end
end

here = fileparts(mfilename("fullpath"));
if (isempty(here))
  here = pwd;
end
if (! any(exist("quorvane") == [2 3]))
  % Look for the module in the project's build folder when it is not on the path yet.
  if (exist(fullfile(here, "..", "build", "quorvane.mex"), "file"))
    addpath(fullfile(here, "..", "build"));
  end
  if (! any(exist("quorvane") == [2 3]))
    error("demo: the quorvane module is not on the path; build it first (build/)");
  end
end

data = load(fullfile(here, "samples.txt"));
gaussian = load(fullfile(here, "gaussian_model.txt")).model;
catalogue = load(fullfile(here, "catalogue_model.txt")).model;

printf("Quorvane demo: %d samples (6 coordinates), %d of them far out in the tails\n", ...
       columns(data.X), numel(data.far));
show("Example 1: Gaussian mixture on the first two coordinates", data.X(1:2, :), ...
     gaussian, data.far);
show("Example 2: the same groups in 6-D with all 78 unit kinds", data.X, catalogue, ...
     data.far);
