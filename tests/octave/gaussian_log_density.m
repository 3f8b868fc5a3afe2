function l = gaussian_log_density(m, D, L)
  % The Gaussian unit's log-density at squared Mahalanobis distance M in dimension D for a
  % covariance of log-determinant L, as the module computes it: its own 16-digit log(2*pi)
  % and the terms combined from the left, so the result is reproduced bit for bit.
  l = -0.5 * D * 1.837877066409345 - 0.5 * L - 0.5 * m;
end
