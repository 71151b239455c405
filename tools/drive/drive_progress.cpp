#include "drive_progress.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <thread>
#include <unistd.h>

#include "drive_insight.h"

namespace {

const char* const kStates[] = {"ERROR", "SETUP", "SYNC", "RAMPUP", "RUN", "RAMPDOWN", "SHUTDOWN", "RESULT"};

int state_rank(const std::string& name) {
    for (int i = 0; i < 8; i++) {
        if (name == kStates[i]) return i;
    }
    return 0;
}

constexpr int POLL_MS = 500;
constexpr double PLAIN_EVERY_S = 5.0;
constexpr int BAR_WIDTH = 24;

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string progress_text(const ProgressSample& s, double total_s, bool bar) {
    char line[512];
    std::string most;
    double most_n = 0;
    for (const auto& c : s.causes) {
        if (c.second > most_n) {
            most_n = c.second;
            most = c.first;
        }
    }
    std::string cause = most.empty() ? "" : ", most bad: " + most + " " + std::to_string((long long)most_n);
    if (!bar) {
        snprintf(line, sizeof line, "progress: %s %.0f/%.0f s, %.0f ops/s, good %.0f, bad %.0f%s", s.state.c_str(), s.t,
                 total_s, s.ops_last_second, s.good, s.bad, cause.c_str());
        return line;
    }
    double f = total_s > 0 ? std::fmin(1.0, s.t / total_s) : 0.0;
    int filled = (int)(f * BAR_WIDTH);
    std::string b(BAR_WIDTH, ' ');
    for (int i = 0; i < filled; i++) b[i] = '=';
    if (filled < BAR_WIDTH) b[filled] = '>';
    snprintf(line, sizeof line, "%-8s [%s] %6.1f/%.0f s  %7.0f ops/s  good %.0f  bad %.0f%s", s.state.c_str(),
             b.c_str(), s.t, total_s, s.ops_last_second, s.good, s.bad, cause.c_str());
    return line;
}

}  // namespace

ReplyEnd fetch_stats(ControlLink* link, int timeout_ms, JsonValue* out, std::vector<std::string>* lines) {
    lines->clear();
    ReplyEnd end = link_command(link, "STATS", timeout_ms, lines);
    if (end != REPLY_OK) return end;
    for (const std::string& l : *lines) {
        if (parse_stats_line(l, out)) return REPLY_OK;
    }
    return REPLY_ERROR;
}

FollowResult follow_run(std::vector<ControlLink*>& links, const std::vector<std::string>& phases,
                        std::chrono::steady_clock::time_point start, const FollowOptions& options,
                        std::vector<ProgressSample>* samples) {
    FollowResult result;
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    size_t next_phase = 0;
    double last_plain = -PLAIN_EVERY_S;
    bool line_shown = false;
    for (;;) {
        ProgressSample sample;
        int least = 99;
        std::map<std::string, double> causes;
        std::vector<std::string> order;
        for (size_t i = 0; i < links.size(); i++) {
            JsonValue stats;
            std::vector<std::string> lines;
            ReplyEnd end = fetch_stats(links[i], options.timeout_ms, &stats, &lines);
            if (end != REPLY_OK) {
                result.ok = false;
                result.unsupported = end == REPLY_REFUSED && !lines.empty() && lines.back().compare(0, 4, "401 ") == 0;
                result.link = i;
                result.end = end;
                result.lines = lines;
                if (line_shown && terminal) printf("\r\033[K");
                return result;
            }
            int rank = state_rank(stats.str("state"));
            if (rank < least) {
                least = rank;
                sample.state = stats.str("state");
            }
            sample.good += stats["all"].num("good");
            sample.bad += stats["all"].num("bad");
            // The last whole second of this client's series.
            const JsonValue& series = stats["series"];
            long whole = (long)std::floor(stats.num("seconds")) - 1;
            if (whole >= 0 && (size_t)whole < series.items.size()) {
                sample.ops_last_second +=
                    series.items[(size_t)whole].at(0).number + series.items[(size_t)whole].at(1).number;
            }
            for (const auto& c : stats["all"]["causes"].members) {
                if (!causes.count(c.first)) order.push_back(c.first);
                causes[c.first] += c.second.number;
            }
        }
        sample.t = since(start);
        for (const std::string& name : order) sample.causes.push_back({name, causes[name]});
        samples->push_back(sample);

        // Phases every client has reached.
        while (next_phase < phases.size() && least >= state_rank(phases[next_phase])) {
            if (line_shown && terminal) printf("\r\033[K");
            line_shown = false;
            printf("[%6.1f s] %s\n", sample.t, phases[next_phase].c_str());
            next_phase++;
        }
        if (least >= state_rank("RESULT")) break;
        if (options.show) {
            if (terminal) {
                printf("\r\033[K%s", progress_text(sample, options.total_s, true).c_str());
                fflush(stdout);
                line_shown = true;
            } else if (sample.t - last_plain >= PLAIN_EVERY_S) {
                printf("%s\n", progress_text(sample, options.total_s, false).c_str());
                last_plain = sample.t;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
    }
    if (line_shown && terminal) printf("\r\033[K");
    fflush(stdout);
    return result;
}
