## -*- texinfo -*-
## @deftypefn {} {@var{h} =} quorvane_plot_mixture ()
## Draw the log-likelihood surface and the group posterior map of the bundled 2-D
## example: three Gaussian groups, 300 samples drawn from them and 8 samples 60 to 200
## units away.
##
## The top panels show the groups up close, the bottom panels the whole plane out to the
## far samples (red). Left: the log-likelihood, coloured on a logarithmic scale. Right:
## each point coloured by its group posteriors (blue, orange and green mixed in
## proportion). Beyond the dashed curve every density is below the smallest double: there
## a double-precision computation finds a likelihood of 0 and posteriors of 0/0, while
## @code{quorvane} keeps both.
##
## The samples and the model are read from @file{samples.txt} and
## @file{gaussian_model.txt} beside this file. Returns the figure handle.
## @seealso{quorvane, quorvane_plot_units}
## @end deftypefn

function h = quorvane_plot_mixture ()
  here = fileparts (mfilename ("fullpath"));
  data = load (fullfile (here, "samples.txt"));
  model = load (fullfile (here, "gaussian_model.txt")).model;
  X = data.X(1:2, :);
  far = false (1, columns (X));
  far(data.far) = true;

  h = figure ();
  set (h, "position", [0 0 1100 860]);
  ## {x range, y range, where, whether the dashed curve is in view}
  views = {[-7 9], [-4.5 7.5], "near the groups", false
           [-230 230], [-230 230], "out to the far samples", true};
  n = 241;  # grid points per axis
  for v = 1:rows (views)
    [xr, yr, where, dashed] = views{v, :};
    x = linspace (xr(1), xr(2), n);
    y = linspace (yr(1), yr(2), n);
    [gx, gy] = meshgrid (x, y);
    [~, ll, ~, groupPost, maha] = quorvane ([gx(:)'; gy(:)'], model);
    top = reshape (largest_weighted_log_density (maha, model), n, n);

    subplot (2, 2, 2 * v - 1);
    imagesc (x, y, reshape (-log10 (max (-ll, 0.1)), n, n));
    axis ("xy", "equal", "tight");
    colormap (viridis (256));
    ## Ticks at -1, -2, -5, -10, ... within the range shown (powers of 10 only over a
    ## wide range).
    steps = [1 2 5];
    if (min (ll) < -1000)
      steps = 1;
    endif
    values = kron (10 .^ (0:6), steps);
    values = values(values >= -max (ll) & values <= -min (ll));
    scale = colorbar ();
    set (scale, "ytick", fliplr (-log10 (values)), "yticklabel", ...
         arrayfun (@(value) sprintf ("-%g", value), fliplr (values), "UniformOutput", false));
    ylabel (scale, "log-likelihood");
    draw_samples (X, far, top, x, y);
    label_panel ("log-likelihood", where, dashed, "likelihood is 0");

    subplot (2, 2, 2 * v);
    colours = [0.12 0.47 0.71; 1.00 0.50 0.05; 0.17 0.63 0.17];
    image (x, y, reshape (groupPost' * colours, n, n, 3));
    axis ("xy", "equal", "tight");
    draw_samples (X, far, top, x, y);
    label_panel ("group posteriors", where, dashed, "posterior is 0/0");
  endfor
endfunction

## The largest weighted log-density log(Pi_g) + l_g of a point over the groups: where it
## is below the log of the smallest double (about -744.4), every term of the likelihood
## underflows in a double-precision computation, and the sum is 0.
function top = largest_weighted_log_density (maha, model)
  D = rows (model.Samples);
  top = -Inf (1, columns (maha));
  for g = 1:rows (maha)
    logdens = -0.5 * D * log (2 * pi) - 0.5 * log (det (model.C{g})) - 0.5 * maha(g, :);
    top = max (top, log (model.Pi(g)) + logdens);
  endfor
endfunction

## The samples inside the view (far ones in red) and the curve beyond which a
## double-precision likelihood is 0.
function draw_samples (X, far, top, x, y)
  hold on;
  inside = X(1, :) >= x(1) & X(1, :) <= x(end) & X(2, :) >= y(1) & X(2, :) <= y(end);
  near = inside & ! far;
  plot (X(1, near), X(2, near), "k.", "markersize", 4);
  plot (X(1, inside & far), X(2, inside & far), "ro", "markersize", 7, ...
        "markerfacecolor", "r");
  lines = contourc (x, y, top, log (realmin * eps) * [1 1]);
  k = 1;
  while (k < columns (lines))
    count = lines(2, k);
    plot (lines(1, k + (1:count)), lines(2, k + (1:count)), "k--", "linewidth", 1.5);
    k += count + 1;
  endwhile
  hold off;
endfunction

function label_panel (what, where, dashed, double_gives)
  title ([what " " where]);
  if (dashed)
    xlabel (["beyond the dashed curve a double-precision " double_gives]);
  endif
endfunction
