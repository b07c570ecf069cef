"""
Code positions and the network graph
====================================

The space rotated so that axis 1 runs from group A's mean to group B's, the
codes placed in it, each group's mean network drawn as a graph, and where the
two groups' networks differ.
"""

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd

import vexa
from vexa import datasets, plot

data = datasets.sample()
codes = ["Data", "Constraints", "Performance", "Requests", "Reasoning", "Collaboration"]
net = vexa.windowed_networks(codes, "unit", ["unit", "conversation"], data=data, window=4)
speaker_group = dict(zip(data["unit"], data["group"]))
group = [speaker_group[u] for u in net.units]  # each speaker's group
proj = vexa.project(net, groups=group)
print(proj)

# %%
# Where the codes sit (one row per code, in the projection's axes):
print(pd.DataFrame(proj.node_positions, index=proj.code_names, columns=proj.axis_names).round(3))

# %%
# How well the code positions explain the points, per axis: the correlation
# between the units' points and the centroids of their networks.
print(proj.fit_quality)

# %%
# The units with each group's mean and 95% interval:
fig, ax = plt.subplots(figsize=(6, 4.8), layout="constrained")
plot.points(proj, groups=group, ax=ax)

# %%
# Each group's mean network drawn among the codes:
fig, panels = plt.subplots(1, 2, figsize=(9, 4.8), layout="constrained")
for ax, g in zip(panels, "AB"):
    rows = np.array(group) == g
    plot.network(proj, net.normalized()[rows].mean(axis=0), ax=ax)
    ax.set_title(f"group {g}: mean network")

# %%
# The difference of the two mean networks: each edge is drawn in the colour
# of the group whose network holds more of that connection.
fig, ax = plt.subplots(figsize=(6, 5), layout="constrained")
plot.difference(proj, net, group, ax=ax)
plt.show()
