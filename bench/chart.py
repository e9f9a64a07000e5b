# SPDX-License-Identifier: MIT
"""The chart of a run, drawn by gnuplot as SVG."""
import os
import subprocess

from rows import OUT, PEERS, TIMEOUT


def chart(rows, med, timeouts, path):
    """Bars for relinx and its peers, a timeout drawn as a hatched bar at the
    limit with its label; the floors as marks across each group."""
    data = os.path.join(OUT, "chart.dat")
    shown = ["relinx"] + PEERS + ["cat >out"]
    floors = ["cat >/dev/null", "mapped scan", "dd bs=256K"]
    limit = TIMEOUT * 1000.0
    with open(data, "w") as f:
        f.write("corpus\t" + "\t".join(f'"{n}"' for n in shown + floors) + "\n")
        for row in rows:
            values = []
            for n in shown + floors:
                if (row.label, n) in timeouts:
                    values.append(f"{limit:.1f}")
                elif (row.label, n) in med:
                    values.append(f"{med[(row.label, n)] * 1000:.1f}")
                else:
                    values.append("NaN")
            f.write(f'"{row.label}"\t' + "\t".join(values) + "\n")
    # Where gnuplot puts bar k of group i in a clustered histogram with gap 1.
    labels = []
    for i, row in enumerate(rows):
        for k, n in enumerate(shown):
            if (row.label, n) in timeouts:
                x = i + (k - (len(shown) - 1) / 2) / (len(shown) + 1)
                labels.append(f"set label 'timed out (> {TIMEOUT} s)' at {x:.3f},{limit * 0.8:.0f} "
                              "rotate by 90 right front font ',8' textcolor rgb 'black'")
    first_floor = len(shown) + 2
    script = f"""
set terminal svg size 1280,640 dynamic background rgb 'white' font 'sans,11'
set output '{path}'
set title 'Rewriting a 256 MiB log (1 GiB for the single line, 64 MiB for the worst case): median wall time, lower is better'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.9 border -1
set boxwidth 0.9
set logscale y
set yrange [5:*]
set ylabel 'milliseconds (log scale)'
set xtics rotate by -25 scale 0 font ',10'
set key outside right top vertical Left reverse
set key autotitle columnhead
set bmargin 11
set grid ytics
{chr(10).join(labels)}
plot for [i=2:{len(shown) + 1}] '{data}' using i:xtic(1) title columnheader(i), \\
     '{data}' using 0:{first_floor}:(0.45) with xerrorbars lw 2 lc rgb 'black' pt 0 title 'floor: cat >/dev/null', \\
     '{data}' using 0:{first_floor + 1}:(0.45) with xerrorbars lw 2 dt 2 lc rgb '#b00000' pt 0 title 'floor: mapped scan', \\
     '{data}' using 0:{first_floor + 2}:(0.45) with xerrorbars lw 2 dt 3 lc rgb '#0050b0' pt 0 title 'floor: dd bs=256K'
"""
    subprocess.run(["gnuplot"], input=script.encode(), check=True)
