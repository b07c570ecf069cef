"""
Paths and who follows whom
==========================

Each speaker's path through the space, line by line, and whether speaker B4's
path trails B1's: the best lag, and a permutation test of the order of B4's
lines.
"""

import matplotlib.pyplot as plt

import vexa
from vexa import datasets, trajectory

data = datasets.sample()
codes = data.iloc[:, 4:]
conversation = list(zip(data["unit"], data["conversation"]))
net = vexa.windowed_networks(codes, data["unit"], conversation, window=4)
group = [str(u)[0] for u in net.units]
proj = vexa.project(net, groups=group)
paths = vexa.paths(net, proj)
print(paths)
print(paths.to_frame().head())

# %%
# The sample's speakers never share a conversation, so B1's and B4's lines are
# laid side by side as one session (B1's line k, then B4's line k), each line
# with its own codes (window 1). Lags are in turns of that session: two turns
# make a line. 999 shuffles of B4's lines give the p-value.
both = data[data["unit"].isin(["B1", "B4"])]
session = both.assign(second=both["unit"] == "B4")
session = session.sort_values(["line", "second"], kind="stable")
side = vexa.windowed_networks(session[codes.columns], session["unit"], window=1)
side_paths = vexa.paths(side, proj, reset="segment")
result = vexa.following(side_paths, [("B4", "B1")], max_lag=20, permutations=999, seed=0)
print(result.to_string())

# %%
# The two paths (each ending at the square), and the mean distance at every
# lag:
fig, (space, lags) = plt.subplots(1, 2, figsize=(11, 4.5))
for i, unit in enumerate(["B1", "B4"]):
    path = side_paths.of(unit)
    space.plot(path[:, 0], path[:, 1], ".-", color=f"C{i}", ms=3, lw=0.8, label=unit)
    space.plot(*path[-1], "s", color=f"C{i}", ms=8)
space.set_xlabel("axis 1 (A to B)")
space.set_ylabel("axis 2")
space.legend()
space.set_title("B1 and B4, side by side")
# The same rule as `following`, for every lag: B4's point at turn t against
# B1's latest point at turn t - lag or before.
turn, row = side_paths.turns(), side_paths.line_units
a, b = (side_paths.units.index(u) for u in ("B4", "B1"))
sweep = trajectory.sweep_signed_turn_lags(
    side_paths.points[row == a],
    side_paths.points[row == b],
    turn[row == a],
    turn[row == b],
    max_lag=20,
)
lags.plot(sweep["lags"], sweep["mean_distances"], "o-", ms=4)
best = result.iloc[0]
lags.axvline(best["best_lag"], color="C3", ls="--", label=f"best lag {best['best_lag']}")
lags.set_xlabel("lag: turns by which B4 trails B1")
lags.set_ylabel("mean distance between the paths")
lags.set_title(f"p = {best['p_value']:.3f} against 999 shuffles of B4's lines")
lags.legend()
fig.tight_layout()
plt.show()
