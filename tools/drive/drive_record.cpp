/*
 * Turns one finished run into text, as a JSON document or as CSV rows, and holds the helper that
 * writes a text to a file. The JSON is built by appending to a single string, so commas and braces
 * are placed by hand and have to balance across the helpers. Each client's RESULTS lines are read
 * twice for it: rows_of takes the per-generator rows and parse_client_report the totals. The
 * summary over all clients comes from merge_insight instead, which works on the STATS objects, so
 * it does not depend on the RESULTS lines being readable.
 */
#include "drive_record.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "drive_insight.h"
#include "drive_report.h"

namespace {

// Goes through json_write, so a figure here is printed the same way as one inside the copied STATS
// objects.
std::string num(double v) {
    JsonValue j;
    j.kind = JsonValue::NUMBER;
    j.number = v;
    return json_write(j);
}

// Fixes three decimals, so 2.5 gives 2.500. It is not tied to milliseconds: run_json also passes a
// sample's t, which is in seconds.
std::string ms(double v) {
    char b[64];
    snprintf(b, sizeof b, "%.3f", v);
    return b;
}

// One 602 line taken apart.
struct Row {
    // Counts are held as double like the rates, because num and the %.0f fields of the CSV both
    // take doubles.
    int generator = 0, klass = 0;
    double time = 0, time2 = 0, good = 0, bad = 0, post = 0, rate = 0, rate2 = 0, slow_rate = 0, bytes = 0;
};

// Keeps the lines that start with 602 and yield all eleven fields; other codes and short 602 lines
// are passed over without an error. parse_client_report merely counts these rows, so their figures
// have to be taken here.
std::vector<Row> rows_of(const std::vector<std::string>& lines) {
    std::vector<Row> rows;
    for (const std::string& l : lines) {
        Row r;
        if (sscanf(l.c_str(), "602 %d %d %lf %lf %lf %lf %lf %lf %lf %lf %lf", &r.generator, &r.klass, &r.time,
                   &r.time2, &r.good, &r.bad, &r.post, &r.rate, &r.rate2, &r.slow_rate, &r.bytes) == 11) {
            rows.push_back(r);
        }
    }
    return rows;
}

std::string chomp(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Returns members without the enclosing braces, so the caller can put its own in front: run_json
// adds class and name for a class and nothing for the total. The mean is summed time over good
// operations, 0 when there are none; 4500 ms over 30 operations gives 150.000.
std::string figures_json(const MergedClass& t, const std::vector<std::string>& cause_names) {
    const LatencyHistogram* h = &t.hist;
    std::string s = "\"good\":" + num(t.good) + ",\"bad\":" + num(t.bad) + ",\"post\":" + num(t.post) +
                    ",\"bytes\":" + num(t.bytes) + ",\"mean_ms\":" + ms(t.good > 0 ? t.time_ms / t.good : 0.0) +
                    ",\"p50_ms\":" + ms(hist_percentile(h, 0.5)) + ",\"p90_ms\":" + ms(hist_percentile(h, 0.9)) +
                    ",\"p99_ms\":" + ms(hist_percentile(h, 0.99)) + ",\"p999_ms\":" + ms(hist_percentile(h, 0.999)) +
                    ",\"max_ms\":" + ms(h->max_ms) + ",\"causes\":{";
    // Walks the shared list of names, not the class's own counts: a class with a shorter list gets
    // 0 for the rest, so each causes object has the same keys.
    for (size_t i = 0; i < cause_names.size(); i++) {
        s += (i ? "," : "") + json_quote(cause_names[i]) + ":" + num(i < t.causes.size() ? t.causes[i] : 0.0);
    }
    s += "},\"handshakes_full\":" + num(t.handshakes_full) + ",\"handshakes_resumed\":" + num(t.handshakes_resumed) +
         ",\"connections\":" + num(t.connections);
    return s;
}

std::string numbers(const std::vector<double>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); i++) s += (i ? "," : "") + num(v[i]);
    return s + "]";
}

// Raw lines and rows are written whatever the reply holds; the totals follow if the whole reply
// can be parsed.
std::string results_json(const std::vector<std::string>& lines) {
    std::string s = "{\"lines\":[";
    for (size_t i = 0; i < lines.size(); i++) s += (i ? "," : "") + json_quote(chomp(lines[i]));
    s += "],\"rows\":[";
    std::vector<Row> rows = rows_of(lines);
    for (size_t i = 0; i < rows.size(); i++) {
        const Row& r = rows[i];
        // The separator is made a std::string first because two character pointers cannot be
        // added; where num or json_quote follows directly, that is not needed.
        s += std::string(i ? "," : "") + "{\"generator\":" + num(r.generator) + ",\"class\":" + num(r.klass) +
             ",\"time\":" + num(r.time) + ",\"time2\":" + num(r.time2) + ",\"good\":" + num(r.good) +
             ",\"bad\":" + num(r.bad) + ",\"post\":" + num(r.post) + ",\"rate\":" + num(r.rate) +
             ",\"rate2\":" + num(r.rate2) + ",\"slow_rate\":" + num(r.slow_rate) +
             ",\"aggregate_bytes\":" + num(r.bytes) + "}";
    }
    s += "]";
    ClientReport report;
    std::string bad;
    // One bad line leaves all of these members out, and the raw lines above still show what the
    // client sent. An empty reply does parse, and gives zeros and empty arrays.
    if (parse_client_report(lines, &report, &bad)) {
        s +=
            ",\"valid_load\":" + num(report.valid_load) + ",\"conform_load\":" + num(report.conform_load) +
            ",\"min_rate\":" + num(report.min_rate) + ",\"mean_rate\":" + num(report.mean_rate) +
            ",\"max_rate\":" + num(report.max_rate) + ",\"speed_limit_bits\":" + numbers(report.thresholds_bits) +
            ",\"conforming_valid_load\":" + numbers(std::vector<double>(report.reached.begin(), report.reached.end())) +
            ",\"classes\":[";
        for (size_t c = 0; c < report.classes.size(); c++) {
            const ClassTotals& t = report.classes[c];
            s += std::string(c ? "," : "") + "{\"class\":" + num(t.klass) + ",\"name\":" + json_quote(t.name) +
                 ",\"probability\":" + num(t.probability) + ",\"time\":" + num(t.time) + ",\"time2\":" + num(t.time2) +
                 ",\"good\":" + num((double)t.good) + ",\"bad\":" + num((double)t.bad) +
                 ",\"post\":" + num((double)t.post) + ",\"rate\":" + num(t.rate) + ",\"rate2\":" + num(t.rate2) +
                 ",\"slow_rate\":" + num((double)t.slow_rate) + ",\"aggregate_bytes\":" + num(t.bytes) + "}";
        }
        s += "]";
    }
    return s + "}";
}

}  // namespace

std::string run_json(const RunRecord& run) {
    const DriveOptions& o = run.options;
    std::string s = "{\"command_line\":[";
    for (size_t i = 0; i < run.command_line.size(); i++) s += (i ? "," : "") + json_quote(run.command_line[i]);
    s += "],\"run\":{\"server\":" + json_quote(o.server.host + ":" + std::to_string(o.server.port)) +
         ",\"server_name\":" + json_quote(o.server_name) + ",\"clients\":" + num((double)run.clients.size()) +
         ",\"generators\":" + num(o.generators) + ",\"rampup_s\":" + num(o.rampup_s) + ",\"run_s\":" + num(o.run_s) +
         ",\"rampdown_s\":" + num(o.rampdown_s) + ",\"seed\":" + num(o.seed) + ",\"http\":" + num(o.http_level) +
         ",\"workload\":" + json_quote(run.workload) + ",\"classes\":[";
    for (size_t c = 0; c < o.classes.size(); c++) {
        s += std::string(c ? "," : "") + "{\"name\":" + json_quote(o.classes[c].name) +
             ",\"probability\":" + num(o.classes[c].probability) + "}";
    }
    s += "]},\"clients\":[";
    for (size_t i = 0; i < run.clients.size(); i++) {
        s += std::string(i ? "," : "") + "{\"client\":" + json_quote(run.clients[i]) + ",\"number\":" + num((double)i);
        // A client past the end of results, or without a STATS object, keeps its entry but lacks
        // the key, so a reader must test for the key.
        if (i < run.results.size()) s += ",\"results\":" + results_json(run.results[i]);
        if (i < run.stats.size() && run.stats[i].kind == JsonValue::OBJECT)
            s += ",\"stats\":" + json_write(run.stats[i]);
        s += "}";
    }
    MergedInsight m = merge_insight(run.stats);
    // The rate divides by the scheduled RUN seconds: 1200 good operations in 60 s give 20. With
    // run_s at 0 the count itself is written, which avoids a division by zero.
    double good = m.all.good;
    s += "],\"summary\":{\"operations_per_second\":" + num(o.run_s > 0 ? good / o.run_s : good) + ",\"classes\":[";
    for (size_t c = 0; c < m.classes.size(); c++) {
        s += std::string(c ? "," : "") + "{\"class\":" + num(m.classes[c].klass) +
             ",\"name\":" + json_quote(m.classes[c].name) + "," + figures_json(m.classes[c], m.cause_names) + "}";
    }
    s += "],\"all\":{" + figures_json(m.all, m.cause_names) + "}},";
    s += "\"series\":{\"operations\":" + numbers(m.ops_per_second) + ",\"good\":" + numbers(m.good_per_second) +
         ",\"bad\":" + numbers(m.bad_per_second) + "},\"progress\":[";
    for (size_t i = 0; i < run.samples.size(); i++) {
        const ProgressSample& p = run.samples[i];
        s += std::string(i ? "," : "") + "{\"t\":" + ms(p.t) + ",\"state\":" + json_quote(p.state) +
             ",\"good\":" + num(p.good) + ",\"bad\":" + num(p.bad) + ",\"ops_last_second\":" + num(p.ops_last_second) +
             ",\"causes\":{";
        for (size_t c = 0; c < p.causes.size(); c++) {
            s += (c ? "," : "") + json_quote(p.causes[c].first) + ":" + num(p.causes[c].second);
        }
        s += "}}";
    }
    return s + "]}\n";
}

// Columns are filled in two steps, thirteen from the 602 row and six from the client's STATS. A
// change to the header has to be matched in both.
std::string run_csv(const RunRecord& run) {
    std::string s =
        "client,generator,class,name,time,time2,good,bad,post,rate,rate2,slow_rate,aggregate_bytes,"
        "mean_ms,p50_ms,p90_ms,p99_ms,p999_ms,max_ms\n";
    for (size_t i = 0; i < run.clients.size() && i < run.results.size(); i++) {
        const JsonValue* stats = i < run.stats.size() ? &run.stats[i] : nullptr;
        for (const Row& r : rows_of(run.results[i])) {
            // The name in STATS comes first, then the one in the options at the same class index.
            // A negative class number turns into a huge size_t and so fails the range test.
            std::string name = stats ? (*stats)["classes"].at((size_t)r.klass).str("name") : "";
            if (name.empty() && (size_t)r.klass < run.options.classes.size()) {
                name = run.options.classes[(size_t)r.klass].name;
            }
            const JsonValue& k =
                stats ? (*stats)["per_generator"].at((size_t)r.generator)["classes"].at((size_t)r.klass) : JsonValue();
            char line[1024];
            snprintf(line, sizeof line, "%s,%d,%d,%s,%.0f,%.0f,%.0f,%.0f,%.0f,%.6f,%.6f,%.0f,%.0f",
                     run.clients[i].c_str(), r.generator, r.klass, name.c_str(), r.time, r.time2, r.good, r.bad, r.post,
                     r.rate, r.rate2, r.slow_rate, r.bytes);
            s += line;
            // A missing figure, or a row with no good operation, leaves the cell empty but still
            // writes its comma, so the row keeps all nineteen columns.
            for (const char* f : {"mean_ms", "p50_ms", "p90_ms", "p99_ms", "p999_ms", "max_ms"}) {
                s += ",";
                if (k.has(f) && r.good > 0) s += ms(k.num(f));
            }
            s += "\n";
        }
    }
    return s;
}

// Replaces an existing file. On failure a partly written file can remain, as nothing removes it.
bool write_text_file(const std::string& path, const std::string& text, std::string* error) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // Buffered data may reach the disk only at the close, so a full disk can show up here after
    // fwrite has reported success.
    if (fclose(f) != 0) ok = false;
    if (!ok) *error = path + ": write failed: " + strerror(errno);
    return ok;
}
