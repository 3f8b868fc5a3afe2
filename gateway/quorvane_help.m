## -*- texinfo -*-
## @deftypefn {} {[@var{nll}, @var{ll}, @var{unitPost}, @var{groupPost}, @var{maha}] =} quorvane (@var{X}, @var{model})
## Score samples under a mixture of elliptical units.
##
## @var{X} is a D x N real double matrix with one sample per COLUMN (not one per row).
##
## @var{model} is a struct with the fields
## @table @code
## @item Pi
## c x s weights: column g holds the weights of the c units of group g
## (c = NumUnitsPerGroup, 1 to 78; s = number of groups). With c = 0 no unit is
## evaluated: every ll is -Inf and every group posterior 0.
## @item Means
## cell array of s means, each D values.
## @item C
## cell array of s covariances, each D x D (its upper triangle is used).
## @item CInv
## cell array of s inverse covariances, each D x D, used exactly as given
## (they are not checked against C).
## @item Samples
## any array whose number of rows is the dimension D.
## @end table
##
## Results (column i always belongs to sample i):
## @table @var
## @item nll
## the AVERAGE negative log-likelihood, -sum(ll) / N, summed in column order (NaN for N = 0).
## @item ll
## 1 x N log-likelihoods. Each group enters with its weight sum S_g times the mixture of its
## units with weights Pi(:,g) / S_g; groups whose weights do not sum to a positive value are
## left out.
## @item unitPost
## (c*s) x N unit posteriors; row u + (g-1)*c holds unit u of group g (units first).
## They are normalised over every unit of every group: weight times density, divided by the
## total over all c*s units.
## @item groupPost
## s x N group posteriors: the sum of the unit posteriors of each group.
## @item maha
## s x N SQUARED Mahalanobis distances (x - mu)' * CInv * (x - mu), no square root.
## @end table
##
## Densities are computed in double precision and mixed at 100 bits with no bound on the
## exponent, so samples far in the tails keep finite log-likelihoods and meaningful
## posteriors, down to log-densities at the end of the double range.
##
## The units of every group, by their position u = 0 .. c-1 in the group:
## @table @asis
## @item u = 0
## Gaussian
## @item u = 1
## Kotz (radius gamma distributed, pole at the mean)
## @item u = 2
## symmetric multivariate Laplace (needs D >= 6)
## @item u = 3 + 3k, 4 + 3k, 5 + 3k (k = 0 .. 24)
## Student t with tabled degrees of freedom; uniform inside the ellipsoid m < B; cone falling
## linearly in the Mahalanobis radius to zero at sqrt(B), with B tabled. A sample outside a
## unit's support gets the log-density -500.
## @end table
## All units of a group share its mean and covariance C (Student t, Kotz and Laplace have
## covariance C).
##
## Samples are scored on several threads; the results do not depend on the number of threads.
## By default every core is used (small calls use fewer, as a thread costs about 0.1 ms to
## start); set the environment variable QUORVANE_NUM_THREADS to a number from 1 to 1024 in
## decimal digits (for example @code{setenv ("QUORVANE_NUM_THREADS", "1")}) to limit it;
## other values are ignored. Ctrl-C stops a running call within a few hundredths of a second.
##
## Errors: malformed input raises an error with an identifier @code{quorvane:<what>}; an
## eigen-solver failure prints the covariance and raises
## "LAPACK: Error while calling dsyevd in EigValVec".
## @end deftypefn

## This file is the help text of quorvane and nothing else (Octave shows the comment block
## above; this one is not part of it). It becomes quorvane.m beside the compiled module:
## CMake copies it to build/quorvane.m and quorvane_build.m beside the module it builds;
## scripts/package.sh writes it at the top of the package's inst/quorvane.m, above the
## package's function (packaging/quorvane_body.m).
