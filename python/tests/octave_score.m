function octave_score(folder, count)
  % Scores the cases that python/tests/test_octave.py wrote to FOLDER (case<k>.in, raw
  % doubles: N, D, c, s, then X as D x N, Pi as c x s, and for each group its mean, C and
  % CInv, all column-major) with the Octave module, and writes case<k>.out: the five
  % results as raw doubles, or case<k>.err: the error message, a NUL, what was printed.
  for k = 1:count
    fid = fopen(sprintf("%s/case%d.in", folder, k), "r");
    h = fread(fid, 4, "double");
    [N, D, c, s] = deal(h(1), h(2), h(3), h(4));
    X = reshape(fread(fid, D * N, "double"), D, N);
    Pi = reshape(fread(fid, c * s, "double"), c, s);
    [Means, C, CInv] = deal(cell(1, s));
    for g = 1:s
      Means{g} = fread(fid, D, "double");
      C{g} = reshape(fread(fid, D * D, "double"), D, D);
      CInv{g} = reshape(fread(fid, D * D, "double"), D, D);
    end
    fclose(fid);
    model = struct("Pi", Pi, "Means", {Means}, "C", {C}, "CInv", {CInv}, "Samples", zeros(D, 0));
    err = [];
    printed = evalc("try, [nll, ll, up, gp, maha] = quorvane(X, model); catch err, end");
    if (isempty(err))
      fid = fopen(sprintf("%s/case%d.out", folder, k), "w");
      fwrite(fid, [nll; ll(:); up(:); gp(:); maha(:)], "double");
    else
      fid = fopen(sprintf("%s/case%d.err", folder, k), "w");
      fwrite(fid, [err.message, char(0), printed], "char");
    end
    fclose(fid);
  end
end
