function make_figures (folder)
  % Draws the pictures of the examples with gnuplot and saves them in FOLDER (made if
  % missing) as PNG:
  %   mixture_2d.png     quorvane_plot_mixture: log-likelihood surface and group
  %                      posterior map of the bundled 2-D mixture with far samples
  %   unit_profiles.png  quorvane_plot_units: log-density against Mahalanobis radius of
  %                      the 78 unit kinds
  % scripts/demo.sh writes them to build/figures; docs/figures holds the copies the
  % README shows.
  if (! exist (folder, "dir"))
    mkdir (folder);
  end
  warning ("off", "Octave:gnuplot-graphics");  % the only toolkit of octave-cli
  warning ("off", "print:nogs");  % PNG comes from gnuplot's cairo terminal, not Ghostscript
  graphics_toolkit ("gnuplot");
  set (0, "defaultfigurevisible", "off");
  pictures = {"mixture_2d.png", @quorvane_plot_mixture
              "unit_profiles.png", @quorvane_plot_units};
  for k = 1:rows (pictures)
    [name, draw] = pictures{k, :};
    h = draw ();
    print (h, "-dpngcairo", fullfile (folder, name));
    close (h);
    printf ("  %s\n", fullfile (folder, name));
  end
end
