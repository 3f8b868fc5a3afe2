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
  % 2^31 - 1 samples in D = 0 without groups take no memory as arguments, but their
  % log-likelihoods do: kept in a scratch of 17 GB when not asked for, 17 GB of result when
  % asked for. Each shortage names what could not be allocated, and its size.
  none = struct("Pi", zeros(1, 0), "Means", {{}}, "C", {{}}, "CInv", {{}}, "Samples", zeros(0, 0));
  X = zeros(0, 2^31 - 1);
  expected = {"out of memory: the scratch for the log-likelihoods of 2147483647 samples (17179.9 MB) could not be allocated", ...
              "out of memory: the log-likelihoods of 2147483647 samples (17179.9 MB) could not be allocated"};
  for wanted = 1:2
    try
      if (wanted == 1)
        quorvane(X, none);
      else
        [~, ~] = quorvane(X, none);
      end
      error("2^31 - 1 samples: no error raised");
    catch err
      if (! strcmp(err.identifier, "quorvane:memory") || ! strcmp(err.message, ["quorvane: " expected{wanted}]))
        error("2^31 - 1 samples, %d results: '%s' (%s)", wanted, err.message, err.identifier);
      end
    end
  end
  % Octave and the module still work.
  [~, ll] = quorvane(0.5, gaussian_model(1, {0}, {1}));
  assert_bits(ll, gaussian_log_density(0.25, 1, 0), "a call after the shortages");
  printf("memory_limit_calls: %d of 5 calls ran short and raised quorvane:memory\n", short);
end
