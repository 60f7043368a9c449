# The plots of docs/benchmarks.md, from the data virez-bench --report writes:
#   gnuplot -e "runs='build/bench'; docs='docs'" tools/bench/plots.gp
# bench-latency.png from closed.dat and open10.dat (games, then p50, p99 and
# p99.9 of virez, socat and direct), bench-browser.png from browser.dat
# (games, then p50, p99, the server's and the bridge's CPU per message over
# TCP, lighttpd, wss and websockify). "?" is a run or a baseline not made.
set terminal pngcairo size 1200,520 font ",10"
set datafile missing "?"
set logscale xy
set xlabel "concurrent games"
set grid
# Red, blue, purple and green; a dotted line for p99.
set style line 1 lc rgb "#c0392b" lw 2 pt 7
set style line 2 lc rgb "#c0392b" lw 2 pt 5 dt 3
set style line 3 lc rgb "#2471a3" lw 2 pt 7
set style line 4 lc rgb "#2471a3" lw 2 pt 5 dt 3
set style line 5 lc rgb "#8e44ad" lw 2 pt 7
set style line 6 lc rgb "#8e44ad" lw 2 pt 5 dt 3
set style line 7 lc rgb "#229954" lw 2 pt 7
set style line 8 lc rgb "#229954" lw 2 pt 5 dt 3

set output docs."/bench-latency.png"
set multiplot layout 1,2 title "Round-trip latency against games (log-log): virez, socat (one process per pair) and direct connections, under the same workload"
set xrange [0.7:14000]
set ylabel "round trip (microseconds)"
set key top left
set title "closed loop"
plot runs."/closed.dat" u 1:2 w lp ls 1 t "virez p50", "" u 1:3 w lp ls 2 t "virez p99", \
     "" u 1:5 w lp ls 3 t "socat p50", "" u 1:6 w lp ls 4 t "socat p99", \
     "" u 1:8 w lp ls 7 t "direct p50", "" u 1:9 w lp ls 8 t "direct p99"
set title "open loop, 10 messages a second per player"
# Room above the lines for the key.
set offsets 0, 0, graph 0.5, 0
plot runs."/open10.dat" u 1:2 w lp ls 1 t "virez p50", "" u 1:3 w lp ls 2 t "virez p99", \
     "" u 1:5 w lp ls 3 t "socat p50", "" u 1:6 w lp ls 4 t "socat p99", \
     "" u 1:8 w lp ls 7 t "direct p50", "" u 1:9 w lp ls 8 t "direct p99"
unset multiplot
unset offsets

set output docs."/bench-browser.png"
set multiplot layout 1,2 title "The browser path, closed loop: over TCP to the server, through lighttpd (ws and wss) and through websockify"
set xrange [0.7:6000]
set title "round trip"
set key bottom right
plot runs."/browser.dat" u 1:2 w lp ls 1 t "TCP p50", "" u 1:3 w lp ls 2 t "TCP p99", \
     "" u 1:6 w lp ls 3 t "lighttpd p50", "" u 1:7 w lp ls 4 t "lighttpd p99", \
     "" u 1:10 w lp ls 5 t "lighttpd wss p50", "" u 1:11 w lp ls 6 t "lighttpd wss p99", \
     "" u 1:14 w lp ls 7 t "websockify p50", "" u 1:15 w lp ls 8 t "websockify p99"
set title "CPU per message delivered"
set key top right
set yrange [5:2000]
set ylabel "CPU time per message (microseconds)"
plot runs."/browser.dat" u 1:4 w lp ls 1 t "server, over TCP", \
     "" u 1:8 w lp ls 2 t "server, behind lighttpd", "" u 1:9 w lp ls 3 t "lighttpd", \
     "" u 1:13 w lp ls 5 t "lighttpd, wss", "" u 1:17 w lp ls 7 t "websockify (all its processes)"
unset multiplot
