"""A short analysis of coded conversations with vexa.

Each line of the sample data set, vexa.datasets.sample(), is one line of
talk, coded 0/1 for six codes. Lines belong to units (speakers) in two
groups, A and B, and to numbered conversations of each unit. The steps: each unit's co-occurrence
network, the two groups compared on a projection of the networks, each
unit's trajectory through that projection, who follows whom, nested codes,
and connection counts pooled over time.

Run with `make demo`; the figures go to examples/out/.
"""

from __future__ import annotations

from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # draw to files only
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
from matplotlib.axes import Axes
from matplotlib.figure import Figure
from numpy.typing import NDArray

import vexa
from vexa import datasets, door, modeling, nesting, plot, trajectory

HERE = Path(__file__).resolve().parent
OUT = HERE / "out"
Array = NDArray[np.float64]
FIRST = 5  # paths start at a unit's 5th line: before it the running network jumps


def save(fig: Figure, name: str) -> None:
    """Write a figure to examples/out and say where (the one place figures are saved)."""
    OUT.mkdir(exist_ok=True)
    fig.savefig(OUT / name, dpi=100, bbox_inches="tight")
    plt.close(fig)
    print(f"Figure: {OUT / name}")


def xy(fit: trajectory.PolyFit) -> tuple[Array, Array]:
    """A fitted curve's coefficient vectors, in the order the curve functions take them."""
    return fit["coeffs_x"], fit["coeffs_y"]


def label_axes(ax: Axes, proj: vexa.Projection) -> None:
    """Axis labels that say how much of the variance each axis holds."""
    share = proj.variance_explained
    ax.set_xlabel(f"axis 1 ({share[0]:.0%} of variance)")
    ax.set_ylabel(f"axis 2 ({share[1]:.0%} of variance)")
    ax.axhline(0, color="grey", lw=0.5)
    ax.axvline(0, color="grey", lw=0.5)


def networks(data: pd.DataFrame, codes: pd.DataFrame) -> vexa.Networks:
    """Co-occurrences within the last 4 lines of the same conversation, summed per unit."""
    # Conversation numbers restart in each unit, so a conversation is a (unit, number) pair.
    conversations = list(zip(data["unit"], data["conversation"]))
    net = vexa.windowed_networks(codes, data["unit"], conversations, window=4)
    print(net)
    print("\nConnection counts per unit:")
    print(net.to_frame().T.astype(int).to_string())
    return net


def groups(net: vexa.Networks, group: list[str]) -> vexa.Projection:
    """Group A against group B, on an axis 1 that runs from A's mean network to B's."""
    proj = vexa.project(net, groups=group)
    print(f"\n{proj}")  # variance per axis, and how well the code positions fit the points
    a, b = (proj.points[np.array(group) == g] for g in "AB")
    print(
        f"\nA vs B: Welch t-test and Wilcoxon rank-sum test per axis\n{modeling.group_stats(a, b)}"
    )
    fig, ax = plt.subplots(figsize=(8, 6))
    plot.difference(proj, net, group, ax=ax, means=False)  # edges: where A and B differ
    plot.points(proj, ax=ax)
    ax.set_title("Units, group means (95% CI) and where the groups' networks differ")
    save(fig, "groups.png")
    return proj


def paths(net: vexa.Networks, proj: vexa.Projection) -> dict[str, Array]:
    """Each unit's network after each of its lines, placed in the projection.

    The running sum of a unit's line networks is normalized, centred and
    projected exactly like the unit networks, so each path ends at its unit's point.
    """
    walked = vexa.paths(net, proj)
    print(f"\n{walked}")
    return {str(unit): walked.of(unit) for unit in net.units}


def trajectories(paths: dict[str, Array], proj: vexa.Projection) -> dict[str, trajectory.PolyFit]:
    """A polynomial curve through each unit's path, degree chosen by leave-one-out."""
    t = np.linspace(0, 1, 101)
    fits = {u: trajectory.fit_poly(p[FIRST - 1 :]) for u, p in paths.items()}
    print("\nTrajectories from each unit's 5th line: fitted degree, error, mean speed")
    for u, fit in fits.items():
        speed = trajectory.eval_derivatives(*xy(fit), t)["speed"]
        print(
            f"  {u}: degree {fit['degree']}, leave-one-out error {fit['cv_error']:.4f}, "
            f"mean speed {speed.mean():.3f}"
        )
    fig, panels = plt.subplots(1, 2, figsize=(11, 5), sharex=True, sharey=True)
    for ax, g in zip(panels, "AB"):
        for i, u in enumerate(sorted(u for u in fits if u.startswith(g))):
            pts, fit = paths[u][FIRST - 1 :], fits[u]
            curve = trajectory.eval_curve(*xy(fit), t)
            ax.plot(pts[:, 0], pts[:, 1], ".", color=f"C{i}", alpha=0.5, ms=4)
            ax.plot(
                curve[:, 0], curve[:, 1], "-", color=f"C{i}", label=f"{u} (degree {fit['degree']})"
            )
            ax.plot(*curve[0], "o", mfc="white", color=f"C{i}", ms=7)
            ax.plot(*curve[-1], "s", color=f"C{i}", ms=7)
        ax.plot([], [], "ko", mfc="white", label="start")
        ax.plot([], [], "ks", label="end")
        label_axes(ax, proj)
        ax.set_title(f"Group {g}")
        ax.legend(fontsize=8)
    fig.suptitle("Each unit's network after each of its lines (dots) and the fitted curve")
    save(fig, "trajectories.png")
    return fits


def side_by_side(data: pd.DataFrame, codes: pd.DataFrame, proj: vexa.Projection) -> None:
    """Is any pair's lag beyond chance? Every pair of speakers, one test per pair.

    The units never share a conversation, so every speaker's conversation k is
    laid beside the others' as one session k (by line, then speaker), at the
    default window. `following` compares each pair's code rows at every lag
    over all the sessions the two share, against 999 permutations of the first
    speaker's rows within each session, and adjusts for the many pairs.
    """
    order = data.sort_values(["conversation", "line", "unit"], kind="stable").index
    session = vexa.windowed_networks(
        codes.loc[order], data.loc[order, "unit"], data.loc[order, "conversation"]
    )
    table = vexa.following(
        vexa.paths(session, proj, reset="segment"), by="pair", permutations=999, seed=0
    )
    row = table.sort_values("p_value").iloc[0]
    print(
        f"Sessions side by side, {len(table)} pairs: the closest, {row['a']} and {row['b']} "
        f"at lag {row['best_lag']} (mean distance {row['best_distance']:.3f} over "
        f"{row['n_compared']} pairs of lines), p = {row['p_value']:.3f}, "
        f"q = {row['q_value']:.3f}"
    )


def following(
    paths: dict[str, Array],
    fits: dict[str, trajectory.PolyFit],
    data: pd.DataFrame,
    codes: pd.DataFrame,
    proj: vexa.Projection,
    lead: str,
    follow: str,
) -> None:
    """Does one unit's path trail another's, and by how many lines?"""
    fl, ff = xy(fits[lead]), xy(fits[follow])
    between = trajectory.integrated_distance(*fl, *ff)
    print(f"\nDistance between the curves of {lead} and {follow} over t in [0, 1]: {between:.4f}")
    print(
        f"Mean distance of {follow} at t from {lead} at t - lag: "
        + ", ".join(
            f"{lag}: {trajectory.lagged_distance(*ff, *fl, lag):.3f}"
            for lag in (0.0, 0.1, 0.2, 0.3)
        )
    )
    # The raw paths, stamped with line numbers: the follower's line k against the leader's k - lag.
    a, b = paths[follow], paths[lead]
    sweep = trajectory.sweep_signed_turn_lags(
        a, b, np.arange(1.0, len(a) + 1), np.arange(1.0, len(b) + 1), max_lag=10
    )
    best = sweep["best_lag"]
    print(
        f"{follow}'s path is closest to where {lead}'s was {best} lines earlier "
        f"(mean distance {sweep['min_mean_distance']:.3f}; "
        f"{sweep['mean_distances'][len(sweep['lags']) // 2]:.3f} at the same line)"
    )
    side_by_side(data, codes, proj)
    fig, ax = plt.subplots(figsize=(6, 3.5))
    ax.plot(sweep["lags"], sweep["mean_distances"], "o-")
    ax.plot(
        best,
        sweep["min_mean_distance"],
        "o",
        ms=12,
        mfc="none",
        color="C3",
        label=f"closest: {best:+d} lines",
    )
    ax.set_xticks(np.arange(-10, 11, 2))
    ax.set_xlabel(f"lag: lines by which {follow} trails {lead}")
    ax.set_ylabel("mean distance between the paths")
    ax.set_title(f"Does {follow} follow {lead}?")
    ax.legend()
    save(fig, "following.png")


def nested_codes(codes: pd.DataFrame) -> None:
    """Codes coded (nearly) only where another code is."""
    names = list(codes.columns)
    for threshold in (0.95, 0.6):
        r = nesting.nesting_candidates(codes, threshold=threshold)
        found = [f"{names[s]} in {names[p]} ({f:.0%})" for (s, p), f in zip(r.pairs, r.containment)]
        print(f"Nested at threshold {threshold}: {', '.join(found) or 'none'}")


def pooling(data: pd.DataFrame, codes: pd.DataFrame, unit: str) -> None:
    """One connection of one unit, line by line: pooled over its last 5 lines and smoothed."""
    rows = np.flatnonzero(data["unit"] == unit)
    # Window 1: a line connects two codes when it carries both.
    lines = vexa.windowed_networks(codes.iloc[rows], data["unit"].iloc[rows], window=1)
    per_line = lines.line_networks()
    c = int(np.argmax(lines.unit_networks[0]))  # the unit's most frequent connection
    segments = data["conversation"].to_numpy()[rows]  # a door segment is a run of equal labels
    count = per_line[:, c]
    total = door.lookback_block(per_line, 5, segment_ids=segments)[:, c]
    wmean = door.lookback_block(
        per_line, 5, aggregate_mean=True, weighting_linear=True, segment_ids=segments
    )[:, c]
    ema = door.ema_block(per_line, 0.3)[:, c]
    x = np.arange(1, len(rows) + 1)
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(9, 6), sharex=True)
    top.bar(x, count, color="lightgrey", label="both codes on the line")
    top.step(
        x,
        total,
        where="mid",
        color="C0",
        label="lines with both among the last 5 (in the conversation)",
    )
    top.set_ylabel("lines")
    top.set_ylim(0, 6.5)
    bottom.plot(
        x, wmean, ".-", color="C1", label="weighted mean of the last 5 lines (in the conversation)"
    )
    bottom.plot(x, ema, "-", lw=2, color="C2", label="moving average, alpha 0.3 (all lines)")
    bottom.set_ylabel("share of lines")
    bottom.set_ylim(0, 1.3)
    bottom.set_xlabel(f"line of unit {unit} (dotted: new conversation)")
    for ax in (top, bottom):
        for edge in np.flatnonzero(np.diff(segments)) + 1.5:
            ax.axvline(edge, color="grey", lw=0.7, ls=":")
        ax.legend(fontsize=8, loc="upper left", ncol=2)
    top.set_title(f"{lines.connection_names[c]} over the lines of {unit}: counts and means")
    save(fig, "pooling.png")


def main() -> None:
    data = datasets.sample()
    codes = data.iloc[:, 4:]
    print(
        f"vexa {vexa.__version__}: {len(data)} lines, {data['unit'].nunique()} units, "
        f"{codes.shape[1]} codes"
    )
    net = networks(data, codes)
    group_of = dict(zip(data["unit"], data["group"]))
    proj = groups(net, [group_of[u] for u in net.units])
    walked = paths(net, proj)
    fits = trajectories(walked, proj)
    print(
        f"2-D points keep the distances between the networks: r = "
        f"{trajectory.dist_dist_correlation(net.normalized(), proj.points):.3f}"
    )
    following(walked, fits, data, codes, proj, "B1", "B4")
    print()
    nested_codes(codes)
    pooling(data, codes, "A1")


if __name__ == "__main__":
    main()
