# SPDX-License-Identifier: MIT
"""The results page, the README's table and summary, and the check of
each row against its target and against the last full run here."""
import re
import statistics

from rows import CORPORA, NAMES, PEERS, TIMEOUT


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
    return "dd bs=256K" if kind == "dense" else "cat >/dev/null"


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


def report(rows, times, peaks, failures, timeouts, modes, date, host_name, before=None,
           wrong=()):
    """The results page, the README's table, the README's summary, medians.
    before: relinx's and the row's floor's milliseconds per row in the last
    full run on this host. wrong: the (row, peer) whose output was not
    relinx's, shown as such."""
    before = before or {}
    med = {k: statistics.median(v) for k, v in times.items()}
    failures = set(failures) | set(timeouts)
    ms = lambda s: f"{s * 1000:.0f}"
    mib = lambda kib: f"{kib / 1024:.1f}"
    cell = lambda label, n: (f"> {TIMEOUT} s" if (label, n) in timeouts else
                             "–" if (label, n) not in med else
                             ms(med[(label, n)]) + (" (wrong output)" if (label, n) in wrong else
                                                    " (failed)" if (label, n) in failures else ""))
    lines = [f"Measured {date} on {host_name}; medians of interleaved runs in shuffled order "
             "(page cache warm, destination on disk, synced before each run), with "
             "`python3 bench/run.py --publish` on an otherwise idle machine.", ""]
    lines.append("| corpus | relinx read it | " + " | ".join(NAMES) +
                 " | relinx / fastest peer | relinx / cat >/dev/null | relinx / mapped scan"
                 " | relinx / dd |")
    lines.append("|---" * (len(NAMES) + 6) + "|")
    verdicts = []
    ratios = {}
    for _, label, _, _, _, kind in rows:
        value = lambda n: med.get((label, n)) if (label, n) not in failures else None
        r = value("relinx")
        peer_times = [value(p) for p in PEERS if value(p) is not None]
        fastest = min(peer_times) if peer_times else None
        over = lambda floor: r / value(floor) if r and value(floor) else None
        row = {"peer": r / fastest if r and fastest else None, "cat": over("cat >/dev/null"),
               "mapped": over("mapped scan"), "dd": over("dd bs=256K")}
        ratios[label] = (kind, row)
        show = lambda x: f"{x:.2f}" if x is not None else "–"
        lines.append(f"| {label} | {modes.get(label) or '?'} | " +
                     " | ".join(cell(label, n) for n in NAMES) +
                     f" | {show(row['peer'])} | {show(row['cat'])} | {show(row['mapped'])}"
                     f" | {show(row['dd'])} |")
        # Mapping is cheap here when a populated mapping scans the file at
        # least 10% faster than read() copies it out.
        cheap = (value("mapped scan") is not None and value("cat >/dev/null") is not None
                 and value("mapped scan") <= 0.9 * value("cat >/dev/null"))
        ok = lambda x, limit: x is not None and x <= limit
        checks = [("peak memory <= 16 MiB", peaks.get((label, "relinx"), 1 << 30) <= 16 * 1024)]
        if kind == "sparse":
            checks.append(("<= 0.75 x fastest peer", ok(row["peer"], 0.75)))
            checks.append(("<= 1.1 x mapped scan (mapping is cheap here)", ok(row["mapped"], 1.1))
                          if cheap else
                          ("<= 1.05 x cat >/dev/null (mapping is dear here)", ok(row["cat"], 1.05)))
        elif kind == "dense":
            checks.append(("<= 0.2 x fastest peer", ok(row["peer"], 0.2)))
            checks.append(("<= 1.0 x dd bs=256K (mapping is cheap here)", ok(row["dd"], 1.0))
                          if cheap else
                          ("<= 1.1 x dd bs=256K (mapping is dear here)", ok(row["dd"], 1.1)))
        else:
            checks.append(("not slower than the fastest peer", ok(row["peer"], 1.0)))
        floor = value(floor_of(kind))
        if label in before and r:
            # A slower build is slower both in milliseconds and against the
            # row's floor timed in the same rounds. The host's own speed
            # moves between runs and seldom moves the two alike: a
            # single-threaded floor and a two-threaded run do not slow
            # together. Medians of interleaved runs still move by a few per
            # cent between runs: 10% is the allowance.
            mine, then_floor = before[label]
            slower = r * 1000 > mine * 1.1
            if floor:
                slower = slower and r / floor > mine / then_floor * 1.1
            now_floor = f"{floor * 1000:.0f}" if floor else "–"
            checks.append((f"not slower than the last full run here, in ms and against "
                           f"{floor_of(kind)} ({mine} over {then_floor} then, {r * 1000:.0f} over "
                           f"{now_floor} now, +10%)", not slower))
        verdicts.append((label, checks))
    table = "\n".join(lines) + "\n"
    lines.append("")
    lines.append("Times in milliseconds. Peak resident memory (MiB) of the largest process of each command:")
    lines.append("")
    lines.append("| corpus | " + " | ".join(NAMES) + " |")
    lines.append("|---" * (len(NAMES) + 1) + "|")
    for _, label, _, _, _, _ in rows:
        lines.append(f"| {label} | " + " | ".join(
            mib(peaks[(label, n)]) if (label, n) in peaks and (label, n) not in timeouts else "—"
            for n in NAMES) + " |")
    lines.append("")
    lines.append("Targets:")
    lines.append("")
    met = sum(all(ok for _, ok in checks) for _, checks in verdicts)
    for label, checks in verdicts:
        lines.append(f"- {label}: " + "; ".join(
            f"{'met' if ok else 'MISSED'} {what}" for what, ok in checks))
    lines.append("")
    lines.append(f"{met} of {len(verdicts)} rows meet every target.")
    text = "\n".join(lines) + "\n"

    pick = lambda kinds, key: [r[key] for k, r in ratios.values() if k in kinds and r[key]]
    relinx_peaks = [peaks[(l, "relinx")] for _, l, *_ in rows if (l, "relinx") in peaks]
    peer_peaks = [peaks[(l, p)] for _, l, *_ in rows for p in PEERS
                  if (l, p) in peaks and (l, p) not in timeouts]
    read_modes = [m for m in modes.values() if m]
    parts = []
    few = [(pick(["sparse"], "peer"), "of the fastest peer's time"),
           (pick(["sparse"], "cat"), "of `cat f > /dev/null`'s"),
           (pick(["sparse"], "mapped"), "of the mapped scan's")]
    many = [(pick(["dense"], "peer"), "of the fastest peer's"),
            (pick(["dense"], "dd"), "of `dd bs=256K`'s")]
    join = lambda pairs: ", ".join(f"{ratio_range(v)} {what}" for v, what in pairs if v)
    if join(few):
        parts.append(f"with few matches relinx took {join(few)}")
    if join(many):
        parts.append(f"where many lines match, {join(many)}")
    if pick(["other"], "peer"):
        parts.append(f"on the single line and the worst case, "
                     f"{ratio_range(pick(['other'], 'peer'))} of the fastest peer's")
    summary = f"On this host ({host_name}; {date}): " + "; ".join(parts) + "."
    if read_modes:
        summary += " Column two says how it took each source."
    if relinx_peaks:
        summary += (f" Peak resident memory of relinx was "
                    f"{ratio_range([p / 1024 for p in relinx_peaks], 1)} MiB on every corpus")
        summary += (f", against up to {max(peer_peaks) / 1024 / 1024:.1f} GiB for a peer."
                    if peer_peaks else ".")
    summary += (f" {met} of {len(verdicts)} rows meet every target "
                "([bench/results.md](bench/results.md) has them row by row).\n")
    return text, table, summary, med
