function test_no_leak()
  % Repeated calls do not make the process grow: after a warm-up block of calls, a second
  % block of the same size may raise the resident memory (VmRSS) by at most 256 KB. A leak
  % of one extended number, one matrix or one cached dimension list per call would exceed
  % that well within the block. Calls that fail are checked to fail as expected.
  bound_kb = 256;
  second_fails = second_group_fails();
  laplace66 = struct("Pi", [0.5; 0.3; 0.2], "Means", {{zeros(66, 1)}}, "C", {{eye(66)}}, ...
                     "CInv", {{eye(66)}}, "Samples", zeros(66, 0));
  % Samples at the mean (the Laplace unit needs no K_n there) around one that is not.
  mid_fail = zeros(66, 40);
  mid_fail(:, 21) = 1;
  fine = gaussian_model([0.2 0.5 0.3], {[0; 0], [1; 2], [-3; 1]}, ...
                        {eye(2), [2 0.5; 0.5 1], diag([3 0.5])});
  randn("state", 3);
  % 256 samples so far out (log-densities near -2e6) that their exponentials are left to
  % MPFR, whose constants are cached per thread: on two threads, each call starts a thread
  % whose cache must die with it.
  far = 2000 + randn(1, 256);
  % {name, X, model, expected error message ("" for none), calls per block, threads ("" for
  % the default)}
  cases = {
    "eigen-solver failure in the second group after the first", ones(3, 2), ...
      second_fails, "quorvane: LAPACK: Error while calling dsyevd in EigValVec", 10000, ""
    "K_n overflow at sample 21 of 40 (D = 66)", mid_fail, laplace66, ...
      "quorvane: Overflow in BesselKN", 2000, ""
    "malformed input (X single)", single(ones(3, 2)), second_fails, ...
      "quorvane: X must be a real, full double matrix (D x N, one sample per column)", 10000, ""
    "successful calls, 40 samples", randn(2, 40), fine, "", 2000, ""
    "far samples on two threads", far, gaussian_model(1, {0}, {1}), "", 1000, "2"
  };
  restore = onCleanup(@() unsetenv("QUORVANE_NUM_THREADS"));
  for i = 1:rows(cases)
    [name, X, model, message, calls, threads] = cases{i, :};
    if (isempty(threads))
      unsetenv("QUORVANE_NUM_THREADS");
    else
      setenv("QUORVANE_NUM_THREADS", threads);
    end
    assert_flat_memory(@() quorvane(X, model), message, calls, bound_kb, name);
  end
  printf("test_no_leak: failing and successful calls keep the resident memory flat\n");
end
