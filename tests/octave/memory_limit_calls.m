function memory_limit_calls()
  % Run by CTest with the address space limited to 1 GB (ulimit -v), on two threads: calls
  % of ever more units per call, up to more than the limit allows for the plan and the
  % workers' storage. Every call must either score or raise "quorvane:memory" (whichever
  % of the plan, a worker thread or the results runs short), and Octave must go on
  % working afterwards.
  setenv("QUORVANE_NUM_THREADS", "2");
  restore = onCleanup(@() unsetenv("QUORVANE_NUM_THREADS"));
  X = zeros(1, 17);  % two blocks of samples: two threads
  short = 0;
  for s = 2 .^ (12:16)  % 78 units in each of s groups: 0.3 to 5 million units
    model = struct("Pi", ones(78, s) / (78 * s), "Means", {num2cell(zeros(1, s))}, ...
                   "C", {num2cell(ones(1, s))}, "CInv", {num2cell(ones(1, s))}, ...
                   "Samples", zeros(1, 0));
    try
      quorvane(X, model);
    catch err
      if (! strcmp(err.identifier, "quorvane:memory"))
        error("%d groups: '%s' (%s), expected quorvane:memory or a result", s, err.message, ...
              err.identifier);
      end
      short += 1;
    end
  end
  if (short == 0)
    error("no call ran short of memory under the limit: the test proves nothing");
  end
  % Octave and the module still work.
  [~, ll] = quorvane(0.5, gaussian_model(1, {0}, {1}));
  assert_bits(ll, gaussian_log_density(0.25, 1, 0), "a call after the shortages");
  printf("memory_limit_calls: %d of 5 calls ran short and raised quorvane:memory\n", short);
end
