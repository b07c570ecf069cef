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


def main():
    OUT.mkdir(exist_ok=True)
    data = load()
    print(_vexa.__doc__)
    print(f"Sample: {len(data['unit'])} lines, {len(set(data['unit']))} units, "
          f"{len(data['code_names'])} codes")
    step_networks(data)


if __name__ == "__main__":
    main()
