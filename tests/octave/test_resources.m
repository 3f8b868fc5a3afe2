function test_resources()
  % What a call may take before it fails: a call bound to be refused builds nothing in
  % proportion to its unit count first, and a call whose results cannot be allocated says
  % what could not be, with the identifier "quorvane:memory".
  small = gaussian_model(1, {0}, {1});
  quorvane(0.5, small);  % load the module before anything is measured

  % 2^22 units per group (a 32 MB Pi): the fixed refusal, while the peak resident size
  % grows by far less than the extended numbers of 2^22 units would take (about 1.2 GB).
  model = small;
  model.Pi = ones(2^22, 1) / 2^22;
  before = peak_kb();
  assert_error(@() quorvane(0.5, model), "", ...
               "quorvane: The value of NumUnitsPerGroup can not exceed from 78 in QUORVANE", ...
               "2^22 units per group");
  grown = peak_kb() - before;
  if (grown > 256 * 1024)
    error("2^22 units per group: the peak resident size grew by %d MB before the refusal", ...
          round(grown / 1024));
  end

  % D = 0 with a group: every sample ends in the eigen-solver's failure, which the plan
  % knows. 10^9 samples of no coordinates take no memory; their results would take 32 GB.
  % The error comes before anything is allocated for them, with its printed matrix.
  model = struct("Pi", 1, "Means", {{zeros(0, 1)}}, "C", {{zeros(0)}}, "CInv", {{zeros(0)}}, ...
                 "Samples", zeros(0, 1));
  before = peak_kb();
  for results = 0:5
    assert_error(@() call_with(results, zeros(0, 1e9), model), "", ...
                 "quorvane: LAPACK: Error while calling dsyevd in EigValVec", ...
                 sprintf("D = 0, 1e9 samples, %d results", results));
  end
  grown = peak_kb() - before;
  if (grown > 64 * 1024)
    error("D = 0, 1e9 samples: the peak resident size grew by %d MB before the refusal", round(grown / 1024));
  end

  % 1000 groups of 78 units and 2^20 samples: the unit posteriors alone would take 654 GB.
  % Where the system grants any request (overcommit mode 1) the request cannot be told to
  % fail beforehand, so the case is left out there.
  if (! strcmp(strtrim(fileread("/proc/sys/vm/overcommit_memory")), "1"))
    s = 1000;
    big = gaussian_model(ones(78, s) / (78 * s), num2cell(zeros(1, s)), num2cell(ones(1, s)));
    X = zeros(1, 2^20);
    try
      [~, ~, ~] = quorvane(X, big);
      error("the results of 2^20 samples and 78000 units: no error raised");
    catch err
      if (! strcmp(err.identifier, "quorvane:memory") ...
          || isempty(strfind(err.message, "1048576 samples and 78000 units")))
        error("the results of 2^20 samples and 78000 units: '%s' (%s)", err.message, ...
              err.identifier);
      end
    end
  end
  printf("test_resources: refusals come before allocations; a shortage is named\n");
end

function call_with(results, X, model)
  out = cell(1, results);
  [out{1:results}] = quorvane(X, model);
end

function kb = peak_kb()
  status = fileread("/proc/self/status");
  kb = str2double(regexp(status, "VmHWM:\\s*(\\d+)", "tokens", "once"){1});
end
