/*
 * Turns the reports of the clients into the per-client part of the run's summary. One pass adds up
 * the class totals of each finished client and collects the values for the medians; a second pass
 * writes the lines and flags those too far from the medians. Two passes are needed because no
 * client can be judged before the medians are known. Nothing is kept between calls.
 */
#include "drive_clients.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace {

struct Figures {
    int64_t good = 0, bad = 0;
    double time = 0;
    double ops = 0;        // per second
    double response = 0;   // mean, ms; 0 without good operations
};

Figures figures_of(const ClientReport& r, int32_t run_s) {
    Figures f;
    for (const ClassTotals& t : r.classes) {
        f.good += t.good;
        f.bad += t.bad;
        f.time += t.time;
    }
    // A run length of 0 counts as one second, which avoids a division by zero.
    f.ops = (double)f.good / (run_s > 0 ? (double)run_s : 1.0);
    f.response = f.good > 0 ? f.time / (double)f.good : 0.0;
    return f;
}

// Takes a copy because it sorts. The vector must not be empty; the callers pass at least three
// values. For an even count the middle two are averaged: 10, 20, 40, 50 gives 30.
double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// " ops/s 40% below the median" when value is more than share away.
std::string flag(const char* what, double value, double median, double share) {
    // A median of 0 gives no base for a share, and it is also what the caller passes when there is
    // nothing to compare.
    if (median <= 0.0) return "";
    // The sign gives the direction: 60 against a median of 100 is -0.4, so with a share of 0.25
    // the text says 40% below.
    double off = (value - median) / median;
    if (std::fabs(off) <= share) return "";
    char b[96];
    snprintf(b, sizeof b, " %s %.0f%% %s the median", what, std::fabs(off) * 100.0, off < 0 ? "below" : "above");
    return b;
}

}  // namespace

std::string format_client_lines(const std::vector<ClientLine>& clients, int32_t run_s, double outlier_share) {
    // Has the same index as clients; the entry of an unfinished client stays at its zeros and is
    // left out of the medians.
    std::vector<Figures> figures(clients.size());
    std::vector<double> ops, response;
    for (size_t i = 0; i < clients.size(); i++) {
        if (!clients[i].finished) continue;
        figures[i] = figures_of(clients[i].report, run_s);
        ops.push_back(figures[i].ops);
        // A client without a good operation has no mean response time, so it counts for the
        // operations median alone.
        if (figures[i].good > 0) response.push_back(figures[i].response);
    }
    // Two clients are always equally far from their median, so at least three are needed to tell
    // which one is the odd one out.
    const bool compare = ops.size() >= 3;
    const double median_ops = compare ? median_of(ops) : 0.0;
    const double median_response = compare && response.size() >= 3 ? median_of(response) : 0.0;

    std::string s = "Clients:\n";
    char line[512];
    snprintf(line, sizeof line, "  %-24s %8s %6s %9s %14s %7s %10s\n", "client", "good", "bad", "ops/s",
             "mean response", "valid", "conforming");
    s += line;
    size_t flagged = 0;
    for (size_t i = 0; i < clients.size(); i++) {
        const ClientLine& c = clients[i];
        if (!c.finished) {
            snprintf(line, sizeof line, "  %-24s no results: %s\n", c.name.c_str(), c.failure.c_str());
            s += line;
            continue;
        }
        const Figures& f = figures[i];
        char response_text[32] = "-";
        if (f.good > 0) snprintf(response_text, sizeof response_text, "%.2f ms", f.response);
        char valid[32], conform[32];
        snprintf(valid, sizeof valid, "%d/%d", c.report.valid_load, c.report.generators);
        snprintf(conform, sizeof conform, "%d/%d", c.report.conform_load, c.report.generators);
        std::string flags;
        if (compare) {
            flags = flag("ops/s", f.ops, median_ops, outlier_share);
            std::string response_flag =
                f.good > 0 ? flag("mean response", f.response, median_response, outlier_share) : "";
            // A flag text starts with a blank, so the semicolon is enough to join two of them.
            if (!flags.empty() && !response_flag.empty()) flags += ";";
            flags += response_flag;
        }
        // Counts clients, not flags: one that is off in both figures adds one.
        if (!flags.empty()) flagged++;
        snprintf(line, sizeof line, "  %-24s %8" PRId64 " %6" PRId64 " %9.1f %14s %7s %10s%s%s\n", c.name.c_str(),
                 f.good, f.bad, f.ops, response_text, valid, conform, flags.empty() ? "" : "  !", flags.c_str());
        s += line;
    }
    if (flagged > 0) {
        snprintf(line, sizeof line, "  %zu client%s more than %.0f%% from the median (marked !)\n", flagged,
                 flagged == 1 ? "" : "s", outlier_share * 100.0);
        s += line;
    }
    return s;
}

std::string format_start_skew(int64_t skew_us, size_t clients) {
    char line[160];
    snprintf(line, sizeof line, "Start: RUN windows overlap within %.1f ms (%zu client%s started by DORAMPUP)\n",
             (double)skew_us / 1000.0, clients, clients == 1 ? "" : "s");
    return line;
}
