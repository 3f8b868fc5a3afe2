function assert_same_as_call(X, model, cases)
  % Fails unless every row {name, X, model} of CASES gives the five results of
  % quorvane(X, model), bit for bit (assert_bits).
  full = cell(1, 5);
  [full{:}] = quorvane(X, model);
  for i = 1:rows(cases)
    [name, Xi, modeli] = cases{i, :};
    got = cell(1, 5);
    [got{:}] = quorvane(Xi, modeli);
    assert_bits(got, full, name);
  end
end
