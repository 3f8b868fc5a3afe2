function r = mixture_reference(X, model)
  % The five results of scoring X under MODEL, derived from the closed forms: squared
  % Mahalanobis distances by the explicit sums (x - mu)' * (CInv * (x - mu)) in index
  % order, log-determinants from the eigenvalues (largest first), unit log-densities from
  % unit_log_density_reference, and the mixing by a shifted log-sum-exp in double
  % precision:
  %   unit posterior k = Pi_k exp(l_k - M) / sum_j Pi_j exp(l_j - M)
  %   ll = M + log(sum of Pi_k exp(l_k - M) over the groups whose weights sum to > 0),
  % with M the largest l_k + log|Pi_k| (so that tiny weights cannot underflow a term).
  % Besides the results it gives tolerances (llTol, postTol) that bound the error of
  % this double-precision derivation (and the uncertainty of the unit log-densities)
  % for a result computed with more precision than double and rounded once:
  %   - every exp, product and sum of the derivation adds a relative error of up to eps,
  %     amplified by sum|terms| / |sum| where negative weights cancel;
  %   - (l_k - M) + log|Pi_k| carries an absolute rounding error of up to half an ulp of
  %     each of its parts;
  %   - the final rounding is up to half an ulp of the result.
  % Mahalanobis distances are exact (the same operations in the same order).
  Pi = model.Pi;
  [c, s] = size(Pi);
  K = c * s;
  D = rows(model.Samples);
  N = columns(X);
  r.maha = zeros(s, N);
  r.ll = zeros(1, N);
  r.unitPost = zeros(K, N);
  r.groupPost = zeros(s, N);
  r.llTol = zeros(1, N);
  r.postTol = zeros(K, N);
  r.logDensity = zeros(K, N);
  [L, Ltol] = deal(zeros(1, s));
  for g = 1:s
    [L(g), Ltol(g)] = log_det(model.C{g}, D);
  end
  w = Pi(:);
  weight_sum = zeros(1, s);
  for g = 1:s
    for u = 1:c
      weight_sum(g) = weight_sum(g) + Pi(u, g);
    end
  end
  in_ll = repmat(weight_sum > 0, c, 1)(:);
  for i = 1:N
    l = zeros(K, 1);
    ltol = zeros(K, 1);
    for g = 1:s
      mu = model.Means{g};
      Q = model.CInv{g};
      d = X(1:D, i) - mu(1:D)(:);
      p = zeros(D, 1);
      for row = 1:D
        acc = 0;
        for k = 1:D
          acc = acc + Q(row + (k - 1) * D) * d(k);
        end
        p(row) = acc;
      end
      m = 0;
      for k = 1:D
        m = m + d(k) * p(k);
      end
      r.maha(g, i) = m;
      for u = 0:c - 1
        k = u + 1 + (g - 1) * c;
        [l(k), ltol(k)] = unit_log_density_reference(u, m, D, L(g));
        ltol(k) = ltol(k) + Ltol(g) / 2;
      end
    end
    r.logDensity(:, i) = l;
    [post, rel, ~, nonfinite] = shifted_terms(w, l, ltol, true(K, 1), K);
    if (any(nonfinite))
      % An infinite density: finite terms become 0 against the infinite total, infinite
      % ones NaN (inf / inf), and a NaN term (0 * inf) makes every posterior NaN.
      total = sum(w(nonfinite) .* exp(l(nonfinite)));
      r.unitPost(:, i) = 0;
      r.unitPost(nonfinite, i) = NaN;
      if (isnan(total))
        r.unitPost(:, i) = NaN;
      end
    else
      total = sum(post);
      cond = sum(abs(post)) / abs(total);
      r.unitPost(:, i) = post / total;
      r.postTol(:, i) = (rel * cond + (K + 8) * eps * cond) .* abs(r.unitPost(:, i)) ...
                        + 2 ^ -1074;
    end
    for g = 1:s
      r.groupPost(g, i) = sum(r.unitPost((g - 1) * c + (1:c), i));
    end
    [terms, rel, M, nonfinite] = shifted_terms(w, l, ltol, in_ll, K);
    if (any(nonfinite))
      total = sum(w(nonfinite) .* exp(l(nonfinite)));
      r.ll(i) = ifelse_nan(total);
    else
      total = sum(terms);
      r.ll(i) = M + log(total);
      cond = sum(abs(terms)) / abs(total);
      r.llTol(i) = 2 * eps(r.ll(i)) + (max(rel) + (K + 8) * eps) * cond;
    end
  end
end

function [terms, rel, M, nonfinite] = shifted_terms(w, l, ltol, use, K)
  % sign(Pi_k) exp((l_k - M) + log|Pi_k|) for the units in USE (0 for the others), M the
  % largest l_k + log|Pi_k| among them, and the largest relative error of a term: the
  % roundings of l_k - M, log|Pi_k| and their sum (half an ulp of each) and of exp.
  % NONFINITE marks the units in USE whose density is infinite or NaN.
  nonfinite = use & (isnan(l) | l == Inf);
  live = use & w != 0 & ! isnan(l) & l > -Inf & l < Inf;
  lw = log(abs(w));
  M = max([l(live) + lw(live); -Inf]);
  if (M == -Inf)
    M = 0;
  end
  terms = zeros(K, 1);
  a = (l - M) + lw;
  terms(live) = sign(w(live)) .* exp(a(live));
  rel = eps / 2 * (abs(l - M) + abs(lw) + abs(a)) + eps + 2 * ltol;
  rel(! live) = 0;
  rel = max([rel; 0]);
end

function v = ifelse_nan(total)
  % The log of an infinite or NaN likelihood total: +inf stays, anything else is NaN.
  v = NaN;
  if (total == Inf)
    v = Inf;
  end
end

function [L, tol] = log_det(C, D)
  % Sum of the logs of the eigenvalues of the symmetric matrix whose upper triangle is
  % that of C, largest first. A diagonal C gives its eigenvalues exactly; otherwise the
  % eigenvalues of a well-conditioned matrix are known to a few ulps of its norm.
  C = reshape(C(1:D * D), D, D);
  if (isdiag(C))
    e = sort(diag(C), "descend");
    tol = 0;
  else
    A = triu(C) + triu(C, 1)';
    e = sort(eig(A), "descend");
    tol = 16 * D * eps * norm(A) * sum(1 ./ abs(e));
  end
  L = 0;
  for k = 1:D
    L = L + log(e(k));
  end
end
