"""A short end-to-end analysis of the sample coded data with vexa.

Each line of examples/data/sample_codes.csv carries 0/1 codes; lines belong to
conversations, conversations to units, and units to two groups (A and B).
Run with `make demo` (which builds vexa first) or `python examples/walkthrough.py`.
"""

import csv
from pathlib import Path

import numpy as np

import _vexa
from _vexa import adjacency, normalization

HERE = Path(__file__).resolve().parent
OUT = HERE / "out"


def load(path=HERE / "data" / "sample_codes.csv"):
    """Read the sample: code names, and per line its unit, group, conversation and codes."""
    with open(path, newline="") as f:
        reader = csv.reader(f)
        header = next(reader)
        rows = list(reader)
    code_names = header[4:]
    return {
        "code_names": code_names,
        "unit": np.array([r[0] for r in rows]),
        "group": np.array([r[1] for r in rows]),
        "conversation": np.array([int(r[2]) for r in rows]),
        "codes": np.array([[float(x) for x in r[4:]] for r in rows]),
    }


def table(title, row_names, col_names, values, fmt="{:6.3f}", width=6):
    """Print a matrix as a small table with row and column labels."""
    print(f"\n{title}")
    name_w = max(len(str(r)) for r in row_names)
    print(" " * name_w + " " + " ".join(f"{c[:width]:>{width}}" for c in col_names))
    for name, row in zip(row_names, values):
        print(f"{str(name):<{name_w}} " + " ".join(fmt.format(v) for v in row))


def pyplot():
    """matplotlib's pyplot, drawing to files only."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def save(fig, name):
    """Write a figure to examples/out and say where."""
    fig.tight_layout()
    fig.savefig(OUT / name, dpi=100)
    pyplot().close(fig)
    print(f"Figure: {OUT / name}")


def step_networks(data):
    """Connection vectors per line, summed per unit, then normalized."""
    names = adjacency.connection_names(data["code_names"])
    short = [f"c{j}" for j in range(len(names))]
    print(f"{len(data['code_names'])} codes give {adjacency.n_connections(len(data['code_names']))} "
          "connections:")
    for j, n in enumerate(names):
        print(f"  {j:2d}  {n}")

    per_line = np.array([adjacency.code_connections(row) for row in data["codes"]])
    units = sorted(set(data["unit"]))
    summed = np.array([per_line[data["unit"] == u].sum(axis=0) for u in units])
    table("Summed connection counts per unit", units, short, summed, fmt="{:6.0f}")

    normed = normalization.normalize_networks(summed)
    table("Normalized networks (each row has length 1)", units, short, normed)
    return {"units": units, "per_line": per_line, "summed": summed, "normed": normed,
            "connection_names": names}


def step_groups(data, nets):
    """Compare groups A and B on their unit points.

    The unit points are the normalized unit networks, centered on the mean
    network and projected onto their two main axes (SVD). Per group: the mean
    with its 95% t confidence interval and the IQR outlier interval; between
    the groups: Welch's t-test and the Wilcoxon rank-sum test per axis.
    """
    plt = pyplot()
    from _vexa import modeling

    group_of = dict(zip(data["unit"], data["group"]))
    groups = np.array([group_of[u] for u in nets["units"]])
    centred = modeling.center_points(nets["normed"])
    axes = np.linalg.svd(centred, full_matrices=False)[2][:2].T   # connections x 2
    points = centred @ axes
    dims = ["axis 1", "axis 2"]
    names = sorted(set(groups))
    by_group = {g: points[groups == g] for g in names}

    print("\nGroups on the centered unit points (two main axes)")
    cis = {}
    for g in names:
        cis[g] = modeling.mean_ci(by_group[g])
        outliers = modeling.outlier_ci(by_group[g])
        table(f"Group {g} ({len(by_group[g])} units): mean, 95% CI, outlier interval", dims,
              ["mean", "ci_low", "ci_high", "out_low", "out_high"],
              np.column_stack([cis[g], outliers]), fmt="{:8.3f}", width=8)

    a, b = names[0], names[-1]
    r = modeling.group_stats(by_group[a], by_group[b])
    table(f"{a} vs {b} {r}: Welch t-test and Wilcoxon rank-sum test", dims,
          ["t", "df", "p(t)", "cohen_d", "U", "p(U)", "effect_r"],
          np.column_stack([r.t, r.df, r.pvalue_t, r.cohens_d, r.U, r.pvalue_u, r.effect_r]),
          fmt="{:8.3f}", width=8)

    fig, ax = plt.subplots(figsize=(6, 6))
    for i, g in enumerate(names):
        color = f"C{i}"
        ax.plot(by_group[g][:, 0], by_group[g][:, 1], "o", color=color, alpha=0.5,
                label=f"group {g} units")
        mean, low, high = cis[g][:, 0], cis[g][:, 1], cis[g][:, 2]
        ax.errorbar(mean[0], mean[1], xerr=[[mean[0] - low[0]], [high[0] - mean[0]]],
                    yerr=[[mean[1] - low[1]], [high[1] - mean[1]]], fmt="s", color=color,
                    capsize=4, label=f"group {g} mean, 95% CI")
    ax.axhline(0, color="grey", lw=0.5)
    ax.axvline(0, color="grey", lw=0.5)
    ax.set_xlabel("axis 1")
    ax.set_ylabel("axis 2")
    ax.set_title("Centered unit points by group, with mean confidence intervals")
    ax.legend(fontsize=8)
    save(fig, "groups.png")
    return r


def step_trajectory(data, nets):
    """Each unit's network over time as a 2-D path, fitted with fit_poly.

    A unit's position after its k-th line is the running mean of its first k
    per-line connection vectors, projected onto the two main axes (SVD) of
    all per-line vectors: a path that settles as the unit's network forms.
    The path starts at the 5th line (earlier means jump from line to line);
    parameter t runs evenly from 0 to 1 over it.
    """
    plt = pyplot()
    from _vexa import trajectory

    per_line = nets["per_line"]
    centred = per_line - per_line.mean(axis=0)
    axes = np.linalg.svd(centred, full_matrices=False)[2][:2].T   # connections x 2
    fits, paths = {}, {}
    print("\nTrajectories (running mean of each unit's lines, projected to 2-D)")
    print(f"{'unit':<5} {'points':>6} {'degree':>6} {'cv_error':>9} {'mean speed':>10} "
          f"{'median |curvature|':>18}")
    t_fine = np.linspace(0, 1, 101)
    for u in nets["units"]:
        lines = centred[data["unit"] == u] @ axes
        path = (np.cumsum(lines, axis=0) / np.arange(1, len(lines) + 1)[:, None])[4:]
        fit = trajectory.fit_poly(path)                   # degree by leave-one-out
        der = trajectory.eval_derivatives(fit["coeffs_x"], fit["coeffs_y"], t_fine)
        fits[u], paths[u] = fit, path
        print(f"{u:<5} {len(path):6d} {fit['degree']:6d} {fit['cv_error']:9.4f} "
              f"{der['speed'].mean():10.4f} {np.median(np.abs(der['curvature'])):18.3f}")

    a, b = nets["units"][0], nets["units"][-1]   # the first unit of group A and the last of B
    fa, fb = fits[a], fits[b]
    between = trajectory.integrated_distance(fa["coeffs_x"], fa["coeffs_y"], fb["coeffs_x"],
                                             fb["coeffs_y"])
    print(f"\nDistance between the fitted paths of {a} and {b}, integrated over t in [0, 1]: "
          f"{between:.4f}")
    lags = np.round(np.arange(0.0, 0.55, 0.05), 2)
    dist = [trajectory.lagged_distance(fb["coeffs_x"], fb["coeffs_y"], fa["coeffs_x"],
                                       fa["coeffs_y"], lag) for lag in lags]
    print(f"Mean distance of {b} (follower) from {a} (leader) t - lag earlier:")
    print("  " + "  ".join(f"{lag:.2f}:{d:.3f}" for lag, d in zip(lags, dist)))
    print(f"  closest at lag {lags[int(np.argmin(dist))]:.2f}")

    fig, ax = plt.subplots(figsize=(7, 6))
    for i, u in enumerate(nets["units"]):
        color = f"C{i}"
        curve = trajectory.eval_curve(fits[u]["coeffs_x"], fits[u]["coeffs_y"], t_fine)
        ax.plot(paths[u][:, 0], paths[u][:, 1], ".", color=color, alpha=0.4, ms=4)
        ax.plot(curve[:, 0], curve[:, 1], "-", color=color,
                label=f"{u} (degree {fits[u]['degree']})")
        ax.plot(*curve[-1], "o", color=color)
    ax.set_xlabel("axis 1")
    ax.set_ylabel("axis 2")
    ax.set_title("Running-mean network position per unit: points, fitted curve, end (dot)")
    ax.legend(fontsize=8)
    save(fig, "trajectories.png")
    return fits


def step_nesting(data):
    """Codes coded (nearly) only where another code is: nested-code candidates."""
    from _vexa import nesting

    names = data["code_names"]
    r = nesting.nesting_candidates(data["codes"])          # threshold 0.95, min_rows 5
    table("Co-occurrence: lines carrying both codes (diagonal: lines with the code)",
          names, names, r.cooccurrence, fmt="{:6d}")
    print(f"\nNested-code candidates at threshold 0.95: {r}")
    for (sub, parent), f in zip(r.pairs, r.containment):
        print(f"  {names[sub]} is nested in {names[parent]}: {f:.0%} of the "
              f"{r.cooccurrence[sub, sub]} {names[sub]} lines also carry {names[parent]}")
    for i, j in r.duplicates:
        print(f"  {names[i]} and {names[j]} are coded on exactly the same lines")
    looser = nesting.nesting_candidates(data["codes"], threshold=0.6)
    print("At threshold 0.6: " + ", ".join(
        f"{names[s]} in {names[p]} ({f:.2f})" for (s, p), f in zip(looser.pairs,
                                                                    looser.containment)))
    return r


def step_door(data, nets):
    """Per-line connection counts pooled over time, restarted at segment boundaries.

    lookback_block sums each line's connections with those of the (at most)
    4 lines before it in the same conversation; ema_block smooths the counts
    over each unit's lines. Shown for one unit.
    """
    plt = pyplot()
    from _vexa import door

    per_line = nets["per_line"]
    # Segment ids: one per (unit, conversation), so that equal conversation
    # numbers in neighbouring units do not join.
    keys = list(zip(data["unit"], data["conversation"]))
    conversation_ids = [sorted(set(keys)).index(k) for k in keys]
    unit_ids = [nets["units"].index(u) for u in data["unit"]]
    pooled = door.lookback_block(per_line, 5, segment_ids=conversation_ids)
    weighted = door.lookback_block(per_line, 5, aggregate_mean=True, weighting_linear=True,
                                   segment_ids=conversation_ids)
    smooth = door.ema_block(per_line, 0.3, segment_ids=unit_ids)

    unit = nets["units"][0]
    rows = np.flatnonzero(data["unit"] == unit)
    c = int(np.argmax(per_line[rows].sum(axis=0)))       # the unit's busiest connection
    name = nets["connection_names"][c]
    print(f"\nTemporal pooling of '{name}' over the lines of unit {unit} "
          "(windows of 5 lines within a conversation; EMA alpha 0.3 within the unit)")
    table("line (conversation): count, window sum, weighted window mean, EMA",
          [f"{i:4d} ({data['conversation'][i]})" for i in rows[:12]],
          ["count", "sum", "wmean", "ema"],
          np.column_stack([per_line[rows, c], pooled[rows, c], weighted[rows, c],
                           smooth[rows, c]])[:12], fmt="{:6.2f}")
    print(f"  ... {len(rows)} lines in all")

    fig, ax = plt.subplots(figsize=(8, 4))
    x = np.arange(len(rows))
    ax.bar(x, per_line[rows, c], color="lightgrey", label="count per line")
    ax.step(x, pooled[rows, c], where="mid", label="sum of last 5 lines (per conversation)")
    ax.plot(x, weighted[rows, c], ".-", label="linearly weighted mean of last 5 lines")
    ax.plot(x, smooth[rows, c], "-", lw=2, label="EMA, alpha 0.3")
    for b in np.flatnonzero(np.diff(data["conversation"][rows])) + 0.5:
        ax.axvline(b, color="grey", lw=0.5, ls=":")
    ax.set_xlabel(f"line of unit {unit} (dotted: new conversation)")
    ax.set_ylabel("connection count")
    ax.set_title(f"{name}: pooled and smoothed over time")
    ax.legend(fontsize=8)
    save(fig, "door.png")
    return pooled, smooth


def step_following(data, nets):
    """Does one unit's path follow another's, and how many lines behind?

    Each unit's running-mean path (as in the trajectory step, from its 5th
    line on) is time-stamped with its line numbers. For every lag from -10 to
    +10 lines, each point of unit A is paired with the point unit B had
    reached that many lines earlier; the sweep reports the mean distance per
    lag and the lag where the paths are closest. Then: how well do the 2-D
    unit points keep the distances between the full normalized networks?
    """
    from _vexa import trajectory

    per_line = nets["per_line"]
    centred = per_line - per_line.mean(axis=0)
    axes = np.linalg.svd(centred, full_matrices=False)[2][:2].T   # connections x 2
    paths, times = {}, {}
    for u in nets["units"]:
        lines = centred[data["unit"] == u] @ axes
        path = np.cumsum(lines, axis=0) / np.arange(1, len(lines) + 1)[:, None]
        paths[u], times[u] = path[4:], np.arange(5.0, len(lines) + 1)

    a, b = nets["units"][0], nets["units"][-1]
    sweep = trajectory.sweep_signed_turn_lags(paths[a], paths[b], times[a], times[b],
                                              max_lag=10)
    print(f"\nFollowing: mean distance of {a} at line k from {b} at line k - lag")
    cells = [f"{int(lag):+3d}: {d:.3f}" for lag, d, n in
             zip(sweep["lags"], sweep["mean_distances"], sweep["valid_counts"]) if n > 0]
    for i in range(0, len(cells), 7):
        print("  " + "   ".join(cells[i:i + 7]))
    print(f"  closest at lag {sweep['best_lag']:+d} lines "
          f"(mean distance {sweep['min_mean_distance']:.4f})")
    same = trajectory.signed_turn_lag(paths[a], paths[b], times[a], times[b], 0)
    print(f"  at lag 0: {same['mean_distance']:.4f} over {same['valid_count']} lines")

    centred_units = nets["normed"] - nets["normed"].mean(axis=0)
    points = centred_units @ np.linalg.svd(centred_units, full_matrices=False)[2][:2].T
    r_points = trajectory.dist_dist_correlation(nets["normed"], points)
    r_counts = trajectory.dist_dist_correlation(nets["normed"], nets["summed"])
    print("Distance-distance correlation with the normalized unit networks:")
    print(f"  2-D unit points (two main axes): {r_points:.4f}")
    print(f"  raw summed counts:               {r_counts:.4f}")
    return sweep


def main():
    OUT.mkdir(exist_ok=True)
    data = load()
    print(_vexa.__doc__)
    print(f"Sample: {len(data['unit'])} lines, {len(set(data['unit']))} units, "
          f"{len(data['code_names'])} codes")
    nets = step_networks(data)
    step_groups(data, nets)
    step_trajectory(data, nets)
    step_nesting(data)
    step_door(data, nets)
    step_following(data, nets)


if __name__ == "__main__":
    main()
