function run_end_to_end_tests (folder)
  % Runs every test_*.m of FOLDER (the Octave end-to-end tests) in this process, against
  % whichever quorvane is on the path.
  tests = dir (fullfile (folder, "test_*.m"));
  for k = 1:numel (tests)
    [~, name] = fileparts (tests(k).name);
    feval (name);
  end
end
