"""Fits heavy-tailed data twice: with Gaussian units only, and with a Gaussian and a Student t
unit per group; prints both fits and draws them side by side (with matplotlib, if it is
installed) into fit_example.png, or the file named as the first argument."""
import itertools
import sys

import numpy as np

import quorvane

# 1500 samples from three groups of Student t with 2 degrees of freedom (no finite
# variance), means 4.5 apart, correlated scales.
rng = np.random.default_rng(1)
true_means = np.array([[0.0, 0.0], [4.5, 0.0], [2.25, 3.9]])
scales = np.array([[[0.5, 0.25], [0.25, 0.5]], [[0.75, -0.3], [-0.3, 0.5]], [[0.4, 0.1], [0.1, 0.6]]])
labels = np.repeat(np.arange(3), 500)
X = np.empty((1500, 2))
for g in range(3):
    z = rng.standard_normal((500, 2)) @ np.linalg.cholesky(scales[g]).T
    X[labels == g] = true_means[g] + z / np.sqrt(rng.chisquare(2, 500) / 2)[:, None]

fits = {
    "Gaussian units": quorvane.EllipticalMixture(3, units=(0,), n_init=5, random_state=0),
    "Gaussian + Student t (5 d.o.f.)": quorvane.EllipticalMixture(3, units=(0, 9), n_init=5, random_state=0),
}
for name, model in fits.items():
    model.fit(X)
    groups = model.predict(X)
    # The share of samples in their true group, under the best matching of groups.
    right = max(np.mean(np.array(p)[groups] == labels) for p in itertools.permutations(range(3)))
    print(f"{name}: converged {model.converged_} after {model.n_iter_} steps, "
          f"average log-likelihood {model.lower_bound_:.4f}, BIC {model.bic(X):.1f}, "
          f"{100 * right:.1f}% of the samples in their own group")
    print("  group weights", np.round(model.weights_.sum(axis=0), 3))
    print("  means", np.round(model.means_, 2).tolist())

try:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    sys.exit("matplotlib is not installed: no picture (Debian: python3-matplotlib)")

colours = np.array(["tab:blue", "tab:orange", "tab:green"])
angles = np.linspace(0, 2 * np.pi, 200)
circle = np.stack([np.cos(angles), np.sin(angles)])
figure, axes = plt.subplots(1, 2, figsize=(12, 6.2), sharex=True, sharey=True)
for ax, (name, model) in zip(axes, fits.items()):
    groups = model.predict(X)
    # Far: more than 4 Mahalanobis units from every group (squared distance above 16).
    far = model.mahalanobis(X).min(axis=1) > 16
    ax.scatter(*X[~far].T, s=6, c=colours[groups[~far]], alpha=0.6, linewidths=0)
    ax.scatter(*X[far].T, s=22, c=colours[groups[far]], marker="x", linewidths=1)
    for g in range(3):
        root = np.linalg.cholesky(model.covariances_[g])
        for radius in (1, 2):  # the covariance's ellipses at Mahalanobis radius 1 and 2
            ax.plot(*(model.means_[g][:, None] + radius * root @ circle), color="black", linewidth=1)
        ax.plot(*model.means_[g], "k+", markersize=12)
    ax.plot(*true_means.T, "r*", markersize=10, label="true means")
    ax.set_title(f"{name}\n{far.sum()} far samples (x), average log-likelihood {model.lower_bound_:.3f}")
    ax.set_xlim(-6, 10)
    ax.set_ylim(-5, 9)
    ax.set_aspect("equal")
axes[0].legend(loc="upper right")
figure.suptitle("1500 samples of three Student t groups (2 degrees of freedom); some lie beyond the frame")
figure.tight_layout(rect=(0, 0, 1, 0.95))
path = sys.argv[1] if len(sys.argv) > 1 else "fit_example.png"
figure.savefig(path, dpi=100)
print("wrote", path)
