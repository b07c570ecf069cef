"""
Two groups compared on a projection
===================================

The speakers' normalized networks projected on their first two principal
axes, each group's mean with its 95% confidence interval and its outlier
interval, and a Welch t-test and a Wilcoxon rank-sum test per axis.
"""

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
from matplotlib.patches import Rectangle

import vexa
from vexa import datasets, modeling

data = datasets.sample()
codes = ["Data", "Constraints", "Performance", "Requests", "Reasoning", "Collaboration"]
net = vexa.windowed_networks(codes, "unit", ["unit", "conversation"], data=data, window=4)
proj = vexa.project(net)
print(proj)
speaker_group = dict(zip(data["unit"], data["group"]))
group = np.array([speaker_group[u] for u in net.units])  # each speaker's group

# %%
# The two tests per axis:
stats = modeling.group_stats(proj.points[group == "A"], proj.points[group == "B"])
table = pd.DataFrame(
    {
        "t": stats.t,
        "df": stats.df,
        "p(t)": stats.pvalue_t,
        "cohen_d": stats.cohens_d,
        "U": stats.U,
        "p(U)": stats.pvalue_u,
    },
    index=["axis 1", "axis 2"],
)
print(table.round(3).to_string())

# %%
# The points, means, intervals and outlier boxes:
fig, ax = plt.subplots(figsize=(6.5, 6), layout="constrained")
for i, g in enumerate("AB"):
    pts = proj.points[group == g]
    ci, out = modeling.mean_ci(pts), modeling.outlier_ci(pts)
    color = f"C{i}"
    ax.plot(pts[:, 0], pts[:, 1], "o", color=color, alpha=0.6, label=f"group {g} units")
    mean = ci[:, 0]
    ax.errorbar(
        mean[0],
        mean[1],
        xerr=[[mean[0] - ci[0, 1]], [ci[0, 2] - mean[0]]],
        yerr=[[mean[1] - ci[1, 1]], [ci[1, 2] - mean[1]]],
        fmt="s",
        ms=8,
        color=color,
        capsize=5,
        label=f"group {g} mean, 95% CI",
    )
    corner = (mean[0] + out[0, 0], mean[1] + out[1, 0])
    box = Rectangle(corner, out[0, 1] - out[0, 0], out[1, 1] - out[1, 0], fill=False, ls="--")
    box.set_edgecolor(color)
    ax.add_patch(box)
ax.set_xlabel(f"axis 1 ({proj.variance_explained[0]:.0%} of variance)")
ax.set_ylabel(f"axis 2 ({proj.variance_explained[1]:.0%} of variance)")
ax.set_title("Speakers by group (dashed: mean ± 1.5 IQR)")
ax.legend(fontsize=8)
ax.set_aspect("equal", adjustable="datalim")
plt.show()
