"""
Unit networks of the sample
===========================

Each speaker's co-occurrence network, from the coded lines of the sample:
connections count the lines on which two codes meet within a window of 4
lines of the same conversation.
"""

import matplotlib.pyplot as plt

import vexa
from vexa import datasets

data = datasets.sample()
codes = ["Data", "Constraints", "Performance", "Requests", "Reasoning", "Collaboration"]
# Conversation numbers restart in each unit: a conversation is named by both columns.
net = vexa.windowed_networks(codes, "unit", ["unit", "conversation"], data=data, window=4)
print(net)

# %%
# The connection counts, one column per speaker:
print(net.to_frame().T.astype(int).to_string())

# %%
# Drawn as a heat map: the networks of group A weigh *Data* with
# *Constraints* and with *Performance*; those of group B, *Reasoning* with
# *Data* and with *Collaboration*.
fig, ax = plt.subplots(figsize=(7, 5), layout="constrained")
image = ax.imshow(net.unit_networks.T, cmap="viridis", aspect="auto")
ax.set_xticks(range(len(net.units)), [str(u) for u in net.units])
ax.set_yticks(range(len(net.connection_names)), net.connection_names, fontsize=7)
ax.set_title("Connection counts per speaker (window 4)")
fig.colorbar(image, ax=ax, label="lines")
plt.show()
