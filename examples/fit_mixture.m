function h = fit_mixture (png)
  % Fitting heavy-tailed data with quorvane_fit: Gaussian units alone against a Gaussian
  % and a Student t unit per group, drawn side by side.
  %
  %   octave-cli --eval "addpath('build', 'examples'); fit_mixture"
  %   octave-cli --eval "addpath('build', 'examples'); fit_mixture('fit_comparison.png')"
  %
  % from the project root, with the modules built in build/ (or, for the package, with
  % "pkg load quorvane; addpath('examples'); fit_mixture"). Given a file name, the
  % picture is saved there as PNG (gnuplot's cairo terminal). Returns the figure handle.
  %
  % The data: three groups in 2-D drawn from Student t distributions with 2 degrees of
  % freedom (no finite variance: a few samples of each group land tens of units out), and
  % 6 samples 40 to 100 units out. Both fits take the best of 5 k-means++ starts. The
  % Gaussian units stretch to the far samples and lose the groups; the Student t units
  % (2.01 degrees of freedom, u = 3) take the far samples and the Gaussian and Student t
  % fit finds the three groups, with a much lower BIC. Each ellipse holds 90% of its
  % group's probability (both unit kinds counted, with their weights); samples are
  % coloured by the group of their largest posterior, and those outside the view are
  % drawn on its edge, in their direction, as crosses.
  [X, truth] = heavy_tailed_samples ();
  fits = {0, "Gaussian units", [0 3], "Gaussian and Student t (2.01 dof) units"};
  view = [-14 22 -14 20];

  if (nargin > 0)
    warning ("off", "Octave:gnuplot-graphics");  % the only toolkit of octave-cli
    warning ("off", "print:nogs");  % PNG comes from gnuplot's cairo terminal, not Ghostscript
    graphics_toolkit ("gnuplot");
    h = figure ("visible", "off");
  else
    h = figure ();
  end
  set (h, "position", [0 0 1200 560]);
  for k = 1:2
    [units, name] = fits{2 * k - 1:2 * k};
    [model, info] = quorvane_fit (X, 3, "Units", units, "Replicates", 5);
    [~, ~, unitPost, groupPost] = quorvane (X, model);
    [~, group] = max (groupPost);
    printf ("%s: BIC %.1f, average log-likelihood %.4f\n", name, info.BIC, info.LogLikelihood);
    for g = 1:3
      printf ("  group %d: weight %.3f, mean (%6.2f, %6.2f)\n", g, sum (model.Pi(:, g)), model.Means{g});
    end
    [~, unit] = max (unitPost(:, truth == 0));
    c = rows (model.Pi);
    printf ("  the 6 far samples go to units %s of groups %s\n", mat2str (mod (unit - 1, c)), ...
            mat2str (floor ((unit - 1) / c) + 1));

    subplot (1, 2, k);
    draw_fit (X, model, group, view);
    title (sprintf ("%s: BIC %.0f", name, info.BIC));
  end
  if (nargin > 0)
    print (h, "-dpngcairo", png);
    printf ("  %s\n", png);
  end
end

function [X, truth] = heavy_tailed_samples ()
  % 500 samples of three Student t groups with 2 degrees of freedom, then 6 far samples;
  % truth holds each sample's group, 0 for the far ones.
  rand ("state", 2027);
  randn ("state", 2027);
  means = [0 0; 7 1; 2 7]';
  covs = {[1 0.4; 0.4 0.6], [0.8 -0.3; -0.3 1.0], [0.6 0; 0 0.9]};
  counts = [250 150 100];
  X = zeros (2, 0);
  truth = zeros (1, 0);
  for g = 1:3
    % A Gaussian draw over the square root of a chi-square with 2 degrees of freedom
    % divided by 2 (an exponential): Student t with 2 degrees of freedom.
    scale = sqrt (-log (rand (1, counts(g))));
    X = [X, chol(covs{g}, "lower") * randn(2, counts(g)) ./ scale + means(:, g)];
    truth = [truth, g * ones(1, counts(g))];
  end
  angle = 2 * pi * rand (1, 6);
  radius = 40 + 60 * rand (1, 6);
  X = [X, [radius .* cos(angle); radius .* sin(angle)]];
  truth = [truth, zeros(1, 6)];
end

function draw_fit (X, model, group, view)
  colours = [0.00 0.45 0.74; 0.85 0.33 0.10; 0.47 0.67 0.19];
  hold on;
  centre = [mean(view(1:2)); mean(view(3:4))];
  half = [diff(view(1:2)); diff(view(3:4))] / 2;
  % How far along its ray from the view's centre each sample meets the edge: 1 on it.
  reach = max (abs (X - centre) ./ half, [], 1);
  inside = reach <= 1;
  for g = 1:3
    in = inside & group == g;
    plot (X(1, in), X(2, in), ".", "color", colours(g, :), "markersize", 6);
    out = ! inside & group == g;
    edge = centre + (X(:, out) - centre) ./ reach(out) * 0.985;
    plot (edge(1, :), edge(2, :), "x", "color", colours(g, :), "markersize", 9, "linewidth", 1.5);
    ellipse = group_ellipse (model, g, 0.9);
    plot (ellipse(1, :), ellipse(2, :), "-", "color", colours(g, :), "linewidth", 2);
    plot (model.Means{g}(1), model.Means{g}(2), "k+", "markersize", 12, "linewidth", 2);
  end
  hold off;
  axis (view);
  axis ("equal");
  axis (view);
  xlabel ("x_1");
  ylabel ("x_2");
  text (view(1) + 0.7, view(3) + 3.2, "ellipses: 90% of each group, +: means");
  text (view(1) + 0.7, view(3) + 1.4, sprintf ("x: %d samples outside the view, on its edge", nnz (! inside)));
end

function points = group_ellipse (model, g, mass)
  % The ellipse (x - mean)' CInv (x - mean) = r^2 that holds MASS of group g's probability
  % in 2-D: the Gaussian unit puts 1 - exp(-r^2 / 2) inside it, the Student t unit u with
  % nu degrees of freedom (covariance C) 1 - (1 + r^2 / (nu - 2))^(-nu / 2).
  dof = [2.01 1000 5 100 10 50 20 500 40 30 3 4 6 7 8 9 15 25 35 45 200 300 400 600 700];
  weights = model.Pi(:, g) / sum (model.Pi(:, g));
  inside = @(r2) weights(1) * (1 - exp (-r2 / 2));
  for u = find (weights' > 0) - 1
    if (u > 0)
      nu = dof((u - 3) / 3 + 1);
      inside = @(r2) inside (r2) + weights(u + 1) * (1 - (1 + r2 / (nu - 2)) ^ (-nu / 2));
    end
  end
  r2 = fzero (@(r2) inside (r2) - mass, [0 1e8]);
  angle = linspace (0, 2 * pi, 200);
  points = model.Means{g} + sqrtm (model.C{g}) * (sqrt (r2) * [cos(angle); sin(angle)]);
end
