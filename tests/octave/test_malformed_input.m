function test_malformed_input()
  % Malformed calls raise an error with a "quorvane:<what>" identifier (and never bring
  % Octave down); inputs that the evaluation does not read are accepted.
  X = [1 2 3; 0.5 -1 2];
  model = gaussian_model([0.4 0.6], {[0; 0], [1; 1]}, {eye(2), 2 * eye(2)});
  without = @(name) rmfield(model, name);
  with = @(name, value) setfield(model, name, value);
  entry = @(name, g, value) setfield(model, name, subsasgn(model.(name), ...
                                     substruct("{}", {g}), value));
  cases = {
    "no argument", @() quorvane(), "quorvane:nargin"
    "one argument", @() quorvane(X), "quorvane:nargin"
    "three arguments", @() quorvane(X, model, 1), "quorvane:nargin"
    "six outputs", @() six_outputs(X, model), "quorvane:nargout"
    "X int32", @() quorvane(int32(X), model), "quorvane:X"
    "X single", @() quorvane(single(X), model), "quorvane:X"
    "X logical", @() quorvane(X > 1, model), "quorvane:X"
    "X char", @() quorvane(["ab"; "cd"], model), "quorvane:X"
    "X cell", @() quorvane({X}, model), "quorvane:X"
    "X complex", @() quorvane(X + 1i, model), "quorvane:X"
    "X sparse", @() quorvane(sparse(X), model), "quorvane:X"
    "model a number", @() quorvane(X, 5), "quorvane:model"
    "model a cell", @() quorvane(X, {model}), "quorvane:model"
    "model empty", @() quorvane(X, []), "quorvane:model"
    "model an empty struct array", @() quorvane(X, model([])), "quorvane:model"
    "no Pi", @() quorvane(X, without("Pi")), "quorvane:missingField"
    "no Means", @() quorvane(X, without("Means")), "quorvane:missingField"
    "no C", @() quorvane(X, without("C")), "quorvane:missingField"
    "no CInv", @() quorvane(X, without("CInv")), "quorvane:missingField"
    "no Samples", @() quorvane(X, without("Samples")), "quorvane:missingField"
    "no Means, no sample", @() quorvane(zeros(2, 0), without("Means")), "quorvane:missingField"
    "Pi complex", @() quorvane(X, with("Pi", [0.4 0.6] + 1i)), "quorvane:fieldClass"
    "Pi sparse", @() quorvane(X, with("Pi", sparse([0.4 0.6]))), "quorvane:fieldClass"
    "Pi single", @() quorvane(X, with("Pi", single([0.4 0.6]))), "quorvane:fieldClass"
    "Pi cell", @() quorvane(X, with("Pi", {0.4, 0.6})), "quorvane:fieldClass"
    "Pi single, no sample", @() quorvane(zeros(2, 0), with("Pi", single(1))), ...
      "quorvane:fieldClass"
    "Means a matrix", @() quorvane(X, with("Means", [0 1; 0 1])), "quorvane:fieldClass"
    "C a matrix", @() quorvane(X, with("C", [eye(2) eye(2)])), "quorvane:fieldClass"
    "CInv a struct", @() quorvane(X, with("CInv", struct("a", 1))), "quorvane:fieldClass"
    "Means with one entry", @() quorvane(X, with("Means", {[0; 0]})), "quorvane:cellCount"
    "C with one entry", @() quorvane(X, with("C", {eye(2)})), "quorvane:cellCount"
    "CInv empty", @() quorvane(X, with("CInv", {})), "quorvane:cellCount"
    "Means{2} single", @() quorvane(X, entry("Means", 2, single([1; 1]))), "quorvane:fieldClass"
    "C{1} int32", @() quorvane(X, entry("C", 1, int32(eye(2)))), "quorvane:fieldClass"
    "CInv{2} a cell", @() quorvane(X, entry("CInv", 2, {eye(2)})), "quorvane:fieldClass"
    "C{2} complex", @() quorvane(X, entry("C", 2, eye(2) + 1i)), "quorvane:fieldClass"
    "CInv{1} sparse", @() quorvane(X, entry("CInv", 1, speye(2))), "quorvane:fieldClass"
    "Means{2} of length 1", @() quorvane(X, entry("Means", 2, 1)), "quorvane:meanSize"
    "Means{1} empty", @() quorvane(X, entry("Means", 1, [])), "quorvane:meanSize"
    "C{1} 1 x 1", @() quorvane(X, entry("C", 1, 1)), "quorvane:covSize"
    "CInv{2} 1 x 3", @() quorvane(X, entry("CInv", 2, [1 0 0])), "quorvane:covSize"
    "X with fewer rows than D", @() quorvane(X(1, :), model), "quorvane:sampleSize"
    "X with more rows than D", @() quorvane([X; 7 8 9], model), "quorvane:sampleSize"
    "Samples with more rows than X", @() quorvane(X, with("Samples", zeros(3, 1))), ...
      "quorvane:sampleSize"
    "dimension 0 under a 2-row X", @() quorvane(X, with("Samples", zeros(0, 1))), ...
      "quorvane:sampleSize"
  };
  for i = 1:rows(cases)
    [name, call, identifier] = cases{i, :};
    assert_error(call, identifier, name);
  end

  % Inputs that are not read are accepted.
  % No sample: the cells are not read at all.
  empty_cells = with("Means", {});
  empty_cells.C = {};
  empty_cells.CInv = {};
  [nll, ll, unitPost, groupPost, maha] = quorvane(zeros(2, 0), empty_cells);
  assert_bits(nll, NaN, "no sample, empty cells: nll");
  assert_bits({ll, unitPost, groupPost, maha}, {zeros(1, 0), zeros(2, 0), zeros(2, 0), ...
              zeros(2, 0)}, "no sample, empty cells: shapes");
  % No group: the cells are not read.
  no_group = with("Pi", zeros(1, 0));
  no_group.Means = [];
  ll = nthargout(2, @quorvane, X, no_group);
  assert_bits(ll, -Inf(1, 3), "no group, Means not a cell: ll");
  % {name, X, model} that score exactly like quorvane(X, model) (accepted shapes, such as a
  % row-vector mean, are in test_array_shapes).
  same = {
    "Samples of another class", X, with("Samples", false(2, 5))
    "Samples a cell", X, with("Samples", cell(2, 1))
    "a struct array (its first element is used)", X, [model, with("Pi", [1 1])]
    "extra fields", X, setfield(model, "Note", "ignored")
  };
  assert_same_as_call(X, model, same);

  printf("test_malformed_input: refused inputs and unread inputs pass\n");
end

function six_outputs(X, model)
  [a, b, c, d, e, f] = quorvane(X, model);
end
