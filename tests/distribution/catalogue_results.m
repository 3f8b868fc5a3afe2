function catalogue_results (action, file, what)
  % The five results of one full-catalogue call (tests/octave/catalogue_mixture: 3 groups
  % of 78 units in 6-D, correlated covariances, samples near and far) through the
  % quorvane on the path:
  %   catalogue_results ("save", FILE)           saves them to FILE
  %   catalogue_results ("compare", FILE, WHAT)  fails unless they are the saved ones, bit
  %                                             for bit (WHAT names the build in the error)
  % Both calls must run in processes with the same LAPACK (the eigenvalues come from it).
  [X, model] = catalogue_mixture ();
  got = cell (1, 5);
  [got{:}] = quorvane (X, model);
  switch (action)
    case "save"
      results = got;
      save ("-binary", file, "results");
    case "compare"
      assert_bits (got, load (file).results, what);
      printf ("%s: the full-catalogue call gives the same bits as the CMake build\n", what);
  end
end
