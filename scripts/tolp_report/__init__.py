"""tolp's benchmark report: scripts/report.sh runs it (python3 -m tolp_report).

One module per job:
  rule     the level grammar, chunk sizes, threads and memory need, asked of
           the C++ code (tolp_memory_rule --json)
  measure  running tolp with its phase record, the standard tools' bound,
           the noise samples and the fixed-work probe
  stats    median, spread, confidence intervals of ratios of two series
  paired   paired runs: the signed-rank interval, the planned looks of a
           series that runs until decided, the decisions
  gate     the regression gate's three statuses and their reasons
  ab       two sides in one interleaved series (report.sh --ab)
  machine  what the report discloses about the machine and the build
  verdict  quiet, noisy or failed, with the reasons
  text     the report as text
  plots    gnuplot figures with the runs' spread
  store    the JSON report: writing, loading, old formats
  compare  reports side by side, the ratios with their intervals
  cli      the command line
"""
