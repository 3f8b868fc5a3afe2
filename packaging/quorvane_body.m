## The body of the package's inst/quorvane.m, which scripts/package.sh writes below the
## help text gateway/quorvane_help.m: the function quorvane, its tests and its demos.
##
## The package's quorvane hands every argument and result to and from the compiled module
## __quorvane__ unchanged (pkg keeps compiled files apart from their help text, so the
## module cannot carry the public name and its help at once). Its tests are a smoke test of
## the installed package, values worked out by hand; its refusals and their messages are
## checked by the Octave end-to-end tests, which scripts/test_distribution.sh also runs
## through the installed package.

function varargout = quorvane (varargin)
  try
    [varargout{1:max (nargout, 1)}] = __quorvane__ (varargin{:});
  catch err
    rethrow (as_raised_by_quorvane (err));
  end_try_catch
endfunction

## The module's error as it reads under the module's public name. Octave starts a MEX
## file's messages with the file's name, and takes a final newline (the eigen-solver's
## message has one) as "no traceback", dropping the newline from the message kept. The
## wrapper's own frame is left out of the stack.
function err = as_raised_by_quorvane (err)
  message = err.message;
  if (strncmp (message, "__quorvane__: ", 14))
    message = ["quorvane: " message(15:end)];
    if (strcmp (message, "quorvane: LAPACK: Error while calling dsyevd in EigValVec"))
      message(end + 1) = "\n";
    endif
  endif
  err = struct ("message", message, "identifier", err.identifier, "stack", err.stack(2:end));
endfunction

%!shared gaussian
%! ## One Gaussian unit with mean 0 and covariance diag (1, 4) in 2-D.
%! gaussian = struct ("Pi", 1, "Means", {{[0; 0]}}, "C", {{diag([1 4])}}, ...
%!                    "CInv", {{diag([1 0.25])}}, "Samples", zeros (2, 0));

%!test
%! ## At x = (1, 2): m = 1^2 / 1 + 2^2 / 4 = 2 and log det C = log 4, so
%! ## ll = -log (2 pi) - log (4) / 2 - m / 2 = -log (4 pi) - 1.
%! [nll, ll, unitPost, groupPost, maha] = quorvane ([1; 2], gaussian);
%! assert (maha, 2);
%! assert (ll, -log (4 * pi) - 1, 1e-14);
%! assert (nll, -ll);
%! assert ([unitPost, groupPost], [1, 1]);

%!test
%! ## The unit posteriors of a sample sum to 1 over every unit of every group, and a
%! ## group's posterior is the sum of its units'.
%! model = struct ("Pi", [0.3 0.1; 0.2 0.1; 0.1 0.2], "Means", {{[0; 0; 0], [1; -1; 2]}}, ...
%!                 "C", {{eye(3), [2 0.5 0; 0.5 1 0; 0 0 3]}}, "Samples", zeros (3, 0));
%! model.CInv = cellfun (@inv, model.C, "UniformOutput", false);
%! X = [0.5 -1 2 4; 0 1 -2 3; 1 0 0.5 -6];
%! [~, ~, unitPost, groupPost] = quorvane (X, model);
%! assert (sum (unitPost), ones (1, 4), 4 * eps);
%! assert (groupPost, [sum(unitPost(1:3, :)); sum(unitPost(4:6, :))], 2 * eps);

%!test
%! ## x = 300 under unit-variance Gaussian groups at 0 and 1 (weights 0.6 and 0.4): both
%! ## densities are near e^-45000, 0 in double, and a double-precision posterior is 0/0.
%! ## With l2 = -log (2 pi) / 2 - 299^2 / 2 and l1 - l2 = -299.5:
%! ##   ll = log (0.4) + l2 + log (1 + 1.5 e^-299.5),
%! ##   group posteriors 1.5 e^-299.5 / (1 + 1.5 e^-299.5) and 1 / (1 + 1.5 e^-299.5).
%! model = struct ("Pi", [0.6 0.4], "Means", {{0, 1}}, "C", {{1, 1}}, "CInv", {{1, 1}}, ...
%!                 "Samples", zeros (1, 0));
%! [~, ll, ~, groupPost] = quorvane (300, model);
%! l2 = -log (2 * pi) / 2 - 299 ^ 2 / 2;
%! assert (isnan (0.6 * exp (l2 - 299.5) / (0.6 * exp (l2 - 299.5) + 0.4 * exp (l2))));
%! assert (ll, log (0.4) + l2, -1e-14);
%! assert (groupPost, [1.5 * exp(-299.5); 1], [-1e-10; 0]);

%!demo
%! ## A first call: three Gaussian groups in 2-D, two samples near them and one far out.
%! model = struct ("Pi", [0.5 0.3 0.2], "Means", {{[0; 0], [4; 1], [-3; 3]}}, ...
%!                 "C", {{[1 0.3; 0.3 0.5], [0.8 -0.2; -0.2 1.2], 0.6 * eye(2)}}, ...
%!                 "Samples", zeros (2, 0));
%! model.CInv = cellfun (@inv, model.C, "UniformOutput", false);
%! X = [0.5 3.5 -75; 0.2 1.5 -113];
%! [nll, ll, unitPost, groupPost, maha] = quorvane (X, model)

%!demo
%! ## The log-likelihood surface and the group posterior map of a 2-D mixture with samples
%! ## far out: beyond the dashed curve a double-precision likelihood is 0 and its
%! ## posteriors are 0/0, while quorvane keeps both.
%! quorvane_plot_mixture ();

%!demo
%! ## What each of the 78 unit kinds is: its log-density against the Mahalanobis radius.
%! quorvane_plot_units ();
