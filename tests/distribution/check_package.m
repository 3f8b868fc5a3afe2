function check_package ()
  % With the package loaded: quorvane is the package's function, `help quorvane` shows its
  % help text, every test of `test quorvane` passes, and every demo of `demo quorvane`
  % runs (those that draw leave a figure with axes).
  where = which ("quorvane");
  if (isempty (regexp (where, "quorvane-[0-9.]+/quorvane\\.m$", "once")))
    error ("quorvane is %s, not the package's", where);
  end
  text = evalc ("help quorvane");
  if (isempty (strfind (text, "Score samples under a mixture of elliptical units")))
    error ("help quorvane shows:\n%s", text);
  end
  % test returns the number passed and the number run (`pkg test` would exit 0 on
  % failures).
  [passed, total] = test ("quorvane");
  if (total == 0 || passed != total)
    error ("test quorvane: %d of %d tests passed", passed, total);
  end
  warning ("off", "Octave:gnuplot-graphics");
  graphics_toolkit ("gnuplot");
  set (0, "defaultfigurevisible", "off");
  [~, starts] = test ("quorvane", "grabdemo");
  for k = 1:numel (starts) - 1
    close all;
    out = evalc (sprintf ("demo ('quorvane', %d)", k));
    if (! isempty (strfind (out, sprintf ("quorvane example %d: failed", k))))
      error ("demo %d failed:\n%s", k, out);
    end
    drew = ! isempty (get (0, "children"));
    if (drew && isempty (findobj (gcf (), "type", "axes")))
      error ("demo %d left a figure without axes", k);
    end
  end
  close all;
  printf ("check_package: which, help, %d tests and %d demos pass\n", total, numel (starts) - 1);
end
