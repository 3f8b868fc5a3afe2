function assert_bits(got, expected, what)
  % Fails unless GOT and EXPECTED have the same size and the same IEEE bits in every
  % element; NaN matches NaN whatever its payload, and +0 and -0 are told apart. Cell
  % arrays are compared entry by entry.
  if (! isequal(size(got), size(expected)))
    error("%s: size %s, expected %s", what, mat2str(size(got)), mat2str(size(expected)));
  end
  if (iscell(expected))
    for k = 1:numel(expected)
      assert_bits(got{k}, expected{k}, sprintf("%s (result %d)", what, k));
    end
    return;
  end
  got = double(got(:));
  expected = double(expected(:));
  nan_got = isnan(got);
  bad = find(nan_got != isnan(expected)
             | (! nan_got & typecast(got, "uint64") != typecast(expected, "uint64")), 1);
  if (! isempty(bad))
    error("%s: element %d is %.17g, expected %.17g (bit for bit)", what, bad, got(bad),
          expected(bad));
  end
end
