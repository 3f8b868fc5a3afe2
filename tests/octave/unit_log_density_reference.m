function [value, tol] = unit_log_density_reference(u, m, D, L)
  % Log-density of unit u (0-based position in its group) at squared Mahalanobis distance
  % m, in dimension D, for a covariance with log-determinant L, from the closed form of
  % each law (Octave's gammaln and besselk). TOL is how far the module may be from it:
  %  - the Gaussian uses the module's own 16-digit log(2*pi) (1.837877066409345) and the
  %    same order of operations, so it is reproduced exactly (TOL 0);
  %  - the other laws use the true constants and Octave's gammaln and besselk, while the
  %    module uses log(pi), log(2) and log(2*pi) cut to 13-15 digits, the AS 245
  %    log-gamma and its own K_n. AS 245 with its published coefficients is off from
  %    ln Gamma by up to 3e-10 below 4, 1.7e-8 on [4, 12) and about 1e-11 from 12 on;
  %    TOL adds those bounds for each log-gamma the law takes; for K_n a relative error
  %    of 1e-12, or 1e-9 for arguments between 6 and 20, around the switch at 9.55 from
  %    the ascending series (which loses digits to cancellation as x grows) to the
  %    asymptotic expansion (cut where its terms stop shrinking); and 64 ulps of the sum
  %    of the magnitudes of the terms (rounding and cancellation between large terms).
  % Units with a bounded support (and the Laplace unit below dimension 6 or at m <= 0)
  % give -500 outside it, exactly.
  outside = -500;
  radius_sq = [1 3 0.5 6 0.25 75 0.125 10 0.1 1.5 0.75 40 0.2 15 0.3 30 0.8 0.01 100 ...
               0.05 20 0.02 50 0.0001 1000];
  tol = 0;
  if (u == 0)
    value = gaussian_log_density(m, D, L);
    return;
  end
  switch (u)
    case 1  % Kotz: radius sqrt(m) ~ Gamma(D - 1, rate sqrt(D - 1)), covariance C
      terms = [D / 2 * log(D - 1), gammaln(D / 2), -gammaln(D), -L / 2, ...
               -D / 2 * log(pi), 0.5 * log(D - 1), -sqrt((D - 1) * m), -log(2), ...
               -0.5 * log(m)];
      gamma_args = [D / 2, D];
    case 2  % symmetric multivariate Laplace with covariance C (order truncated for odd D)
      if (! (D >= 6 && m > 0))
        value = outside;
        return;
      end
      nu = D / 2 - 1;
      x = sqrt(2 * m);
      % log K_n(x) through the exponentially scaled Bessel function (no underflow)
      terms = [log(2), -D / 2 * log(2 * pi), -L / D, log(besselk(fix(nu), x, 1)), -x, ...
               -nu * 0.5 * (log(m) + 2 * L / D - log(2))];
      gamma_args = [];
      tol = 1e-12 + 1e-9 * (x > 6 && x < 20);
    otherwise
      row = floor((u - 3) / 3) + 1;
      switch (mod(u - 3, 3))
        case 0  % Student t with covariance C
          v = student_t_dof(u);
          terms = [gammaln((D + v) / 2), -gammaln(v / 2), -L / 2, ...
                   -D / 2 * (log(v - 2) + log(pi)), -(v + D) / 2 * log1p(m / (v - 2))];
          gamma_args = [(D + v) / 2, v / 2];
        case 1  % uniform inside the ellipsoid m < B
          B = radius_sq(row);
          if (! (m < B))
            value = outside;
            return;
          end
          terms = [gammaln(D / 2 + 1), -D / 2 * (log(B) + log(pi)), -L / 2];
          gamma_args = D / 2 + 1;
        case 2  % density falling linearly in sqrt(m), zero at sqrt(B)
          B = radius_sq(row);
          if (! (m < B))
            value = outside;
            return;
          end
          R = sqrt(B);
          terms = [gammaln(D / 2), -log(2), -L / 2, -D / 2 * log(pi), -(D + 1) * log(R), ...
                   log(D * (D + 1)), log(R - sqrt(m))];
          gamma_args = D / 2;
      end
  end
  value = sum(terms);
  gamma_tol = 3e-10 * (gamma_args < 4) + 1.7e-8 * (gamma_args >= 4 & gamma_args < 12) ...
              + 1e-11 * (gamma_args >= 12);
  tol = tol + sum(gamma_tol) + 64 * eps * sum(abs(terms(isfinite(terms))));
end
