/*
 * Reads the numbered lines of a client's RESULTS reply into a ClientReport and adds up several
 * such reports for a printed summary. Parsing goes line by line, with the leading code choosing
 * the format, and stops at the first line that does not fit. The summary then adds classes by
 * their position in each report and weights each client's mean rate by its number of generators,
 * so it needs the generator count that the parser sets last.
 */
#include "drive_report.h"

#include "drive_text.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>

// Resets *out first, so a report object can be reused. On failure *out holds what was read before
// the bad line, with generators still 0. No lines at all count as a valid, empty report.
bool parse_client_report(const std::vector<std::string>& lines, ClientReport* out, std::string* bad_line) {
    *out = ClientReport();
    // A generator has a 602 line per class, so rows are not generators: two generators with three
    // classes give six rows but two entries here.
    std::set<int32_t> generators;
    for (const std::string& l : lines) {
        const char* s = l.c_str();
        int code = 0;
        if (sscanf(s, "%d", &code) != 1) {
            *bad_line = l;
            return false;
        }
        bool ok = true;
        switch (code) {
        // Accepted for their code alone; nothing on these lines is kept.
        case 600: case 601: case 603: case 605:
            break;
        case 602: {
            int g = 0, c = 0;
            ok = sscanf(s, "602 %d %d", &g, &c) == 2;
            if (ok) {
                generators.insert(g);
                out->rows++;
            }
            break;
        }
        case 606:
            ok = sscanf(s, "606 %d %d %lf %lf %lf", &out->valid_load, &out->conform_load, &out->min_rate,
                        &out->mean_rate, &out->max_rate) == 5;
            break;
        case 607: {
            // Read into a local array first, so the report gets all six values or none.
            double t[6];
            ok = sscanf(s, "607 \"speed_limit(Bits/Sec)\" %lf %lf %lf %lf %lf %lf", &t[0], &t[1], &t[2], &t[3], &t[4],
                        &t[5]) == 6;
            if (ok) out->thresholds_bits.assign(t, t + 6);
            break;
        }
        case 608: {
            int r[6];
            ok = sscanf(s, "608 \"conforming_valid_load\" %d %d %d %d %d %d", &r[0], &r[1], &r[2], &r[3], &r[4],
                        &r[5]) == 6;
            if (ok) out->reached.assign(r, r + 6);
            break;
        }
        case 604: {
            ClassTotals t;
            // The name is cut out between the quotes because it may contain spaces, which %s would
            // stop at. In 604 2 "big file" 0.25 ... the class is 2, the name is big file, and the
            // scan for the ten figures starts after the closing quote with 0.25.
            const char* open = strchr(s, '"');
            const char* close = open ? strchr(open + 1, '"') : nullptr;
            ok = open && close && sscanf(s, "604 %d", &t.klass) == 1;
            if (ok) {
                t.name.assign(open + 1, close);
                ok = sscanf(close + 1, " %lf %lf %lf %" SCNd64 " %" SCNd64 " %" SCNd64 " %lf %lf %" SCNd64 " %lf",
                            &t.probability, &t.time, &t.time2, &t.good, &t.bad, &t.post, &t.rate, &t.rate2,
                            &t.slow_rate, &t.bytes) == 10;
            }
            if (ok) out->classes.push_back(t);
            break;
        }
        default:
            ok = false;
            break;
        }
        if (!ok) {
            *bad_line = l;
            return false;
        }
    }
    out->generators = (int32_t)generators.size();
    return true;
}

// Rates are combined per generator, not per client: a mean of 100 over one generator and 200 over
// three gives (100 + 600) / 4 = 175.
std::string format_summary(const std::vector<ClientReport>& reports, int32_t run_s) {
    std::vector<ClassTotals> classes;
    int64_t generators = 0, valid = 0, conform = 0;
    // A negative min_rate means that no client has set it yet.
    double min_rate = -1.0, max_rate = 0.0, weighted_mean = 0.0;
    for (const ClientReport& r : reports) {
        // Classes are matched by position, so the clients have to report them in the same order; a
        // longer report extends the list.
        if (classes.size() < r.classes.size()) classes.resize(r.classes.size());
        for (size_t c = 0; c < r.classes.size(); c++) {
            const ClassTotals& k = r.classes[c];
            ClassTotals& t = classes[c];
            t.klass = k.klass;
            if (t.name.empty()) t.name = k.name;
            t.time += k.time;
            t.good += k.good;
            t.bad += k.bad;
            t.post += k.post;
            t.rate += k.rate;
            t.slow_rate += k.slow_rate;
            t.bytes += k.bytes;
        }
        generators += r.generators;
        valid += r.valid_load;
        conform += r.conform_load;
        // A client without generators would otherwise pull the minimum down to its default of 0.
        if (r.generators > 0) {
            if (min_rate < 0 || r.min_rate < min_rate) min_rate = r.min_rate;
            if (r.max_rate > max_rate) max_rate = r.max_rate;
            weighted_mean += r.mean_rate * r.generators;
        }
    }
    int64_t good = 0, bad = 0, post = 0;
    double time = 0, bytes = 0;
    for (const ClassTotals& t : classes) {
        good += t.good;
        bad += t.bad;
        post += t.post;
        time += t.time;
        bytes += t.bytes;
    }
    // With no measured seconds the divisor is 1, so the per-second lines show plain totals.
    const double seconds = run_s > 0 ? (double)run_s : 1.0;

    std::string s;
    s += printf_text("Summary: %zu client%s, %" PRId64 " load generators, %d s measured\n", reports.size(),
                     reports.size() == 1 ? "" : "s", generators, run_s);
    s += printf_text("  operations per second       %.1f  (%" PRId64 " good operations in the RUN phase)\n",
                     (double)good / seconds, good);
    s += printf_text("  bytes per second            %.0f\n", bytes / seconds);
    s += printf_text("  %-5s %-12s %8s %6s %6s %16s %16s %6s\n", "class", "name", "good", "bad", "post",
                     "mean response", "mean op rate", "slow");
    for (const ClassTotals& t : classes) {
        // Both columns are sums divided by good operations, so 4500 ms over 30 prints 150.00 ms;
        // with none there is a dash.
        std::string response = t.good > 0 ? printf_text("%.2f ms", t.time / (double)t.good) : "-";
        std::string rate = t.good > 0 ? printf_text("%.0f B/s", t.rate / (double)t.good) : "-";
        // Names are cut at 12 characters to keep the columns in line.
        s += printf_text("  %-5d %-12.12s %8" PRId64 " %6" PRId64 " %6" PRId64 " %16s %16s %6" PRId64 "\n", t.klass,
                         t.name.c_str(), t.good, t.bad, t.post, response.c_str(), rate.c_str(), t.slow_rate);
    }
    std::string all_response = good > 0 ? printf_text("%.2f ms", time / (double)good) : "-";
    s += printf_text("  %-5s %-12s %8" PRId64 " %6" PRId64 " %6" PRId64 " %16s\n", "all", "", good, bad, post,
                     all_response.c_str());
    s += printf_text("  valid load generators       %" PRId64 " of %" PRId64 "\n", valid, generators);
    s += printf_text("  conforming load generators  %" PRId64 " of %" PRId64 "\n", conform, generators);
    // Guards the division and keeps the unset minimum of -1 from being printed.
    if (generators > 0) {
        s += printf_text("  generator rate, bytes/s     min %.1f  mean %.1f  max %.1f\n", min_rate,
                         weighted_mean / (double)generators, max_rate);
    }
    if (good == 0) s += "  warning: no operation succeeded in the RUN phase\n";
    return s;
}
