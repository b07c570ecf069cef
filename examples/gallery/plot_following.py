"""
Paths and who follows whom
==========================

Each speaker's path through the space, line by line, and whether one
speaker's lines echo another's: every pair of speakers, one test per pair
across the sessions they share, with Benjamini-Hochberg q-values.
"""

import matplotlib.pyplot as plt

import vexa
import vexa.plot
from vexa import datasets

data = datasets.sample()
codes = data.columns[4:]

# %%
# The sample's speakers never share a conversation, so every speaker's
# conversation k is laid beside the others' as one session k (by line, then
# speaker). The networks use the default window; the paths restart in each
# session.
session = data.sort_values(["conversation", "line", "unit"], kind="stable")
net = vexa.windowed_networks(session[codes], session["unit"], session["conversation"])
proj = vexa.project(net, groups=[str(u)[0] for u in net.units])
paths = vexa.paths(net, proj, reset="segment")
print(paths)

# %%
# One row per pair over all the sessions it shares; 999 permutations of the
# first speaker's code rows within each session give the p-value (a pair stops
# drawing once 10 permutations came as close), q-values adjust for the 28
# tests.
result = vexa.following(paths, by="pair", permutations=999, seed=0)
print(result.sort_values("p_value").head(8).to_string(index=False))

# %%
# The closest pair: the two paths through the first session, and the mean
# distance at every lag with the null's pointwise 95% band.
top = result.sort_values("p_value").iloc[0]
fig, (space, lags) = plt.subplots(1, 2, figsize=(11, 4.5), layout="constrained")
vexa.plot.paths(paths, units=[top["a"], top["b"]], segment=0, ax=space)
vexa.plot.following(result, top["a"], top["b"], ax=lags)
plt.show()
