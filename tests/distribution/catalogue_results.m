function catalogue_results (action, file, what)
  % The five results of one full-catalogue call (3 groups of 78 units in 6-D, correlated
  % covariances, samples near and far) through the quorvane on the path:
  %   catalogue_results ("save", FILE)           saves them to FILE
  %   catalogue_results ("compare", FILE, WHAT)  fails unless they are the saved ones, bit
  %                                             for bit (WHAT names the build in the error)
  % Both calls must run in processes with the same LAPACK (the eigenvalues come from it).
  randn ("state", 8);
  rand ("state", 8);
  D = 6;
  means = {zeros(D, 1), [1; -1; 0.5; 0; 2; -0.5], [-2; 0; 1; 1; -1; 0]};
  covs = cell (1, 3);
  for g = 1:3
    A = randn (D);
    covs{g} = A * A' / D + 0.5 * eye (D);
  end
  model = struct ("Pi", rand (78, 3) + 0.05, "Means", {means}, "C", {covs}, ...
                  "CInv", {cellfun(@inv, covs, "UniformOutput", false)}, ...
                  "Samples", zeros (D, 0));
  X = [randn(D, 40), 4 * randn(D, 20), 300 * randn(D, 4)];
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
