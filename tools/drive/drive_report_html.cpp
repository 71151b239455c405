// --report DIR: run.json, the plots' data, a gnuplot script and its SVG
// plots, and report.html, which carries the plots inline and needs nothing
// from outside (no scripts, fonts or style sheets fetched).
#include "drive_report_html.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "drive_insight.h"
#include "drive_text.h"
#include "drive_report.h"

namespace {

// Escapes text for the page. The single quote passes unchanged, so the result fits element text
// and double-quoted attributes, not single-quoted ones.
std::string html(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// A word gnuplot can take as a column title.
std::string plot_word(const std::string& s) {
    // The data files separate columns by spaces, so a space in a name would shift every later
    // title: big file becomes big_file. An empty name becomes a dash for the same reason, to hold
    // its column.
    std::string out;
    for (char c : s) out.push_back((c == ' ' || c == '"' || c == '\'' || c == '\t') ? '_' : c);
    return out.empty() ? "-" : out;
}

// Creates each parent in turn, as mkdir makes just one level: /a/b is tried as /a, then /a/b. The
// i > 0 test keeps the leading slash from yielding an empty path.
bool make_dir(const std::string& dir, std::string* error) {
    std::string path;
    for (size_t i = 0; i <= dir.size(); i++) {
        if (i == dir.size() || (dir[i] == '/' && i > 0)) {
            path = dir.substr(0, i);
            if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
                *error = path + ": " + strerror(errno);
                return false;
            }
        }
    }
    // EEXIST is also what mkdir reports when a plain file has that name, so the type of the final
    // path is checked separately.
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = dir + ": not a directory";
        return false;
    }
    return true;
}

// A file that cannot be opened reads as empty text, the same as an empty file.
std::string read_file(const std::string& path) {
    std::string s;
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return s;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    fclose(f);
    return s;
}

// Runs gnuplot on the script in dir; false with a message when it fails.
bool run_gnuplot(const std::string& dir, const std::string& script, std::string* error) {
    // The child changes directory so that the relative file names inside the script resolve there,
    // while the parent's working directory stays as it was.
    pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        execlp("gnuplot", "gnuplot", script.c_str(), (char*)nullptr);
        // Reached only when execlp fails. _exit skips the flush of stdio buffers copied from the
        // parent, which would print pending output twice. The code 127 is what the parent turns
        // into the not found message.
        _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so it is taken up again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal has no exit status; it falls through to the general failure
    // message.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    *error = WIFEXITED(status) && WEXITSTATUS(status) == 127
                 ? "gnuplot not found (Debian package gnuplot-nox; tools/install-deps.sh installs it)"
                 : "gnuplot failed on " + dir + "/" + script;
    return false;
}

// The SVG element of a file gnuplot wrote, without its XML prolog.
std::string svg_element(const std::string& file) {
    // The prolog is not valid in the middle of an HTML page. A missing file or one without an svg
    // element gives an empty string, which leaves an empty plot box.
    std::string s = read_file(file);
    size_t at = s.find("<svg");
    return at == std::string::npos ? std::string() : s.substr(at);
}

// Phase marks of the run's schedule on a time axis in seconds.
std::string phase_marks(const DriveOptions& o) {
    // Each phase starts where the one before ends: with 10, 60 and 5 seconds the marks stand at 0,
    // 10, 70 and 75, and the shaded part runs from 10 to 70.
    const double run_from = o.rampup_s, run_to = o.rampup_s + o.run_s, end = run_to + o.rampdown_s;
    std::string s = printf_text(
        "set object 1 rect from %g, graph 0 to %g, graph 1 fillcolor rgb '#e8f0fb' fillstyle solid "
        "noborder behind\n",
        run_from, run_to);
    const struct {
        double at;
        const char* name;
    } marks[] = {{0.0, "RAMPUP"}, {run_from, "RUN"}, {run_to, "RAMPDOWN"}, {end, "SHUTDOWN"}};
    int n = 0;
    for (const auto& m : marks) {
        // Without a ramp-up both RAMPUP and RUN would be drawn at 0, one label over the other.
        // Counting after this test keeps the numbers running from 1.
        if (m.at == 0.0 && o.rampup_s == 0 && std::string(m.name) == "RAMPUP") continue;
        n++;
        s += printf_text("set arrow %d from %g, graph 0 to %g, graph 1 nohead linecolor rgb '#7a8699' dashtype 2\n", n,
                         m.at, m.at);
        s += printf_text("set label %d '%s' at %g, graph 0.97 offset 0.4,0 font ',9' textcolor rgb '#4a5568'\n", n,
                         m.name, m.at);
    }
    return s;
}

// These two arrays go together by index, and the loop over the levels in write_report has their
// length, 5, written out. Level 1.0 stands for the maximum, which is read from max_ms instead of
// being asked of hist_percentile.
const char* const kPercentiles[] = {"p50", "p90", "p99", "p99.9", "max"};
const double kLevels[] = {0.5, 0.9, 0.99, 0.999, 1.0};

// The thirteen cells must stay in the order of the table header in write_report. Without a good
// operation the mean and the percentiles show a dash, so that no 0 passes for a measured time.
std::string figure_row(const std::string& klass, const std::string& name, const MergedClass& t) {
    const LatencyHistogram* h = &t.hist;
    auto ms = [&](double q) {
        return t.good > 0 ? printf_text("%.2f", q >= 1.0 ? h->max_ms : hist_percentile(h, q)) : std::string("-");
    };
    return "<tr><td>" + html(klass) + "</td><td>" + html(name) + "</td><td>" + printf_text("%.0f", t.good) +
           "</td><td>" + printf_text("%.0f", t.bad) + "</td><td>" + printf_text("%.0f", t.post) + "</td><td>" +
           (t.good > 0 ? printf_text("%.2f", t.time_ms / t.good) : std::string("-")) + "</td><td>" + ms(0.5) +
           "</td><td>" + ms(0.9) + "</td><td>" + ms(0.99) + "</td><td>" + ms(0.999) + "</td><td>" + ms(1.0) +
           "</td><td>" + printf_text("%.0f", t.handshakes_full) + "</td><td>" +
           printf_text("%.0f", t.handshakes_resumed) + "</td></tr>\n";
}

}  // namespace

// The order of steps matters: the directory and run.json come first, so the raw record is kept if
// a later step fails, then data files and script, then gnuplot, which reads them, and last the
// page, which takes in the SVG files. False can also mean that the report was written without
// plots.
bool write_report(const RunRecord& run, const std::string& dir, std::string* error) {
    if (!make_dir(dir, error)) return false;
    const DriveOptions& o = run.options;
    if (!write_text_file(dir + "/run.json", run_json(run), error)) return false;
    MergedInsight m = merge_insight(run.stats);

    // Operations per second over the run, summed over the clients.
    std::string ops = "# second good bad\n";
    // Relies on merge_insight giving the three series the same length, as the size of one bounds
    // the index into the others.
    for (size_t i = 0; i < m.ops_per_second.size(); i++) {
        ops += printf_text("%zu %.0f %.0f\n", i, m.good_per_second[i], m.bad_per_second[i]);
    }
    // A row of zeros gives gnuplot a point to draw when there is no data.
    if (m.ops_per_second.empty()) ops += "0 0 0\n";
    // Percentiles per class: one row per level, one column per class.
    std::string lat = "level";
    // Column 1 is the level, then come the classes and last the total. With three classes they are
    // columns 2 to 4 and the total is column 5, which the plot command below counts on.
    for (const MergedClass& t : m.classes) lat += " " + plot_word(t.name);
    lat += " all\n";
    for (int l = 0; l < 5; l++) {
        lat += kPercentiles[l];
        // Runs one step past the classes; that extra step picks the total over all classes.
        for (size_t c = 0; c <= m.classes.size(); c++) {
            const MergedClass& t = c < m.classes.size() ? m.classes[c] : m.all;
            double v = kLevels[l] >= 1.0 ? t.hist.max_ms : hist_percentile(&t.hist, kLevels[l]);
            // The plot has a logarithmic axis, which cannot show 0. NaN leaves a gap in the line
            // but still fills the column.
            lat += t.good > 0 && v > 0 ? printf_text(" %.4f", v) : std::string(" NaN");
        }
        lat += "\n";
    }
    // Bad operations per second by cause between two polls.
    std::vector<std::string> names;
    // Collects causes in the order they first appear with a count above 0, so a cause that stayed
    // at 0 gets no column or legend entry.
    for (const ProgressSample& p : run.samples) {
        for (const auto& c : p.causes) {
            bool seen = false;
            for (const std::string& n : names) seen = seen || n == c.first;
            if (!seen && c.second > 0) names.push_back(c.first);
        }
    }
    const bool no_bad = names.empty();
    // The placeholder keeps one data column in the file, so the plot command has something to
    // draw.
    if (no_bad) names.push_back("none");
    std::string causes = "t";
    for (const std::string& n : names) causes += " " + plot_word(n);
    causes += "\n";
    // A cause absent from a sample counts as 0, so one that first appears in a later poll is
    // measured from there.
    auto cause_of = [](const ProgressSample& p, const std::string& n) {
        for (const auto& c : p.causes) {
            if (c.first == n) return c.second;
        }
        return 0.0;
    };
    // The samples hold running totals, so a rate is the difference of neighbours over the time
    // between them: 4 bad at t 10 and 10 bad at t 12 give 3 per second, written at 12. The floor
    // of 0.001 s avoids a division by zero for polls at the same moment.
    for (size_t i = 1; i < run.samples.size(); i++) {
        const ProgressSample &a = run.samples[i - 1], &b = run.samples[i];
        double dt = b.t - a.t > 0.001 ? b.t - a.t : 0.001;
        causes += printf_text("%.2f", b.t);
        for (const std::string& n : names) causes += printf_text(" %.2f", (cause_of(b, n) - cause_of(a, n)) / dt);
        causes += "\n";
    }
    // Fewer than two samples make no interval, so one row of zeros is written, with a value for
    // each name.
    if (run.samples.size() < 2) {
        causes += "0";
        for (size_t i = 0; i < names.size(); i++) causes += " 0";
        causes += "\n";
    }
    if (!write_text_file(dir + "/operations.dat", ops, error) || !write_text_file(dir + "/latency.dat", lat, error) ||
        !write_text_file(dir + "/causes.dat", causes, error)) {
        return false;
    }

    // Two seconds are added so that the SHUTDOWN mark does not sit on the right edge: 10, 60 and 5
    // give an axis up to 77.
    const double end = o.rampup_s + o.run_s + o.rampdown_s + 2;
    std::string gp =
        "# Plots of the run; `gnuplot plots.gp` in this directory makes them again.\n"
        "set terminal svg size 880,380 dynamic font 'sans,11' background rgb 'white'\n"
        "set border linecolor rgb '#4a5568'\nset grid linecolor rgb '#d5dbe3'\nset key outside right top\n"
        "set style data lines\n";
    gp +=
        "set output 'operations.svg'\nset title 'Operations per second, all clients (shaded: RUN)'\n"
        "set xlabel 'seconds since the start of the run'\nset ylabel 'operations / s'\n";
    gp += printf_text("set xrange [0:%g]\nset yrange [0:*]\n", end);
    gp += phase_marks(o);
    // Row i counts the operations of a whole second, so its point is placed in the middle: second
    // 3 is drawn at 3.5.
    gp +=
        "plot 'operations.dat' using ($1+0.5):2 title 'good' linewidth 2 linecolor rgb '#2b6cb0', "
        "'' using ($1+0.5):3 title 'bad' linewidth 2 linecolor rgb '#c53030'\n";
    // Settings carry over from plot to plot within one script, so the shading, marks and time
    // range have to be dropped before the percentile plot.
    gp += "unset object 1\nunset arrow\nunset label\nset xrange [*:*]\n";
    // Column 0 is gnuplot's row number, so the levels are spaced evenly and xtic(1) labels them
    // with the names from column 1.
    gp +=
        "set output 'latency.svg'\nset title 'Response-time percentiles per class (good operations, RUN)'\n"
        "set xlabel 'percentile'\nset ylabel 'ms'\nset logscale y\nset yrange [*:*]\nset style data linespoints\n";
    // The classes, then all classes together in black, dashed.
    gp += printf_text(
        "plot for [i=2:%zu] 'latency.dat' using 0:i:xtic(1) title columnheader(i) linewidth 2 pointtype 7, "
        "'' using 0:%zu:xtic(1) title columnheader linewidth 2 pointtype 7 linecolor rgb '#1a202c' dashtype 2\n",
        m.classes.size() + 1, m.classes.size() + 2);
    // Undone for the causes plot, whose axis starts at 0 and so cannot be logarithmic.
    gp += "unset logscale y\nset style data lines\n";
    gp +=
        "set output 'causes.svg'\nset title 'Bad operations per second by cause, all clients'\n"
        "set xlabel 'seconds since INIT'\nset ylabel 'bad operations / s'\nset yrange [0:*]\n";
    gp += printf_text("set xrange [0:%g]\n", end);
    // A flat line at 0 gives the automatic scale no height to work with, so the range is fixed and
    // a note is put in the middle.
    if (no_bad) {
        gp +=
            "set yrange [0:1]\n"
            "set label 10 'no bad operations' at graph 0.5, graph 0.5 center textcolor rgb '#2f855a'\n";
    }
    // Time is column 1, so the last cause is in column names.size() + 1.
    gp +=
        printf_text("plot for [i=2:%zu] 'causes.dat' using 1:i title columnheader(i) linewidth 2\n", names.size() + 1);
    if (!write_text_file(dir + "/plots.gp", gp, error)) return false;
    // Kept apart from *error because a failed plot does not end the report; the page shows this
    // message and the function returns it at the end.
    std::string plot_error;
    bool plotted = run_gnuplot(dir, "plots.gp", &plot_error);

    // The page.
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>kestrane-drive run "
        "report</title>\n"
        "<style>\nbody{font-family:sans-serif;margin:24px;color:#1a202c;max-width:1100px}\n"
        "h1{font-size:22px}h2{font-size:17px;margin-top:28px}\n"
        "table{border-collapse:collapse;font-size:13px}td,th{border:1px solid #cbd5e0;padding:3px "
        "8px;text-align:right}\n"
        "th{background:#edf2f7}td:nth-child(2),.causes td:first-child{text-align:left}\n.plot "
        "svg{max-width:100%;height:auto}\n"
        ".note{color:#718096;font-size:12px}\n</style>\n</head>\n<body>\n";
    // Host and workload are free text, so they pass through html before they go into the page.
    page += "<h1>kestrane-drive run report</h1>\n<p>" +
            html(printf_text(
                "server %s:%d, %zu client%s x %d load generators, ramp-up %d s, run %d s, ramp-down %d s, seed %d",
                o.server.host.c_str(), o.server.port, run.clients.size(), run.clients.size() == 1 ? "" : "s",
                o.generators, o.rampup_s, o.run_s, o.rampdown_s, o.seed)) +
            "</p>\n<p class=\"note\">" + html(run.workload) + "</p>\n";
    page += printf_text("<p>%.1f good operations per second in RUN (%.0f good, %.0f bad).</p>\n",
                        o.run_s > 0 ? m.all.good / o.run_s : 0.0, m.all.good, m.all.bad);
    page +=
        "<h2>Per class, all clients</h2>\n<table>\n<tr><th>class</th><th>name</th><th>good</th><th>bad</th>"
        "<th>post</th><th>mean ms</th><th>p50 ms</th><th>p90 ms</th><th>p99 ms</th><th>p99.9 ms</th>"
        "<th>max ms</th><th>full handshakes</th><th>resumed</th></tr>\n";
    for (const MergedClass& t : m.classes) page += figure_row(std::to_string(t.klass), t.name, t);
    page += figure_row("all", "", m.all) + "</table>\n";
    // One row per cause and one column per class. A class with a shorter list of counts shows 0,
    // as in the JSON.
    page += "<h2>Bad operations by cause</h2>\n<table class=\"causes\">\n<tr><th>cause</th>";
    for (const MergedClass& t : m.classes) page += "<th>" + html(t.name) + "</th>";
    page += "<th>all</th></tr>\n";
    for (size_t i = 0; i < m.cause_names.size(); i++) {
        page += "<tr><td>" + html(m.cause_names[i]) + "</td>";
        for (const MergedClass& t : m.classes)
            page += printf_text("<td>%.0f</td>", i < t.causes.size() ? t.causes[i] : 0.0);
        page += printf_text("<td>%.0f</td></tr>\n", i < m.all.causes.size() ? m.all.causes[i] : 0.0);
    }
    page += "</table>\n";
    page += "<h2>Plots</h2>\n";
    if (plotted) {
        // Each plot goes into a div of class plot, which both the style sheet and the counting
        // script at the end of the page select.
        for (const char* f : {"operations.svg", "latency.svg", "causes.svg"}) {
            page += "<div class=\"plot\">" + svg_element(dir + "/" + f) + "</div>\n";
        }
    } else {
        page += "<p>No plots: " + html(plot_error) + "</p>\n";
    }
    page +=
        "<h2>Clients</h2>\n<table>\n<tr><th>client</th><th>address</th><th>good</th><th>bad</th>"
        "<th>valid generators</th><th>conforming</th></tr>\n";
    for (size_t i = 0; i < run.clients.size(); i++) {
        ClientReport r;
        std::string bad;
        double good = 0, badn = 0;
        // A client whose results are absent or do not parse still gets its row, with 0 good and 0
        // bad, so the table always lists as many clients as took part.
        if (i < run.results.size() && parse_client_report(run.results[i], &r, &bad)) {
            for (const ClassTotals& t : r.classes) {
                good += (double)t.good;
                badn += (double)t.bad;
            }
        }
        page += printf_text("<tr><td>%zu</td><td>", i) + html(run.clients[i]) +
                printf_text("</td><td>%.0f</td><td>%.0f</td><td>%d of %d</td><td>%d</td></tr>\n", good, badn,
                            r.valid_load, r.generators, r.conform_load);
    }
    page +=
        "</table>\n<p class=\"note\">The whole run, every client's RESULTS and last STATS: run.json. "
        "Plot data: operations.dat, latency.dat, causes.dat; plots.gp makes the plots again.</p>\n"
        // The page's own check that it loaded whole: the number of plots
        // it shows, on the body (the report test reads it).
        "<script>document.body.setAttribute('data-plots', "
        "String(document.querySelectorAll('.plot svg').length));</script>\n"
        "</body>\n</html>\n";
    // Written before the plot result is looked at, so the tables are there even when gnuplot is
    // not installed.
    if (!write_text_file(dir + "/report.html", page, error)) return false;
    if (!plotted) {
        *error = plot_error;
        return false;
    }
    return true;
}
