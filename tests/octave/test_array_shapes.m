function test_array_shapes()
  % Every array must have exactly the shape it is read with: arrays whose element count
  % disagrees with their rows and columns (an empty third dimension) and arrays of the wrong
  % shape are refused with a "quorvane:<what>" error instead of being read past their end
  % or with the wrong stride.
  one_d = gaussian_model(0.5, {0}, {1});
  two_d = gaussian_model([0.4 0.6], {[0; 0], [1; 1]}, {eye(2), 2 * eye(2)});
  three_d = gaussian_model([0.4 0.6], {[0; 0; 0], [1; 1; 1]}, {eye(3), 2 * eye(3)});
  X3 = [1 2; 0.5 -1; 2 0];
  entry = @(model, name, g, value) setfield(model, name, ...
                                            subsasgn(model.(name), substruct("{}", {g}), value));
  % {name, X, model, identifier}
  cases = {
    % Element counts that disagree with rows x columns.
    "X 1 x 2^24 x 0 (a 1-D model)", zeros(1, 2^24, 0), one_d, "quorvane:sampleSize"
    "X 2 x 3 x 0", zeros(2, 3, 0), two_d, "quorvane:sampleSize"
    "Pi 1 x 2 x 0", [1 2; 3 4], setfield(two_d, "Pi", zeros(1, 2, 0)), "quorvane:piSize"
    "Pi 78 x 2 x 0", [1 2; 3 4], setfield(two_d, "Pi", zeros(78, 2, 0)), "quorvane:piSize"
    % Shapes that would be read with the wrong stride or lose values.
    "C{1} 4 x 4 in 3-D", X3, entry(three_d, "C", 1, eye(4)), "quorvane:covSize"
    "CInv{2} 4 x 4 in 3-D", X3, entry(three_d, "CInv", 2, eye(4)), "quorvane:covSize"
    "C{1} 3 x 4", X3, entry(three_d, "C", 1, [eye(3) ones(3, 1)]), "quorvane:covSize"
    "C{2} 3 x 3 x 2", X3, entry(three_d, "C", 2, cat(3, eye(3), eye(3))), "quorvane:covSize"
    "Means{1} of 4 values", X3, entry(three_d, "Means", 1, zeros(4, 1)), "quorvane:meanSize"
    "Means{2} 3 x 2", X3, entry(three_d, "Means", 2, zeros(3, 2)), "quorvane:meanSize"
    "X 3 x 2 x 2", cat(3, X3, X3), three_d, "quorvane:sampleSize"
    "Pi 1 x 2 x 2", X3, setfield(three_d, "Pi", cat(3, [0.4 0.6], [0.4 0.6])), "quorvane:piSize"
    "Samples with fewer rows than the means", X3(1:2, :), setfield(three_d, "Samples", zeros(2, 0)), ...
      "quorvane:meanSize"
  };
  for i = 1:rows(cases)
    [name, X, model, identifier] = cases{i, :};
    assert_error(@() quorvane(X, model), identifier, name);
  end

  % The messages say what was expected and what came.
  messages = {
    zeros(2, 3, 0), two_d, "quorvane:sampleSize", ...
      "quorvane: X must be a matrix (D x N, one sample per column), not an array of 2 x 3 x 0"
    X3, entry(three_d, "C", 1, eye(4)), "quorvane:covSize", ...
      "quorvane: model.C{1} must be a 3 x 3 matrix (D is the number of rows of model.Samples), not 4 x 4"
    X3, entry(three_d, "Means", 2, zeros(3, 2)), "quorvane:meanSize", ...
      ["quorvane: model.Means{2} must hold the D = 3 values of a mean (a 3 x 1 or 1 x 3 " ...
       "array; D is the number of rows of model.Samples), not 3 x 2"]
  };
  for i = 1:rows(messages)
    [X, model, identifier, message] = messages{i, :};
    assert_error(@() quorvane(X, model), identifier, message, sprintf("message %d", i));
  end

  % The same values in accepted shapes: a row-vector mean, and trailing dimensions of 1 (X
  % with other rows than D, and inputs never read, are in test_malformed_input).
  same = {
    "row-vector mean", X3, entry(three_d, "Means", 2, [1 1 1])
    "trailing singleton dimensions", reshape(X3, [3 2 1 1]), three_d
  };
  assert_same_as_call(X3, three_d, same);
  printf("test_array_shapes: every array is read with exactly its own shape\n");
end
