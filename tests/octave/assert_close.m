function assert_close(got, expected, tol, what)
  % Fails unless GOT and EXPECTED have the same size and |got - expected| <= tol in every
  % element (TOL a scalar or an array of the same size). Equal infinities and NaN in the
  % same places match.
  if (! isequal(size(got), size(expected)))
    error("%s: size %s, expected %s", what, mat2str(size(got)), mat2str(size(expected)));
  end
  if (isscalar(tol))
    tol = repmat(tol, size(expected));
  end
  got = got(:); expected = expected(:); tol = tol(:);
  same = (got == expected) | (isnan(got) & isnan(expected));
  bad = find(! same & ! (abs(got - expected) <= tol), 1);
  if (! isempty(bad))
    error("%s: element %d is %.17g, expected %.17g within %.3g (off by %.3g)", what, bad,
          got(bad), expected(bad), tol(bad), abs(got(bad) - expected(bad)));
  end
end
