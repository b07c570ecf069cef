"""
Which codes answer which
========================

Ordered networks of the sample keep who came first: the connection
*a* → *b* counts the lines on which *b* answers *a*, said on the same line or
within the 2 lines before in the same conversation. Comparing *a* → *b* with
*b* → *a* shows what ordering adds to the undirected counts.
"""

import matplotlib.pyplot as plt
import numpy as np

import vexa
from vexa import datasets

data = datasets.sample()
codes = ["Data", "Constraints", "Performance", "Requests", "Reasoning", "Collaboration"]
# Conversation numbers restart in each unit: a conversation is named by both columns.
net = vexa.windowed_networks(
    codes, "unit", ["unit", "conversation"], data=data, window=3, ordered=True
)
print(net)

# %%
# All speakers together, as a code-by-code matrix: row *a*, column *b* holds
# the lines on which *b* answers *a*.
layout = net.layout
total = net.unit_networks.sum(axis=0)
matrix = np.zeros((layout.codes, layout.codes))
source, target = layout.endpoints()
matrix[source, target] = total
names = list(layout.code_names)

# %%
# The balance of each pair, *a* → *b* minus *b* → *a*: positive where *b*
# answers *a* more often than the other way round. The undirected network
# cannot tell these apart.
balance = matrix - matrix.T
order = np.argsort(-np.abs(balance[source, target]))
for j in order[:8]:
    a, b = source[j], target[j]
    if balance[a, b] > 0:
        print(f"{names[b]:>13} answers {names[a]:<13} {matrix[a, b]:4.0f} vs {matrix[b, a]:4.0f}")

fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.8), layout="constrained")
shown = matrix.copy()
np.fill_diagonal(shown, np.nan)  # a code does not answer itself
image = left.imshow(shown, cmap="viridis")
left.set_title("lines on which the column code answers the row code", fontsize=10)
fig.colorbar(image, ax=left, shrink=0.8)
largest = np.abs(balance).max()
image = right.imshow(balance, cmap="RdBu_r", vmin=-largest, vmax=largest)
right.set_title("a → b minus b → a", fontsize=10)
fig.colorbar(image, ax=right, shrink=0.8)
for ax in (left, right):
    ax.set_xticks(range(len(names)), names, rotation=45, ha="right", fontsize=8)
    ax.set_yticks(range(len(names)), names, fontsize=8)
    ax.set_xlabel("answering code (b)")
    ax.set_ylabel("code said first (a)")

# %%
# On the codes' positions: the connections in which the two groups differ
# most, as arrows from the code said first to the code that answers.
group_of = dict(zip(data["unit"], data["group"]))
groups = [group_of[u] for u in net.units]
proj = vexa.project(net, groups=groups)
ax = vexa.plot.difference(proj, net, groups)
ax.set_title("Group B minus group A, ordered (window 3)")
plt.show()
