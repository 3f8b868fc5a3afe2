function test_fewer_outputs()
  % Asking for fewer than five results gives the same leading results as the full call,
  % bit for bit, for models of one and of several units per group.
  models = {
    gaussian_model([0.2 0.5 0.3], {[0; 0], [1; 2], [-3; 1]}, ...
                   {eye(2), [2 0.5; 0.5 1], diag([3 0.5])}), [1 -2 0 3 40; 0.5 4 0 -1 -30]
    gaussian_model([0.5 0.2; 0.3 0.3; 0.2 0.5], {[0; 0], [1; 2]}, {eye(2), [2 0.5; 0.5 1]}), ...
      [1 -2 0.25 3; 0.5 4 0 -1]
  };
  for i = 1:rows(models)
    [model, X] = models{i, :};
    full = cell(1, 5);
    [full{:}] = quorvane(X, model);
    quorvane(X, model);
    assert_bits(ans, full{1}, sprintf("model %d, no output requested", i));
    for n = 1:4
      part = cell(1, n);
      [part{:}] = quorvane(X, model);
      for k = 1:n
        assert_bits(part{k}, full{k}, sprintf("model %d, %d outputs: result %d", i, n, k));
      end
    end
  end
  printf("test_fewer_outputs: 0 to 4 outputs match the full call\n");
end
