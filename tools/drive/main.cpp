// kestrane-drive: drives one timed benchmark run on one or more clients
// through their control ports and prints the phases, the RESULTS lines and
// a summary.  See --help.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "drive_clients.h"
#include "drive_fleet.h"
#include "drive_insight.h"
#include "drive_link.h"
#include "drive_options.h"
#include "drive_output.h"
#include "drive_progress.h"
#include "drive_report.h"

namespace {

// Exit status of a run that took place but lacks some client's results.
constexpr int EXIT_PARTIAL = 3;

std::string chomp(const std::string& line) {
    std::string s = line;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

std::string name_of(const FleetClient& c) { return c.where.host + ":" + std::to_string(c.where.port); }

// What the progress printer knows between its calls.
struct Progress {
    const DriveOptions* o = nullptr;
    int64_t start_ms = 0;
    std::vector<int32_t> phases;       // still to be announced, in order
    std::vector<bool> told;            // a client's loss has been printed
    int64_t last_wait_line_ms = 0;
    // From the clients' STATS: the samples the outputs plot, the live line.
    std::vector<ProgressSample>* samples = nullptr;
    ProgressLine line;
    bool show_line = false;
    int64_t last_sample_ms = 0;
};

double elapsed_s(const Progress& p) { return (double)(drive_now_ms() - p.start_ms) / 1000.0; }

int64_t phase_due_ms(const DriveOptions& o, int32_t phase) {
    int64_t s = o.rampup_s;
    if (phase >= DRIVE_RAMPDOWN) s += o.run_s;
    if (phase >= DRIVE_SHUTDOWN) s += o.rampdown_s;
    int64_t ms = s * 1000;
    if (phase >= DRIVE_RESULT) ms += 500;
    return ms;
}

size_t taking_part(const Fleet& fleet) { return fleet.size() - fleet_count(fleet, CLIENT_FAILED); }

// Every 500 ms: a sample of the clients' latest STATS, and the progress
// line drawn from it.
void take_sample(Fleet& fleet, Progress& p) {
    int64_t now = drive_now_ms();
    if (now - p.last_sample_ms < 500) return;
    p.last_sample_ms = now;
    std::vector<JsonValue> latest;
    for (const auto& c : fleet) {
        if (c->outcome.load() == CLIENT_FAILED) continue;
        std::lock_guard<std::mutex> guard(c->stats_mutex);
        if (c->latest_stats.kind == JsonValue::OBJECT) latest.push_back(c->latest_stats);
    }
    if (latest.empty()) return;
    std::vector<const JsonValue*> stats;
    for (const JsonValue& v : latest) stats.push_back(&v);
    ProgressSample sample = progress_sample(stats, elapsed_s(p));
    p.samples->push_back(sample);
    if (p.show_line) progress_line_show(&p.line, sample, p.o->rampup_s + p.o->run_s + p.o->rampdown_s);
}

// Names the clients lost since the last call, announces every phase that
// all remaining clients have reached, and says what it waits for when a
// phase is late.
void show_progress(Fleet& fleet, void* data) {
    Progress& p = *static_cast<Progress*>(data);
    for (size_t i = 0; i < fleet.size(); i++) {
        FleetClient& c = *fleet[i];
        if (p.told[i] || c.outcome.load() != CLIENT_FAILED) continue;
        p.told[i] = true;
        progress_line_clear(&p.line);
        printf("[%6.1f s] client %s lost in %s: %s; going on with %zu client%s\n", elapsed_s(p), name_of(c).c_str(),
               drive_state_name(c.failed_in), c.failure.c_str(), taking_part(fleet), taking_part(fleet) == 1 ? "" : "s");
    }
    while (!p.phases.empty() && taking_part(fleet) > 0) {
        int32_t phase = p.phases.front();
        std::vector<const FleetClient*> behind;
        for (const auto& c : fleet) {
            int32_t outcome = c->outcome.load();
            if (outcome == CLIENT_ACTIVE && c->state.load() < phase) behind.push_back(c.get());
        }
        if (behind.empty()) {
            progress_line_clear(&p.line);
            printf("[%6.1f s] %s\n", elapsed_s(p), drive_state_name(phase));
            p.phases.erase(p.phases.begin());
            p.last_wait_line_ms = 0;
            continue;
        }
        // Late: past its time by more than two heartbeats and a second.
        int64_t now = drive_now_ms();
        int64_t late_at = p.start_ms + phase_due_ms(*p.o, phase) + (int64_t)(2000 * p.o->heartbeat_s) + 1000;
        if (now > late_at && now - p.last_wait_line_ms >= 5000) {
            p.last_wait_line_ms = now;
            std::string names;
            for (size_t k = 0; k < behind.size() && k < 5; k++) {
                names += (k ? ", " : "") + name_of(*behind[k]) + " (" + drive_state_name(behind[k]->state.load()) + ")";
            }
            if (behind.size() > 5) names += " and " + std::to_string(behind.size() - 5) + " more";
            progress_line_clear(&p.line);
            printf("[%6.1f s] waiting for %s from %zu of %zu clients: %s\n", elapsed_s(p), drive_state_name(phase),
                   behind.size(), taking_part(fleet), names.c_str());
        }
        break;
    }
    take_sample(fleet, p);
}

// Every client left out so far, on standard error.
void report_failures(const Fleet& fleet) {
    for (const auto& c : fleet) {
        if (c->outcome.load() == CLIENT_FAILED) {
            fprintf(stderr, "kestrane-drive: client %s: %s\n", name_of(*c).c_str(), c->failure.c_str());
        }
    }
}

// After a step before the start: without --without-failed any failure
// ends the whole run; true when the run goes on.
bool go_on(Fleet& fleet, const DriveOptions& o) {
    size_t failed = fleet_count(fleet, CLIENT_FAILED);
    if (failed == 0) return true;
    if (o.without_failed && failed < fleet.size()) return true;
    report_failures(fleet);
    fprintf(stderr, "kestrane-drive: %zu of %zu client%s not ready; the run does not start%s\n", failed,
            fleet.size(), fleet.size() == 1 ? "" : "s",
            o.without_failed || failed == fleet.size() ? "" : " (--without-failed runs without them)");
    for (auto& c : fleet) link_close(&c->link);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    DriveOptions o;
    int parsed = parse_drive_options(argc, argv, &o);
    if (parsed == 1) return 0;
    if (parsed != 0) return 2;
    RunRecord record;
    record.command_line.assign(argv, argv + argc);
    record.options = o;
    const bool outputs = !o.json_path.empty() || !o.csv_path.empty() || !o.report_dir.empty();

    Fleet fleet;
    for (size_t i = 0; i < o.clients.size(); i++) {
        fleet.emplace_back(new FleetClient());
        fleet.back()->index = (int32_t)i;
        fleet.back()->where = o.clients[i];
    }

    fleet_connect(fleet, o);
    for (const auto& c : fleet) {
        if (c->outcome.load() == CLIENT_ACTIVE) printf("client %s: %s\n", c->link.name.c_str(), c->greeting.c_str());
    }
    if (!go_on(fleet, o)) return 1;

    if (!o.preflight_url.empty()) {
        fleet_preflight(fleet, o);
        printf("pre-flight: %zu of %zu clients fetched %s\n", fleet_count(fleet, CLIENT_ACTIVE), fleet.size(),
               o.preflight_url.c_str());
        if (!go_on(fleet, o)) return 1;
    }

    const std::string workload = workload99_line(o);
    record.workload = workload;
    fleet_setup(fleet, o, workload);
    if (!go_on(fleet, o)) return 1;
    const size_t ready = fleet_count(fleet, CLIENT_ACTIVE);
    printf("run: server %s:%d, %zu client%s x %d load generators, ramp-up %d s, run %d s, ramp-down %d s, "
           "seed %d\n",
           o.server.host.c_str(), o.server.port, ready, ready == 1 ? "" : "s", o.generators, o.rampup_s, o.run_s,
           o.rampdown_s, o.seed);
    printf("workload: %s\n", workload.c_str());
    if (!tlsproto_line(o).empty()) printf("protocol: %s\n", tlsproto_line(o).c_str());

    // Every client's generators wait at the start: start them together.
    Progress progress;
    progress.o = &o;
    progress.samples = &record.samples;
    progress_line_init(&progress.line);
    progress.show_line = !o.quiet;
    progress.told.assign(fleet.size(), false);
    for (size_t i = 0; i < fleet.size(); i++) progress.told[i] = fleet[i]->outcome.load() == CLIENT_FAILED;
    int64_t skew_us = fleet_start(fleet, o);
    progress.start_ms = drive_now_ms();
    const size_t started = fleet_count(fleet, CLIENT_ACTIVE);
    if (started == 0) {
        report_failures(fleet);
        return 1;
    }
    printf("[%6.1f s] %s (%d load generators started on each client)\n", 0.0, o.rampup_s > 0 ? "RAMPUP" : "RUN",
           o.generators);
    printf("%s", format_start_skew(skew_us, started).c_str());
    if (o.rampup_s > 0) progress.phases.push_back(DRIVE_RUN);
    for (int32_t phase : {DRIVE_RAMPDOWN, DRIVE_SHUTDOWN, DRIVE_RESULT}) progress.phases.push_back(phase);
    // STATS as the heartbeat feeds the progress line and the outputs;
    // quiet and without outputs, QUERY is enough.
    fleet_watch(fleet, o, progress.start_ms, !o.quiet || outputs, show_progress, &progress);
    progress_line_clear(&progress.line);

    std::vector<ClientReport> reports;
    std::vector<ClientLine> lines;
    for (auto& c : fleet) {
        ClientLine line;
        line.name = name_of(*c);
        if (c->outcome.load() == CLIENT_FINISHED) {
            std::string bad;
            if (!parse_client_report(c->results, &line.report, &bad)) {
                c->outcome = CLIENT_ACTIVE;  // so that it can be marked
                fleet_fail(c.get(), "RESULTS: unexpected line: " + chomp(bad));
            } else {
                if (!o.quiet) {
                    printf("RESULTS of client %s:\n", line.name.c_str());
                    for (const std::string& l : c->results) printf("%s\n", chomp(l).c_str());
                }
                reports.push_back(line.report);
                line.finished = true;
            }
        }
        if (!line.finished) {
            line.failure = c->failure;
            if (c->failed_in >= DRIVE_RAMPUP) line.failure = std::string("lost in ") + drive_state_name(c->failed_in) +
                                                             ": " + c->failure;
        }
        lines.push_back(line);
        // The outputs list every client; one without results has none there.
        record.clients.push_back(line.name);
        record.results.push_back(line.finished ? c->results : std::vector<std::string>());
        record.stats.push_back(line.finished ? c->final_stats : JsonValue());
    }
    int output_status = 0;
    if (!reports.empty()) {
        printf("%s", format_summary(reports, o.run_s).c_str());
        bool have_stats = false;
        for (const JsonValue& v : record.stats) have_stats = have_stats || v.kind == JsonValue::OBJECT;
        if (have_stats) printf("%s", format_insight_summary(merge_insight(record.stats)).c_str());
        printf("%s", format_client_lines(lines, o.run_s, o.outlier_share).c_str());
        printf("%s", format_start_skew(skew_us, started).c_str());
        output_status = write_run_outputs(record);
    }
    fleet_end(fleet, o);
    report_failures(fleet);
    if (reports.empty()) return 1;
    if (reports.size() < fleet.size()) {
        fprintf(stderr, "kestrane-drive: partial run: results of %zu of %zu clients\n", reports.size(), fleet.size());
        return EXIT_PARTIAL;
    }
    return output_status;
}
