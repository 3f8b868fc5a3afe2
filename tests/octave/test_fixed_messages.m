function test_fixed_messages()
  % The module's fixed refusals: too many units per group, the eigen-solver failure with
  % its printed matrix, and the order and range limits of the Laplace unit's K_n. They
  % reach Octave as "quorvane: <message>" without an identifier.
  one = @(D, c) struct("Pi", ones(c, 1) / c, "Means", {{zeros(D, 1)}}, "C", {{eye(D)}}, ...
                          "CInv", {{eye(D)}}, "Samples", zeros(D, 0));
  second_fails = second_group_fails();
  unit = @(D, k, v) [zeros(k - 1, 1); v; zeros(D - k, 1)];
  eigen = "quorvane: LAPACK: Error while calling dsyevd in EigValVec";
  overflow = "quorvane: Overflow in BesselKN";
  matrix_rows = "^((-?(nan|inf|\\d+\\.\\d{6})\\t){3}\\n){3}\\n\\n$";
  % {name, X, model, message, printed output (exact text, or a pattern for regexp)}
  cases = {
    "79 units per group", 1, one(1, 79), ...
      "quorvane: The value of NumUnitsPerGroup can not exceed from 78 in QUORVANE", ""
    "dimension 0 (model.Samples has no rows)", zeros(0, 2), one(0, 1), eigen, "\n\n"
    "eigen-solver failure in the second group", ones(3, 2), second_fails, eigen, ...
      {matrix_rows}
    "Laplace unit in dimension 66 (order 32)", ones(66, 1), one(66, 3), overflow, ""
    "Laplace unit in dimension 64, m = 1e-18", unit(64, 5, 1e-9), one(64, 3), overflow, ""
    "Laplace unit in dimension 6, m = 1e-320", unit(6, 2, 1e-160), one(6, 3), overflow, ""
    "Laplace unit in dimension 66, later sample", [zeros(66, 2) ones(66, 1)], one(66, 3), ...
      overflow, ""
  };
  for i = 1:rows(cases)
    [name, X, model, message, printed] = cases{i, :};
    err = [];
    out = evalc("try, quorvane(X, model); catch err, end");
    if (isempty(err))
      error("%s: no error raised, expected '%s'", name, message);
    end
    if (! strcmp(err.message, message) || ! isempty(err.identifier))
      error("%s: error '%s' (identifier '%s'), expected '%s'", name, err.message,
            err.identifier, message);
    end
    if (iscell(printed))
      ok = ! isempty(regexp(out, printed{1}, "once"));
    else
      ok = strcmp(out, printed);
    end
    if (! ok)
      error("%s: printed %s", name, mat2str(double(out)));
    end
  end

  % Just inside the limits nothing is refused: 78 units, a sample at the mean in
  % dimension 66 (the Laplace unit is outside its support at m = 0 and calls no K_n;
  % the Kotz unit's pole makes ll +inf), order 31 in dimension 65, and m = 1e-16 in
  % dimension 64.
  accepted = {
    "78 units per group", 0.5, one(1, 78)
    "dimension 66 at the mean", zeros(66, 1), one(66, 3)
    "dimension 65", ones(65, 1), one(65, 3)
    "dimension 64, m = 1e-16", unit(64, 5, 1e-8), one(64, 3)
  };
  for i = 1:rows(accepted)
    [name, X, model] = accepted{i, :};
    [~, ll] = quorvane(X, model);
    if (isnan(ll) || ll == -Inf)
      error("%s: ll = %g", name, ll);
    end
  end
  % Order 31 in dimension 65 against the closed forms (the Laplace unit with the order
  % truncated to (D - 3) / 2 for odd D).
  X = [ones(65, 1) 0.3 * ones(65, 1)];
  model = one(65, 3);
  [~, ll, unitPost] = quorvane(X, model);
  ref = mixture_reference(X, model);
  assert_close(ll, ref.ll, ref.llTol, "dimension 65: ll");
  assert_close(unitPost, ref.unitPost, ref.postTol, "dimension 65: unit posteriors");

  printf("test_fixed_messages: unit count, eigen-solver and K_n limits pass\n");
end
