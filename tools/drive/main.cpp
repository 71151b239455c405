// kestrane-drive: drives one timed benchmark run on one or more clients
// through their control ports and prints the phases, the RESULTS lines and
// a summary.  See --help.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "drive_insight.h"
#include "drive_link.h"
#include "drive_options.h"
#include "drive_output.h"
#include "drive_progress.h"
#include "drive_report.h"

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point g_start;

double elapsed_s() { return std::chrono::duration<double>(Clock::now() - g_start).count(); }

std::string chomp(const std::string& line) {
    std::string s = line;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

int fail(const ControlLink& link, const std::string& what, ReplyEnd end, const std::vector<std::string>& lines) {
    fprintf(stderr, "kestrane-drive: client %s: %s: ", link.name.c_str(), what.c_str());
    if (end == REPLY_REFUSED && !lines.empty()) {
        fprintf(stderr, "refused: %s\n", chomp(lines.back()).c_str());
    } else {
        fprintf(stderr, "%s\n", reply_end_text(end));
    }
    return 1;
}

// Sends one command to a client; it must answer "200 OK".
bool command_ok(ControlLink& link, const std::string& line, int timeout_ms, int* status,
                std::vector<std::string>* lines = nullptr) {
    std::vector<std::string> local;
    std::vector<std::string>* out = lines ? lines : &local;
    ReplyEnd end = link_command(&link, line, timeout_ms, out);
    if (end == REPLY_OK) return true;
    std::string keyword = line.substr(0, line.find(' '));
    *status = fail(link, keyword, end, *out);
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
    const int timeout_ms = o.timeout_s * 1000;
    int status = 0;
    RunRecord record;
    record.command_line.assign(argv, argv + argc);
    record.options = o;
    const bool outputs = !o.json_path.empty() || !o.csv_path.empty() || !o.report_dir.empty();

    std::vector<std::unique_ptr<ControlLink>> links;
    for (const Endpoint& e : o.clients) {
        links.emplace_back(new ControlLink());
        std::string greeting, error;
        if (!link_open(links.back().get(), e, 10000, &greeting, &error)) {
            fprintf(stderr, "kestrane-drive: client %s:%d: %s\n", e.host.c_str(), e.port, error.c_str());
            return 1;
        }
        printf("client %s: %s\n", links.back()->name.c_str(), chomp(greeting).c_str());
        record.clients.push_back(links.back()->name);
    }

    const std::string workload = workload99_line(o);
    record.workload = workload;
    for (size_t i = 0; i < links.size(); i++) {
        ControlLink& link = *links[i];
        const std::vector<std::string> setup = {
            "CLIENT drive-" + std::to_string(i),
            "CLIENTNUM " + std::to_string(i),
            "SERVER " + o.server_name,
            "HTTPPROTO " + std::to_string(o.http_level),
            "LOADGEN " + std::to_string(o.generators),
            "RAMPUP " + std::to_string(o.rampup_s),
            "RUN " + std::to_string(o.run_s),
            "RAMPDOWN " + std::to_string(o.rampdown_s),
            "AUTOADV 1",
            "SRANDOM " + std::to_string(o.seed + (int32_t)i),
            workload,
        };
        for (const std::string& line : setup) {
            if (!command_ok(link, line, timeout_ms, &status)) return status;
        }
    }
    printf("run: server %s:%d, %zu client%s x %d load generators, ramp-up %d s, run %d s, ramp-down %d s, "
           "seed %d\n",
           o.server.host.c_str(), o.server.port, links.size(), links.size() == 1 ? "" : "s", o.generators,
           o.rampup_s, o.run_s, o.rampdown_s, o.seed);
    printf("workload: %s\n", workload.c_str());

    // INIT starts each client's run at once (the timers take it from there).
    g_start = Clock::now();
    for (auto& link : links) {
        if (!command_ok(*link, "INIT", timeout_ms, &status)) return status;
    }
    printf("[%6.1f s] %s (%d load generators started on each client)\n", elapsed_s(),
           o.rampup_s > 0 ? "RAMPUP" : "RUN", o.generators);

    std::vector<std::string> phases;
    if (o.rampup_s > 0) phases.push_back("RUN");
    phases.push_back("RAMPDOWN");
    phases.push_back("SHUTDOWN");
    phases.push_back("RESULT");
    // Followed through STATS (progress, the outputs' samples) unless quiet
    // without outputs, or a client that does not know STATS: then WAITADV.
    std::vector<std::string> waits = phases;
    bool have_stats = false;
    if (!o.quiet || outputs) {
        std::vector<ControlLink*> followed;
        for (auto& link : links) followed.push_back(link.get());
        FollowOptions follow;
        follow.show = !o.quiet;
        follow.total_s = o.rampup_s + o.run_s + o.rampdown_s;
        follow.timeout_ms = timeout_ms;
        FollowResult f = follow_run(followed, phases, g_start, follow, &record.samples);
        if (!f.ok && !f.unsupported) return fail(*links[f.link], "STATS", f.end, f.lines);
        if (f.ok) waits.clear();
        have_stats = f.ok;
    }
    for (const std::string& phase : waits) {
        for (auto& link : links) {
            if (!command_ok(*link, "WAITADV " + phase, timeout_ms, &status)) return status;
        }
        printf("[%6.1f s] %s\n", elapsed_s(), phase.c_str());
    }

    std::vector<ClientReport> reports;
    for (auto& link : links) {
        std::vector<std::string> lines;
        if (!command_ok(*link, "RESULTS", timeout_ms, &status, &lines)) return status;
        ClientReport report;
        std::string bad;
        if (!parse_client_report(lines, &report, &bad)) {
            fprintf(stderr, "kestrane-drive: client %s: RESULTS: unexpected line: %s\n", link->name.c_str(),
                    chomp(bad).c_str());
            return 1;
        }
        if (!o.quiet) {
            printf("RESULTS of client %s:\n", link->name.c_str());
            for (const std::string& l : lines) printf("%s\n", chomp(l).c_str());
        }
        reports.push_back(report);
        record.results.push_back(lines);
        // The last STATS; a client that does not know it is summarised
        // without.
        JsonValue stats;
        std::vector<std::string> stats_lines;
        ReplyEnd end = fetch_stats(link.get(), timeout_ms, &stats, &stats_lines);
        if (end == REPLY_OK) {
            have_stats = true;
        } else if (end != REPLY_REFUSED) {
            return fail(*link, "STATS", end, stats_lines);
        }
        record.stats.push_back(stats);
    }
    printf("%s", format_summary(reports, o.run_s).c_str());
    if (have_stats) printf("%s", format_insight_summary(merge_insight(record.stats)).c_str());
    int output_status = write_run_outputs(record);

    for (auto& link : links) {
        if (!command_ok(*link, o.terminate ? "TERMINATE" : "QUIT", timeout_ms, &status)) return status;
        link_close(link.get());
    }
    return output_status;
}
