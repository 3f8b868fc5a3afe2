"""Scores three samples under a mixture of two Gaussian groups, in process."""
import numpy as np

import quorvane

X = np.array([[0.0, 0.0], [1.0, 2.0], [40.0, -30.0]])  # 3 samples, one per row, D = 2
weights = [[0.7, 0.3]]  # c = 1 unit per group (the Gaussian), s = 2 groups
means = [np.zeros(2), np.array([1.0, 2.0])]
covariances = [np.eye(2), np.array([[2.0, 0.5], [0.5, 1.0]])]
inverses = [np.linalg.inv(c) for c in covariances]

r = quorvane.score(X, weights, means, covariances, inverses)
print("nll       ", r.nll)
print("ll        ", r.ll)
print("group_post\n", r.group_post)
print("maha      \n", r.maha)

model = quorvane.EllipticalMixture.from_parameters(weights, means, covariances)  # inverses from numpy
print("predict   ", model.predict(X))
print("score     ", model.score(X))
