#!/usr/bin/env python3
"""Prints the summary table of a benchmark run from the JSON files of bench.sh.

    benchtable.py RESULTS_DIR

Each figure is the client's against its baseline, measured side by side in the same
run. A benchmark that was filtered out, skipped or failed, or a counter it did not
report (no notification area, say), gives "not measured" rather than stopping the
table, so a partial run still shows what it measured.
"""

import json
import os
import statistics
import sys

NOT_MEASURED = "not measured"
STARTUP_FILE = "bench_startup"
# The start-up cases, each held to the same goals: the benchmark and how its rows name it.
STARTUP_CASES = [
    ("BM_StartupToIdle100k", "100,000 read"),
    ("BM_StartupToIdle100kUnread", "100,000 unread"),
    ("BM_StartupToIdle1MUnread", "1,000,000 unread, short"),
]
SEARCH_FILE = "bench_store"
SEARCH_PREFIX = "BM_SearchFirstScreen100k/"
SEARCH_GOAL_MS = 50.0
CATCH_UP_GOAL_S = 10.0

# To milliseconds, from google-benchmark's time units.
UNIT_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def load_runs(results_dir, bench):
    """The runs of one benchmark program, keyed by benchmark name; several runs of one
    name (repetitions) are kept in order. A name whose runs all failed or were skipped
    maps to an empty list."""
    path = os.path.join(results_dir, bench + ".json")
    try:
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
    except (OSError, ValueError):
        return {}
    runs = {}
    medians = {}
    for run in document.get("benchmarks", []):
        name = run.get("run_name") or run.get("name")
        failed = run.get("error_occurred") or run.get("skipped")
        if run.get("run_type", "iteration") == "iteration":
            kept = runs.setdefault(name, [])
            if not failed:
                kept.append(run)
        elif run.get("aggregate_name") == "median" and not failed:
            medians[name] = run
    # A run that reported its aggregates only is taken by its median.
    for name, median in medians.items():
        if not runs.get(name):
            runs[name] = [median]
    return runs


def median_counter(runs, key):
    values = [run[key] for run in runs if isinstance(run.get(key), (int, float))]
    return statistics.median(values) if values else None


def median_ms(runs):
    values = [
        run["real_time"] * UNIT_MS[run.get("time_unit", "ns")]
        for run in runs
        if isinstance(run.get("real_time"), (int, float)) and run.get("time_unit", "ns") in UNIT_MS
    ]
    return statistics.median(values) if values else None


def worst_search(store_runs):
    """(query, milliseconds) of the slowest first-screen query, or None; and the queries
    that ran without a figure, which might have been slower still."""
    worst = None
    unmeasured = []
    for name, runs in store_runs.items():
        if not name.startswith(SEARCH_PREFIX):
            continue
        query = name[len(SEARCH_PREFIX):].split("/")[0]
        ms = median_ms(runs)
        if ms is None:
            unmeasured.append(query)
        elif worst is None or ms > worst[1]:
            worst = (query, ms)
    return worst, unmeasured


def number(value, unit):
    return NOT_MEASURED if value is None else "%.1f %s" % (value, unit)


def comparison_row(figure, client, baseline, unit, goal):
    """A table row; goal is the highest ratio that still meets it."""
    ratio = client / baseline if client is not None and baseline else None
    return [
        figure,
        number(client, unit),
        number(baseline, unit),
        NOT_MEASURED if ratio is None else "%.2fx" % ratio,
        "<= %gx" % goal,
        NOT_MEASURED if ratio is None else ("yes" if ratio <= goal else "NO"),
    ]


def runs_of(runs, benchmark):
    """The runs of a benchmark whatever its arguments or iteration count add to its
    name ("BM_X/iterations:3")."""
    return [run for name, named in runs.items() if name.split("/")[0] == benchmark
            for run in named]


def startup_rows(startup_runs, benchmark, case):
    runs = runs_of(startup_runs, benchmark)

    def counter(key):
        return median_counter(runs, key)

    return [
        comparison_row("%s: start-up until the tray icon is up" % case,
                       counter("client_tray_ms"), counter("minimal_tray_ms"), "ms", 1.5),
        comparison_row("%s: start-up to idle" % case, counter("client_ms"),
                       counter("minimal_ms"), "ms", 3),
        comparison_row("%s: idle RSS" % case, counter("client_rss_MiB"),
                       counter("minimal_rss_MiB"), "MiB", 1.3),
        ["%s: db file size" % case, number(counter("db_file_MiB"), "MiB"), "", "", "", ""],
    ]


def table_rows(results_dir):
    startup_runs = load_runs(results_dir, STARTUP_FILE)
    rows = []
    for benchmark, case in STARTUP_CASES:
        rows += startup_rows(startup_runs, benchmark, case)
    worst, unmeasured = worst_search(load_runs(results_dir, SEARCH_FILE))
    notes = [] if worst is None else [worst[0]]
    notes += ["%s %s" % (query, NOT_MEASURED) for query in unmeasured]
    label = "search first screen, worst query"
    if notes:
        label += " (%s)" % "; ".join(notes)
    rows.append(comparison_row(label, None if worst is None else worst[1], SEARCH_GOAL_MS, "ms",
                               1))
    index = runs_of(load_runs(results_dir, SEARCH_FILE), "BM_SearchIndexSize100k")
    rows.append(comparison_row("100,000: file with the search index, against without",
                               median_counter(index, "file_with_index_MiB"),
                               median_counter(index, "file_without_index_MiB"), "MiB", 1.5))
    rows.append(comparison_row("100,000: first catch-up of the index, CPU",
                               median_counter(index, "catch_up_cpu_s"), CATCH_UP_GOAL_S, "s", 1))
    return rows


def markdown(header, rows):
    widths = [max(len(cells[i]) for cells in [header] + rows) for i in range(len(header))]

    def line(cells):
        return "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"

    return "\n".join([line(header), "|" + "|".join("-" * (w + 2) for w in widths) + "|"] +
                     [line(r) for r in rows])


def main(argv):
    if len(argv) != 2:
        print("usage: benchtable.py RESULTS_DIR", file=sys.stderr)
        return 2
    header = ["figure (stored history; realistic sizes unless short)", "client", "baseline", "ratio", "goal",
              "within"]
    print(markdown(header, table_rows(argv[1])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
