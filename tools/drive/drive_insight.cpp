/*
 * Folds the STATS objects of several clients into one set of totals and turns that into the
 * summary text. merge_insight first fixes the list of cause names, then adds each client's
 * classes, its "all" object and its per-second series. The cause list is the shared key: every
 * causes vector is indexed by it, both while adding and while printing. The formatting reads
 * percentiles from the merged histograms and does no merging itself.
 */
#include "drive_insight.h"

#include "drive_text.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Adds the figures of one STATS class (or "all") object to m.
void add_figures(MergedClass* m, const JsonValue& k, const std::vector<std::string>& cause_names) {
    m->good += k.num("good");
    m->bad += k.num("bad");
    m->post += k.num("post");
    m->bytes += k.num("bytes");
    // Mean times count gives total time, which can be added across clients. 2 ms over 100
    // operations and 4 ms over 300 give 200 + 1200 = 1400 ms, a true mean of 3.5 and not 3.
    m->time_ms += k.num("mean_ms") * k.num("good");
    m->connections += k.num("connections");
    m->handshakes_full += k.num("handshakes_full");
    m->handshakes_resumed += k.num("handshakes_resumed");
    // Resizing keeps the counts already added and zero-fills new slots. Counts are looked up by
    // name, so a client may list its causes in another order.
    m->causes.resize(cause_names.size());
    for (size_t i = 0; i < cause_names.size(); i++) m->causes[i] += k["causes"].num(cause_names[i]);
}

// The histogram of one STATS class, with its exact extremes.
void add_histogram(MergedClass* m, const JsonValue& k) {
    if (k.num("good") <= 0) return;
    LatencyHistogram* h = new LatencyHistogram;
    hist_clear(h);
    // Each entry is a pair: bucket index, then count.
    for (const JsonValue& b : k["histogram"].items)
        hist_add_bucket(h, (int32_t)b.at(0).number, (uint64_t)b.at(1).number);
    if (h->total > 0) {
        // Buckets give only a range, so the extremes come from the STATS object, set before the
        // merge reads them.
        h->min_ms = k.num("min_ms");
        h->max_ms = k.num("max_ms");
        hist_merge(&m->hist, h);
    }
    delete h;
}

// Fewer decimals as the value grows: 1.234 gives "1.23", 12.34 gives "12.3" and 123.4 gives "123".
std::string ms(double v) {
    return v >= 100.0 ? printf_text("%.0f", v) : v >= 10.0 ? printf_text("%.1f", v) : printf_text("%.2f", v);
}

}  // namespace

bool parse_stats_line(const std::string& line, JsonValue* out) {
    if (line.compare(0, 4, "700 ") != 0) return false;
    std::string body = line.substr(4);
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    // Valid JSON of another kind, such as an array, is also refused, and *out may already hold it;
    // use *out only after true.
    return json_parse(body, out, nullptr) && out->kind == JsonValue::OBJECT;
}

MergedInsight merge_insight(const std::vector<JsonValue>& stats) {
    MergedInsight m;
    for (const JsonValue& s : stats) {
        // The first client that lists causes supplies the names. This pass must finish before
        // add_figures runs, which sizes and indexes by them.
        if (m.cause_names.empty()) {
            for (const auto& c : s["all"]["causes"].members) m.cause_names.push_back(c.first);
        }
    }
    for (const JsonValue& s : stats) {
        const JsonValue& classes = s["classes"];
        if (m.classes.size() < classes.items.size()) m.classes.resize(classes.items.size());
        // Classes are matched by position, so index c has to mean the same class on every client.
        for (size_t c = 0; c < classes.items.size(); c++) {
            const JsonValue& k = classes.items[c];
            MergedClass& t = m.classes[c];
            t.klass = (int32_t)c;
            if (t.name.empty()) t.name = k.str("name");
            add_figures(&t, k, m.cause_names);
            add_histogram(&t, k);
            // The overall histogram is built from the classes, while the overall counts come from
            // the "all" object below, so nothing is counted twice.
            add_histogram(&m.all, k);
        }
        add_figures(&m.all, s["all"], m.cause_names);
        const JsonValue& series = s["series"];
        // Grows to the longest series; a client with a shorter one adds nothing to the later
        // seconds.
        if (m.ops_per_second.size() < series.items.size()) {
            m.ops_per_second.resize(series.items.size());
            m.good_per_second.resize(series.items.size());
            m.bad_per_second.resize(series.items.size());
        }
        for (size_t i = 0; i < series.items.size(); i++) {
            m.good_per_second[i] += series.items[i].at(0).number;
            m.bad_per_second[i] += series.items[i].at(1).number;
            m.ops_per_second[i] += series.items[i].at(0).number + series.items[i].at(1).number;
        }
    }
    m.all.causes.resize(m.cause_names.size());
    return m;
}

std::string largest_cause(const JsonValue& causes, double* count) {
    std::string name;
    double most = 0;
    for (const auto& c : causes.members) {
        // Strictly greater: a zero count never wins, and on a tie the cause listed first stays.
        if (c.second.number > most) {
            most = c.second.number;
            name = c.first;
        }
    }
    if (count) *count = most;
    return name;
}

std::string format_insight_summary(const MergedInsight& m) {
    std::string s;
    s += printf_text("  %-5s %-12s %9s %9s %9s %9s %9s   (response times of the good operations, ms)\n", "class",
                     "name", "p50", "p90", "p99", "p99.9", "max");
    auto row = [&](const std::string& klass, const std::string& name, const MergedClass& t) {
        // Without good operations there is no percentile to read, so the row shows dashes.
        if (t.good <= 0) {
            s += printf_text("  %-5s %-12.12s %9s %9s %9s %9s %9s\n", klass.c_str(), name.c_str(), "-", "-", "-", "-",
                             "-");
            return;
        }
        const LatencyHistogram* h = &t.hist;
        s += printf_text("  %-5s %-12.12s %9s %9s %9s %9s %9s\n", klass.c_str(), name.c_str(),
                         ms(hist_percentile(h, 0.5)).c_str(), ms(hist_percentile(h, 0.9)).c_str(),
                         ms(hist_percentile(h, 0.99)).c_str(), ms(hist_percentile(h, 0.999)).c_str(),
                         ms(h->max_ms).c_str());
    };
    for (const MergedClass& t : m.classes) row(std::to_string(t.klass), t.name, t);
    row("all", "", m.all);
    std::string causes;
    for (size_t i = 0; i < m.cause_names.size() && i < m.all.causes.size(); i++) {
        if (m.all.causes[i] > 0) causes += printf_text("  %s %.0f", m.cause_names[i].c_str(), m.all.causes[i]);
    }
    s += printf_text("  bad operations by cause    %s\n", causes.empty() ? " none" : causes.c_str());
    for (const MergedClass& t : m.classes) {
        if (t.bad <= 0) continue;
        std::string per;
        for (size_t i = 0; i < m.cause_names.size() && i < t.causes.size(); i++) {
            if (t.causes[i] > 0) per += printf_text("  %s %.0f", m.cause_names[i].c_str(), t.causes[i]);
        }
        s += printf_text("    class %-3d %-12.12s%s\n", t.klass, t.name.c_str(), per.c_str());
    }
    // With 150 full and 50 resumed the share is 25.0 %; with no handshakes it prints 0.0 instead
    // of dividing by zero.
    const double handshakes = m.all.handshakes_full + m.all.handshakes_resumed;
    s += printf_text("  handshakes                  full %.0f  resumed %.0f (%.1f %%)  connections %.0f\n",
                     m.all.handshakes_full, m.all.handshakes_resumed,
                     handshakes > 0 ? 100.0 * m.all.handshakes_resumed / handshakes : 0.0, m.all.connections);
    return s;
}
