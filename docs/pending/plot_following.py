"""
Who follows whom
================

Each speaker's path through the space line by line, and for the speakers of
group B, at which lag each one's path comes closest to another's, with a
permutation test of the order of its lines.
"""

import matplotlib.pyplot as plt
import numpy as np

import vexa
from vexa import datasets

data = datasets.sample()
conversation = list(zip(data["unit"], data["conversation"]))
net = vexa.windowed_networks(data.iloc[:, 4:], data["unit"], conversation, window=4)
proj = vexa.project(net)
paths = vexa.paths(net, proj)
print(paths.to_frame().head())

# %%
# Every pair of group B, lags up to 10 lines, 199 permutations:
result = vexa.following(paths, max_lag=10, permutations=199, seed=0)
print(result.to_string())

# %%
# Two paths, and the best lags:
fig, (space, lags) = plt.subplots(1, 2, figsize=(11, 4.5))
for i, unit in enumerate(["B1", "B4"]):
    path = np.asarray(paths.of(unit))
    space.plot(path[:, 0], path[:, 1], ".-", color=f"C{i}", ms=3, lw=0.8, label=unit)
space.set_xlabel("axis 1")
space.set_ylabel("axis 2")
space.legend()
lags.hist(result.iloc[:, 0], bins=np.arange(-10.5, 11.5))
lags.set_xlabel("best lag (lines)")
lags.set_title("best lag of every pair and conversation")
plt.show()
