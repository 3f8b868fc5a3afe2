## -*- texinfo -*-
## @deftypefn {} {@var{h} =} quorvane_plot_units ()
## Draw the radial profile of the 78 unit kinds: each unit's log-density against the
## Mahalanobis radius sqrt(m), in dimension 6 (where the Laplace unit applies) with an
## identity covariance.
##
## Four panels: the Gaussian, Kotz and Laplace units (u = 0, 1, 2); the 25 Student-t
## units (u = 3 + 3k), coloured by their degrees of freedom; the 25 uniform-ellipsoid
## units (u = 4 + 3k) and the 25 cone units (u = 5 + 3k), coloured by the squared radius
## B of their support. Outside its support a unit's log-density is -500, below the
## axes.
##
## Every value is computed by @code{quorvane} itself: with all the weight on unit u the
## log-likelihood is that unit's log-density. Returns the figure handle.
## @seealso{quorvane, quorvane_units, quorvane_plot_mixture}
## @end deftypefn

function h = quorvane_plot_units ()
  D = 6;
  radius = logspace (-3, 2, 400);
  X = [radius; zeros(D - 1, numel (radius))];
  logdens = zeros (78, numel (radius));
  for u = 0:77
    Pi = zeros (78, 1);
    Pi(u + 1) = 1;
    model = struct ("Pi", Pi, "Means", {{zeros(D, 1)}}, "C", {{eye(D)}}, ...
                    "CInv", {{eye(D)}}, "Samples", zeros (D, 0));
    [~, logdens(u + 1, :)] = quorvane (X, model);
  endfor
  logdens(logdens <= -500) = NaN;  # outside the support: not drawn

  [~, ~, parameter] = quorvane_units ();
  h = figure ();
  set (h, "position", [0 0 1100 780]);
  limits = [1e-3 1e2 -80 35];
  subplot (2, 2, 1);
  semilogx (radius, logdens(1:3, :), "linewidth", 2);
  axis (limits);
  grid on;
  legend ("u = 0 Gaussian", "u = 1 Kotz", "u = 2 Laplace", "location", "southwest");
  title ("Gaussian, Kotz and Laplace units");
  ylabel ("log-density (D = 6, C = I)");
  panels = {
    "Student t (u = 3 + 3k)", 4:3:78, "degrees of freedom"
    "uniform in the ellipsoid m < B (u = 4 + 3k)", 5:3:78, "B"
    "cone falling to zero at sqrt(B) (u = 5 + 3k)", 6:3:78, "B"
  };
  for p = 1:rows (panels)
    [name, rows_of, label] = panels{p, :};
    subplot (2, 2, p + 1);
    draw_family (radius, logdens(rows_of, :), parameter(rows_of), label);
    axis (limits);
    title (name);
    if (p >= 2)
      xlabel ("Mahalanobis radius sqrt(m)");
      text (1.5e-3, -70, "beyond sqrt(B): -500 (not drawn)");
    endif
    if (p == 2)
      ylabel ("log-density (D = 6, C = I)");
    endif
  endfor
endfunction

## Curves coloured by log10 of their parameter, with a colour bar labelled in the
## parameter's own values.
function draw_family (radius, logdens, parameter, label)
  colours = viridis (256);
  level = log10 (parameter);
  span = [min(level) max(level)];
  index = 1 + round (255 * (level - span(1)) / (span(2) - span(1)));
  for k = 1:rows (logdens)
    semilogx (radius, logdens(k, :), "color", colours(index(k), :), "linewidth", 1.5);
    hold on;
  endfor
  hold off;
  grid on;
  colormap (colours);
  caxis (span);
  ticks = ceil (span(1)):floor (span(2));
  scale = colorbar ();
  set (scale, "ytick", ticks, "yticklabel", arrayfun (@(t) sprintf ("%g", 10 ^ t), ticks, ...
                                                     "UniformOutput", false));
  ylabel (scale, label);
endfunction
