"""
Nested codes and pooled counts
==============================

Which codes are (nearly) only coded where another is, and one connection of
one speaker followed line by line: pooled over its last 5 lines within the
conversation, and smoothed by a moving average.
"""

import matplotlib.pyplot as plt
import numpy as np

import vexa
from vexa import datasets, door, nesting

data = datasets.sample()
names = ["Data", "Constraints", "Performance", "Requests", "Reasoning", "Collaboration"]
codes = data[names]
for threshold in (0.95, 0.6):
    r = nesting.nesting_candidates(codes, threshold=threshold)
    found = [f"{names[s]} in {names[p]} ({f:.0%})" for (s, p), f in zip(r.pairs, r.containment)]
    print(f"Nested at threshold {threshold}: {', '.join(found) or 'none'}")

# %%
# Speaker A1's most frequent connection, line by line (window 1: a line
# connects the codes it carries).
rows = np.flatnonzero(data["unit"] == "A1")
lines = vexa.windowed_networks(codes.iloc[rows], data["unit"].iloc[rows], window=1)
per_line = lines.line_networks()
c = int(np.argmax(lines.unit_networks[0]))
segments = data["conversation"].to_numpy()[rows]
total = door.lookback_block(per_line, 5, segment_ids=segments)[:, c]
wmean = door.lookback_block(
    per_line, 5, aggregate_mean=True, weighting_linear=True, segment_ids=segments
)[:, c]
ema = door.ema_block(per_line, 0.3)[:, c]
x = np.arange(1, len(rows) + 1)
fig, (top, bottom) = plt.subplots(2, 1, figsize=(9, 6), sharex=True, layout="constrained")
top.bar(x, per_line[:, c], color="lightgrey", label="both codes on the line")
top.step(x, total, where="mid", color="C0", label="lines with both among the last 5")
top.set_ylabel("lines")
bottom.plot(x, wmean, ".-", color="C1", label="weighted mean of the last 5 lines")
bottom.plot(x, ema, "-", lw=2, color="C2", label="moving average, alpha 0.3 (all lines)")
bottom.set_ylabel("share of lines")
bottom.set_xlabel("line of speaker A1 (dotted: a new conversation)")
for ax in (top, bottom):
    for edge in np.flatnonzero(np.diff(segments)) + 1.5:
        ax.axvline(edge, color="grey", lw=0.7, ls=":")
    ax.legend(fontsize=8, loc="upper left")
top.set_title(f"{lines.connection_names[c]} over the lines of A1")
plt.show()
