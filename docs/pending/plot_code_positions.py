"""
Code positions and the network graph
====================================

The space rotated so that axis 1 separates the two groups, the codes placed
in it, each group's mean network drawn as a graph, and the difference between
the groups' networks.
"""

import matplotlib.pyplot as plt
import numpy as np

import vexa
from vexa import datasets

data = datasets.sample()
conversation = list(zip(data["unit"], data["conversation"]))
net = vexa.windowed_networks(data.iloc[:, 4:], data["unit"], conversation, window=4)
group = [str(u)[0] for u in net.units]
proj = vexa.project(net, groups=group)
print(proj)

# %%
# How well the code positions explain the points, per axis:
print(proj.fit_quality)

# %%
# The units and the groups, each group's mean network, and the difference:
fig, panels = plt.subplots(1, 3, figsize=(14, 4.6))
vexa.plot.points(proj, groups=group, ax=panels[0])
for ax, g in zip(panels[1:], "AB"):
    rows = np.array(group) == g
    vexa.plot.network(proj, net.normalized()[rows].mean(axis=0), ax=ax)
    ax.set_title(f"group {g}: mean network")
fig.tight_layout()

fig, ax = plt.subplots(figsize=(6, 5))
vexa.plot.difference(proj, net, group, ax=ax)
plt.show()
