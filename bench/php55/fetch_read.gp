# gnuplot -e "data='PLOT.dat'; out='OUT.png'" fetch_read.gp
# ns per fetch + read against N, both axes logarithmic; the data comes from
# report.php: N, then vorel, OPcache, APCu, unserialize, ArrayObject ("?" for
# a cell that was not measured).
set terminal pngcairo size 900,600 enhanced
set output out
set datafile missing "?"
set logscale xy
set format x "10^{%L}"
set format y "10^{%L}"
set xlabel "N (elements of the config)"
set ylabel "ns per fetch + read"
set title "Fetch + read in PHP 5.5 (thread-safe), one core, same run"
set key top left
set grid
set xrange [5:2e6]
plot data using 1:2 with linespoints lw 2 title "vorel\\_fetch", \
     data using 1:3 with linespoints title "OPcache include", \
     data using 1:4 with linespoints title "apcu\\_fetch", \
     data using 1:5 with linespoints title "unserialize(file\\_get\\_contents())", \
     data using 1:6 with points pt 7 ps 1.5 title "new ArrayObject($a)"
