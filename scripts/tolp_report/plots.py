"""The report's figures through gnuplot, each with its runs' spread: the
phases as bars with min-max error bars beside the bound, and the speed-up
by thread count with min-max bars."""

import math
import os
import shutil
import subprocess


def gnuplot_terminal():
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        return None, None
    terms = subprocess.run([gnuplot, "-e", "set terminal"], capture_output=True, text=True)
    return gnuplot, "pngcairo" if "pngcairo" in terms.stdout + terms.stderr else "png"


def _run(gnuplot, script, png, shown_dir):
    """shown_dir: where the plot ends up (it is drawn in a folder of its own
    and moved there once the report's files are all written)."""
    res = subprocess.run([gnuplot], input=script, capture_output=True, text=True)
    if res.returncode != 0:
        print(f"plot failed: {res.stderr.strip()}")
    else:
        print(f"plot: {os.path.join(shown_dir or os.path.dirname(png), os.path.basename(png))}")


def _q(text):
    return "'" + text.replace("'", "''") + "'"


def plot_phases(gnuplot, term, out, rec, shown_dir=None):
    dat = os.path.join(out, "phases.dat")
    shown = [p for p in rec["phases"] if p["tolp"]["median"] >= 0.005]
    with open(dat, "w") as f:
        f.write("# phase tolp_median tolp_min tolp_max bound_median\n")
        for p in shown:
            t, b = p["tolp"], p["bound"]
            label = p["phase"].replace('"', "'")
            bound = "NaN" if not b else f"{b['median']:.4f}"
            f.write(f"\"{label}\" {t['median']:.4f} {t['min']:.4f} {t['max']:.4f} {bound}\n")
    png = os.path.join(out, "phases.png")
    width = max(800, 70 * len(shown) + 160)
    top = 4 * max([p["tolp"]["max"] for p in shown] + [p["bound"]["median"] for p in shown if p["bound"]])
    # Without a bound (--no-bound) its series has no point, which gnuplot
    # refuses outright: the bars are drawn alone.
    bound_series = ""
    if any(p["bound"] for p in shown):
        bound_series = (", \\\n     '' using 5:5:5 title 'bound (standard tools, median)' "
                        "linecolor rgb '#dd6600'")
    script = f"""
set terminal {term} size {width},600
set output {_q(png)}
set title 'tolp against the standard tools by phase, {rec['size_mib']} MiB of {rec['input']['name']} (bars: min to max of {rec['runs']['kept']} runs)' noenhanced
set ylabel 'seconds (log scale)'
set logscale y
set yrange [0.005:{top:.3f}]
set grid ytics
set key top center horizontal box opaque
set style data histograms
set style histogram errorbars gap 1 lw 1.5
set style fill solid 0.85 border -1
set boxwidth 0.9
set xtics rotate by -40 left noenhanced nomirror
set bmargin 10
set rmargin 8
plot {_q(dat)} using 2:3:4:xtic(1) title 'tolp (median, min-max)' linecolor rgb '#0055bb'{bound_series}
"""
    _run(gnuplot, script, png, shown_dir)


def plot_scaling(gnuplot, term, out, t2, shown_dir=None):
    dat = os.path.join(out, "scaling.dat")
    t1 = t2["rows"][0]["tolp"]["median"]
    with open(dat, "w") as f:
        f.write("# threads speedup speedup_low speedup_high xz_speedup batch_limit\n")
        for r in t2["rows"]:
            s = r["tolp"]
            f.write(f"{r['threads']} {r['speedup']:.4f} {t1 / s['max']:.4f} {t1 / s['min']:.4f} "
                    f"{r['xz_speedup']:.4f} {r['batch_limit']:.4f}\n")
    counts = [r["threads"] for r in t2["rows"]]
    top = max([counts[-1]] + [max(t1 / r["tolp"]["min"], r["xz_speedup"], r["batch_limit"])
                              for r in t2["rows"]])
    png = os.path.join(out, "scaling.png")
    tics = ", ".join(f'"{n}" {n}' for n in counts)
    script = f"""
set terminal {term} size 800,560
set output {_q(png)}
set title 'tolp compression speed-up, level {t2['level']}, {t2['size_mib']} MiB, {t2['usable_cpus']} usable CPUs' noenhanced
set xlabel 'threads (OMP_NUM_THREADS)' noenhanced
set ylabel 'speed-up over one thread (median; bars: slowest to fastest run)'
set key left top box opaque
set grid
set xtics ({tics})
set ytics {max(1, math.ceil(top / 15))}
set xrange [0:{counts[-1] + 1}]
set yrange [0:{math.ceil(top * 1.1 + 0.5)}]
plot x title 'linear' with lines dashtype 2 linewidth 1.5 linecolor rgb '#777777', \\
     {_q(dat)} using 1:2:3:4 title 'tolp' with yerrorlines linewidth 2.5 pointtype 7 pointsize 1.4 linecolor rgb '#0055bb', \\
     {_q(dat)} using 1:5 title 'xz -T (bound)' with linespoints linewidth 2.5 pointtype 5 pointsize 1.4 linecolor rgb '#dd6600', \\
     {_q(dat)} using 1:6 title 'batch limit' with linespoints linewidth 2.5 dashtype 3 pointtype 9 pointsize 1.6 linecolor rgb '#118833'
"""
    _run(gnuplot, script, png, shown_dir)


def plots(out, rec, shown_dir=None):
    """The plots drawn into out; their lines name them in shown_dir."""
    gnuplot, term = gnuplot_terminal()
    if not gnuplot:
        print("plots skipped: gnuplot is not installed "
              "(scripts/report.sh --install-plot installs Debian's gnuplot-nox)")
        return
    plot_phases(gnuplot, term, out, rec, shown_dir)
    if rec.get("table2"):
        plot_scaling(gnuplot, term, out, rec["table2"], shown_dir)
