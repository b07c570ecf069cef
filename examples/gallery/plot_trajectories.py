"""
Trajectories through the projection
===================================

Each speaker's network after each of its lines (the running sum of its line
networks), placed in the projection like the unit networks, and a polynomial
curve fitted through it (degree chosen by leave-one-out error).
"""

import matplotlib.pyplot as plt
import numpy as np

import vexa
from vexa import datasets, trajectory

data = datasets.sample()
codes = ["Data", "Constraints", "Performance", "Requests", "Reasoning", "Collaboration"]
net = vexa.windowed_networks(codes, "unit", ["unit", "conversation"], data=data, window=4)
proj = vexa.project(net)
lines = net.line_networks()
FIRST = 5  # before a speaker's 5th line the running network jumps about

# %%
# A path per speaker, and its curve:
t = np.linspace(0, 1, 101)
fig, panels = plt.subplots(1, 2, figsize=(9, 4.5), sharex=True, sharey=True, layout="constrained")
for ax, g in zip(panels, "AB"):
    members = [(u, str(unit)) for u, unit in enumerate(net.units) if str(unit).startswith(g)]
    for i, (u, name) in enumerate(members):
        running = np.cumsum(lines[net.line_units == u], axis=0)
        path = proj.transform(running)[FIRST - 1 :]
        fit = trajectory.fit_poly(path)
        curve = trajectory.eval_curve(fit["coeffs_x"], fit["coeffs_y"], t)
        print(f"{name}: degree {fit['degree']}, leave-one-out error {fit['cv_error']:.4f}")
        ax.plot(path[:, 0], path[:, 1], ".", color=f"C{i}", alpha=0.5, ms=4)
        ax.plot(curve[:, 0], curve[:, 1], "-", color=f"C{i}", label=f"{name} ({fit['degree']})")
        ax.plot(curve[-1, 0], curve[-1, 1], "s", color=f"C{i}")
    ax.set_title(f"Group {g} (square: end)")
    ax.set_xlabel("axis 1")
    ax.legend(fontsize=8)
panels[0].set_ylabel("axis 2")
plt.show()
