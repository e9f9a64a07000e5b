# SPDX-License-Identifier: MIT
"""The results page, the README's table and summary, and the check of
each row against its target and against the last full run here.

report() puts the page together from table() (the times and ratios),
memory_table(), targets() (each row's checks) and summary() (the README's
paragraph); each takes the rows and the Results of one run by name."""
import collections
import re
import statistics

from rows import CORPORA, NAMES, PEERS, TIMEOUT

# What one run measured. times: (row label, command) -> seconds of every
# round; peaks: (row label, command) -> peak resident KiB; failures,
# timeouts, wrong: sets of (row label, command), wrong being the peers whose
# output was not relinx's; modes: row label -> how relinx took the source
# ("" when its traced build did not say).
Results = collections.namedtuple("Results", "times peaks failures timeouts wrong modes")

# How a run was made, said above its table instead of assumed: the command
# line as typed, the host, and the load average (1, 5 and 15 minutes) when
# the rounds started and when they ended, since a busy host stretches
# every time.
Conditions = collections.namedtuple("Conditions", "date host command load_start load_end")

# page: bench/results.md; table and summary: the README's, between their
# markers; medians: (row label, command) -> median seconds, for the chart.
Report = collections.namedtuple("Report", "page table summary medians")

# relinx's time over each floor's and over the fastest peer's; None where
# either side failed or was not run.
Ratios = collections.namedtuple("Ratios", "peer cat mapped dd")


def ratio_range(values, digits=2):
    values = sorted(values)
    if not values:
        return "–"
    low, high = f"{values[0]:.{digits}f}", f"{values[-1]:.{digits}f}"
    return low if low == high else f"{low} to {high}"


def floor_of(kind):
    """The floor a row's time is also compared with from run to run: the
    host's speed moves by a fifth between runs (`cat` of the same file took
    52 ms in one full run and 64 in the next, on the same build)."""
    return "dd bs=256K" if kind in ("dense", "utf16") else "cat >/dev/null"


def last_run(path, host_name):
    """relinx's milliseconds per row in the last full run's results, with
    those of each row's floor, when it was measured on this host (else
    nothing to compare with)."""
    try:
        lines = open(path).read().split("\n")
    except OSError:
        return {}
    # The same CPU model and kernel (older results do not name the guest).
    parts = host_name.split(", ")
    if f" on {parts[0]}," not in lines[0] or f"{parts[-1]};" not in lines[0]:
        return {}
    header = next((l for l in lines if l.startswith("| corpus |")), None)
    if header is None:
        return {}
    columns = [c.strip() for c in header.strip("|").split("|")]
    kinds = {row.label: row.kind for row in CORPORA}
    before = {}
    for line in lines[lines.index(header) + 2:]:
        if not line.startswith("| "):
            break
        cells = [c.strip() for c in line.strip("|").split("|")]
        if cells[0] not in kinds:
            continue
        mine = cells[columns.index("relinx")]
        floor = cells[columns.index(floor_of(kinds[cells[0]]))]
        if re.fullmatch(r"\d+", mine) and re.fullmatch(r"[1-9]\d*", floor):
            before[cells[0]] = (int(mine), int(floor))
    return before


class Medians:
    """The median time of each (row label, command), and the lookups the
    table, the targets and the summary share."""

    def __init__(self, results):
        self.results = results
        self.seconds = {key: statistics.median(v) for key, v in results.times.items()}

    def failed(self, label, name):
        return (label, name) in self.results.failures or (label, name) in self.results.timeouts

    def of(self, label, name):
        """Seconds, or None where the command failed, timed out or was not run."""
        return None if self.failed(label, name) else self.seconds.get((label, name))

    def cell(self, label, name):
        key = (label, name)
        if key in self.results.timeouts:
            return f"> {TIMEOUT} s"
        if key not in self.seconds:
            return "–"
        note = (" (wrong output)" if key in self.results.wrong else
                " (failed)" if key in self.results.failures else "")
        return f"{self.seconds[key] * 1000:.0f}{note}"

    def ratios(self, label):
        mine = self.of(label, "relinx")
        peers = [t for t in (self.of(label, p) for p in PEERS) if t is not None]
        over = lambda other: mine / other if mine and other else None
        return Ratios(peer=over(min(peers) if peers else None),
                      cat=over(self.of(label, "cat >/dev/null")),
                      mapped=over(self.of(label, "mapped scan")),
                      dd=over(self.of(label, "dd bs=256K")))


def load_average(values):
    return " ".join(f"{v:.2f}" for v in values)


def heading(conditions):
    """What was run, where and how busy the host was; the host and its
    kernel stay between " on " and the first ";" for last_run()."""
    return (f"Measured {conditions.date} on {conditions.host}; medians of interleaved runs in "
            "shuffled order (page cache warm, destination on disk, synced before each run), "
            f"by `{conditions.command}`; load average (1, 5, 15 min) "
            f"{load_average(conditions.load_start)} at the start, "
            f"{load_average(conditions.load_end)} at the end.")


def table(rows, medians, conditions):
    """The heading and the table of times and ratios, as the README shows them."""
    show = lambda x: f"{x:.2f}" if x is not None else "–"
    lines = [heading(conditions), "",
             "| corpus | relinx read it | " + " | ".join(NAMES) +
             " | relinx / fastest peer | relinx / cat >/dev/null | relinx / mapped scan"
             " | relinx / dd |",
             "|---" * (len(NAMES) + 6) + "|"]
    for row in rows:
        ratios = medians.ratios(row.label)
        lines.append(f"| {row.label} | {medians.results.modes.get(row.label) or '?'} | " +
                     " | ".join(medians.cell(row.label, n) for n in NAMES) +
                     f" | {show(ratios.peer)} | {show(ratios.cat)} | {show(ratios.mapped)}"
                     f" | {show(ratios.dd)} |")
    return "\n".join(lines) + "\n"


def memory_table(rows, results):
    lines = ["Times in milliseconds. Peak resident memory (MiB) of the largest process of "
             "each command:", "",
             "| corpus | " + " | ".join(NAMES) + " |",
             "|---" * (len(NAMES) + 1) + "|"]
    for row in rows:
        lines.append(f"| {row.label} | " + " | ".join(
            f"{results.peaks[(row.label, n)] / 1024:.1f}"
            if (row.label, n) in results.peaks and (row.label, n) not in results.timeouts
            else "—" for n in NAMES) + " |")
    return "\n".join(lines) + "\n"


def row_checks(row, medians, before):
    """(what the target says, whether it was met) for one row."""
    ratios = medians.ratios(row.label)
    of = lambda name: medians.of(row.label, name)
    ok = lambda x, limit: x is not None and x <= limit
    # Mapping is cheap here when a populated mapping scans the file at
    # least 10% faster than read() copies it out.
    cheap = (of("mapped scan") is not None and of("cat >/dev/null") is not None
             and of("mapped scan") <= 0.9 * of("cat >/dev/null"))
    peak = medians.results.peaks.get((row.label, "relinx"), 1 << 30)
    checks = [("peak memory <= 16 MiB", peak <= 16 * 1024)]
    if row.kind == "sparse":
        checks.append(("<= 0.75 x fastest peer", ok(ratios.peer, 0.75)))
        checks.append(("<= 1.1 x mapped scan (mapping is cheap here)", ok(ratios.mapped, 1.1))
                      if cheap else
                      ("<= 1.05 x cat >/dev/null (mapping is dear here)", ok(ratios.cat, 1.05)))
    elif row.kind == "dense":
        checks.append(("<= 0.2 x fastest peer", ok(ratios.peer, 0.2)))
        checks.append(("<= 1.0 x dd bs=256K (mapping is cheap here)", ok(ratios.dd, 1.0))
                      if cheap else
                      ("<= 1.1 x dd bs=256K (mapping is dear here)", ok(ratios.dd, 1.1)))
    elif row.kind != "utf16":
        checks.append(("not slower than the fastest peer", ok(ratios.peer, 1.0)))
    # The UTF-16 row has no target: it is measured so that its speed is
    # known, against the byte row of the same lines.
    mine = of("relinx")
    if row.label in before and mine:
        # A slower build is slower both in milliseconds and against the
        # row's floor timed in the same rounds. The host's own speed
        # moves between runs and seldom moves the two alike: a
        # single-threaded floor and a two-threaded run do not slow
        # together. Medians of interleaved runs still move by a few per
        # cent between runs: 10% is the allowance.
        then_ms, then_floor = before[row.label]
        floor = of(floor_of(row.kind))
        slower = mine * 1000 > then_ms * 1.1
        if floor:
            slower = slower and mine / floor > then_ms / then_floor * 1.1
        now_floor = f"{floor * 1000:.0f}" if floor else "–"
        checks.append((f"not slower than the last full run here, in ms and against "
                       f"{floor_of(row.kind)} ({then_ms} over {then_floor} then, "
                       f"{mine * 1000:.0f} over {now_floor} now, +10%)", not slower))
    return checks


def targets(rows, medians, before):
    """row label -> its checks, in the rows' order."""
    return {row.label: row_checks(row, medians, before) for row in rows}


def rows_meeting(verdicts):
    return sum(all(met for _, met in checks) for checks in verdicts.values())


def targets_text(verdicts):
    lines = ["Targets:", ""]
    for label, checks in verdicts.items():
        lines.append(f"- {label}: " + "; ".join(
            f"{'met' if met else 'MISSED'} {what}" for what, met in checks))
    lines += ["", f"{rows_meeting(verdicts)} of {len(verdicts)} rows meet every target."]
    return "\n".join(lines) + "\n"


def summary(rows, medians, verdicts, conditions):
    """The README's paragraph: the ranges of the ratios by kind of row, the
    memory, and how many rows met their targets."""
    results = medians.results
    ratios = {row.label: (row.kind, medians.ratios(row.label)) for row in rows}
    pick = lambda kinds, field: [getattr(r, field) for kind, r in ratios.values()
                                 if kind in kinds and getattr(r, field)]
    few = [(pick(["sparse"], "peer"), "of the fastest peer's time"),
           (pick(["sparse"], "cat"), "of `cat f > /dev/null`'s"),
           (pick(["sparse"], "mapped"), "of the mapped scan's")]
    many = [(pick(["dense"], "peer"), "of the fastest peer's"),
            (pick(["dense"], "dd"), "of `dd bs=256K`'s")]
    join = lambda pairs: ", ".join(f"{ratio_range(v)} {what}" for v, what in pairs if v)
    parts = []
    if join(few):
        parts.append(f"with few matches relinx took {join(few)}")
    if join(many):
        parts.append(f"where many lines match, {join(many)}")
    if pick(["other"], "peer"):
        parts.append(f"on the single line and the worst case, "
                     f"{ratio_range(pick(['other'], 'peer'))} of the fastest peer's")
    text = (f"On this host ({conditions.host}; {conditions.date}; load average "
            f"{conditions.load_start[0]:.2f} at the start, {conditions.load_end[0]:.2f} at the "
            "end): " + "; ".join(parts) + ".")
    if any(results.modes.values()):
        text += " Column two says how it took each source."
    relinx_peaks = [results.peaks[(row.label, "relinx")] for row in rows
                    if (row.label, "relinx") in results.peaks]
    peer_peaks = [results.peaks[(row.label, p)] for row in rows for p in PEERS
                  if (row.label, p) in results.peaks and (row.label, p) not in results.timeouts]
    if relinx_peaks:
        text += (f" Peak resident memory of relinx was "
                 f"{ratio_range([p / 1024 for p in relinx_peaks], 1)} MiB on every corpus")
        text += (f", against up to {max(peer_peaks) / 1024 / 1024:.1f} GiB for a peer."
                 if peer_peaks else ".")
    text += (f" {rows_meeting(verdicts)} of {len(verdicts)} rows meet every target "
             "([bench/results.md](bench/results.md) has them row by row).\n")
    return text


def report(rows, results, conditions, before=None):
    """The results page, the README's table and summary, and the medians.
    before: relinx's and the row's floor's milliseconds per row in the last
    full run on this host (last_run())."""
    medians = Medians(results)
    verdicts = targets(rows, medians, before or {})
    shown = table(rows, medians, conditions)
    page = "\n".join([shown, memory_table(rows, results), targets_text(verdicts)])
    return Report(page=page, table=shown, summary=summary(rows, medians, verdicts, conditions),
                  medians=medians.seconds)
