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
CONTENT_FILE = "bench_content"
CONTENT_PREFIXES = ("BM_HostileContentShown/", "BM_HostileContentPreview/")
CONTENT_GOAL_MS = 100.0
FLEET = ("bench_fleet", "BM_FleetRecovery")
FLEET_GOAL = 2.0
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


def worst_search(store_runs, prefixes=(SEARCH_PREFIX,)):
    """(case, milliseconds) of the slowest benchmark whose name starts with one of the
    prefixes (the first-screen queries, by default), or None; and the cases that ran
    without a figure, which might have been slower still."""
    worst = None
    unmeasured = []
    for name, runs in store_runs.items():
        prefix = next((p for p in prefixes if name.startswith(p)), None)
        if prefix is None:
            continue
        query = name[len(prefix):].split("/")[0]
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
    store_runs = load_runs(results_dir, SEARCH_FILE)
    rows.append(worst_row("search first screen, worst query", worst_search(store_runs),
                          SEARCH_GOAL_MS))
    index = runs_of(store_runs, "BM_SearchIndexSize100k")
    rows.append(comparison_row("100,000: file with the search index, against without",
                               median_counter(index, "file_with_index_MiB"),
                               median_counter(index, "file_without_index_MiB"), "MiB", 1.5))
    rows.append(comparison_row("100,000: first catch-up of the index, CPU",
                               median_counter(index, "catch_up_cpu_s"), CATCH_UP_GOAL_S, "s", 1))
    rows += fleet_rows(load_runs(results_dir, FLEET[0]))
    rows.append(worst_row("hostile message content shown or previewed, worst kind",
                          worst_search(load_runs(results_dir, CONTENT_FILE), CONTENT_PREFIXES),
                          CONTENT_GOAL_MS))
    return rows


def worst_row(label, found, goal_ms):
    """The row of the slowest case against a goal in milliseconds, naming that case and
    those that ran without a figure."""
    worst, unmeasured = found
    notes = [] if worst is None else [worst[0]]
    notes += ["%s %s" % (case, NOT_MEASURED) for case in unmeasured]
    if notes:
        label += " (%s)" % "; ".join(notes)
    return comparison_row(label, None if worst is None else worst[1], goal_ms, "ms", 1)


def fleet_rows(fleet_runs):
    """The fleet's peak after an outage against its steady rate: held to the goal at
    the shipped interval, shown at the fallback interval and on the schedule without
    jitter."""

    def runs_with(argument):
        prefix = "%s/%s/" % (FLEET[1], argument)
        return [run for name, named in fleet_runs.items() if name.startswith(prefix)
                for run in named]

    shipped = runs_with(0)
    fallback = runs_with(1200)
    label = "fleet of 10,000: peak after a 10 min outage vs steady"
    interval = median_counter(shipped, "interval_s")
    shipped_label = label + (" (request_time %g s)" % interval if interval else "")
    rows = [comparison_row(shipped_label, median_counter(shipped, "peak_rps"),
                           median_counter(shipped, "steady_rps"), "req/s", FLEET_GOAL)]
    for figure, runs, prefix in (
            (label + " (request_time 1200 s)", fallback, ""),
            (label + ", fixed doubling, no jitter", shipped, "fixed_")):
        row = comparison_row(figure, median_counter(runs, prefix + "peak_rps"),
                             median_counter(runs, prefix + "steady_rps"), "req/s", FLEET_GOAL)
        row[4] = row[5] = ""
        rows.append(row)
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
