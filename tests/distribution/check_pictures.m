function check_pictures (folder)
  % Checks what the pictures make_figures wrote into FOLDER show: PNG files of the size
  % the drawing functions ask for (their figure "position"), not blank (many colours, the
  % background under 95% of the picture), and the colours of what they draw: in
  % mixture_2d.png the three groups' posterior colours and the red far samples of
  % quorvane_plot_mixture, and in both the ends of the viridis scale of their colour bars.
  groups = [0.12 0.47 0.71; 1.00 0.50 0.05; 0.17 0.63 0.17];  % blue, orange, green
  red = [1 0 0];
  scale = viridis (256)([1 end], :);
  % {file, rows, columns, {colour (0-1 RGB), least number of pixels, what}}
  pictures = {
    "mixture_2d.png", 860, 1100, {groups(1, :), 1000, "group 1 (blue)"
                                  groups(2, :), 1000, "group 2 (orange)"
                                  groups(3, :), 1000, "group 3 (green)"
                                  red, 100, "the far samples (red)"
                                  scale(1, :), 50, "the low end of the colour scale"
                                  scale(2, :), 50, "the high end of the colour scale"}
    "unit_profiles.png", 780, 1100, {scale(1, :), 50, "the low end of the colour scale"
                                     scale(2, :), 50, "the high end of the colour scale"}
  };
  for i = 1:rows (pictures)
    [name, height, width, colours] = pictures{i, :};
    file = fullfile (folder, name);
    picture = imread (file);
    if (! isa (picture, "uint8") || size (picture, 3) != 3)
      error ("%s: not an 8-bit RGB picture", name);
    end
    if (rows (picture) != height || columns (picture) != width)
      error ("%s: %d x %d pixels, not %d x %d", name, columns (picture), rows (picture), width, height);
    end
    pixels = reshape (double (picture), [], 3);
    [distinct, ~, which] = unique (pixels, "rows");
    most = max (accumarray (which, 1)) / rows (pixels);
    if (rows (distinct) < 100 || most > 0.95)
      error ("%s: blank (%d colours, one of them %.1f%% of the picture)", name, rows (distinct), 100 * most);
    end
    for k = 1:rows (colours)
      [colour, least, what] = colours{k, :};
      count = sum (all (abs (pixels - round (255 * colour)) <= 2, 2));
      if (count < least)
        error ("%s: %s is missing (%d pixels of %s)", name, what, count, mat2str (round (255 * colour)));
      end
    end
  end
  printf ("check_pictures: %d pictures of the expected size and colours\n", rows (pictures));
end
