/*
 * Asks clients for their STATS, merges the answers into one sample and shows it as a progress
 * line. fetch_stats gets one client's document, progress_sample adds up the documents of all
 * clients, and progress_line_show prints the sum. ProgressLine carries the state between calls:
 * progress_line_init has to come first, and progress_line_clear before other text is printed, or
 * that text lands behind the bar.
 */
#include "drive_progress.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <unistd.h>

#include "drive_insight.h"

namespace {

const char* const kStates[] = {"ERROR", "SETUP", "SYNC", "RAMPUP", "RUN", "RAMPDOWN", "SHUTDOWN", "RESULT"};

// The index in kStates is the order of the phases. An unknown name ranks 0 like ERROR, so it
// counts as the client furthest behind.
int state_rank(const std::string& name) {
    for (int i = 0; i < 8; i++) {
        if (name == kStates[i]) return i;
    }
    return 0;
}

constexpr double PLAIN_EVERY_S = 5.0;
constexpr int BAR_WIDTH = 24;

std::string progress_text(const ProgressSample& s, double total_s, bool bar) {
    char line[512];
    std::string most;
    double most_n = 0;
    for (const auto& c : s.causes) {
        // Strictly greater, so on a tie the cause listed first stays.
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
    // The arrow needs a free cell: 5 of 8 s fill 15 of 24 and put it at index 15, while a full bar
    // has none.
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
    // An accepted command without a readable STATS line counts as an error, so REPLY_OK means that
    // *out was parsed.
    return REPLY_ERROR;
}

ProgressSample progress_sample(const std::vector<const JsonValue*>& stats, double t) {
    ProgressSample sample;
    sample.t = t;
    // Above every rank, so the first usable document sets the state; after that only a client
    // further behind replaces it.
    int least = 99;
    std::map<std::string, double> causes;
    std::vector<std::string> order;
    for (const JsonValue* s : stats) {
        if (!s || s->kind != JsonValue::OBJECT) continue;
        int rank = state_rank(s->str("state"));
        if (rank < least) {
            least = rank;
            sample.state = s->str("state");
        }
        sample.good += (*s)["all"].num("good");
        sample.bad += (*s)["all"].num("bad");
        // The last whole second of this client's series.
        const JsonValue& series = (*s)["series"];
        // At 7.4 seconds this is index 6, the last complete second; during the first second it is
        // -1 and adds nothing.
        long whole = (long)std::floor(s->num("seconds")) - 1;
        if (whole >= 0 && (size_t)whole < series.items.size()) {
            sample.ops_last_second +=
                series.items[(size_t)whole].at(0).number + series.items[(size_t)whole].at(1).number;
        }
        for (const auto& c : (*s)["all"]["causes"].members) {
            // The map sorts by name, so order keeps the sequence in which the causes first turned
            // up.
            if (!causes.count(c.first)) order.push_back(c.first);
            causes[c.first] += c.second.number;
        }
    }
    for (const std::string& name : order) sample.causes.push_back({name, causes[name]});
    return sample;
}

void progress_line_init(ProgressLine* line) {
    *line = ProgressLine();
    line->terminal = isatty(STDOUT_FILENO) == 1;
}

void progress_line_show(ProgressLine* line, const ProgressSample& sample, double total_s) {
    if (line->terminal) {
        // Returns to the line start and erases the old text; without a newline the output needs
        // the flush to appear.
        printf("\r\033[K%s", progress_text(sample, total_s, true).c_str());
        fflush(stdout);
        line->shown = true;
    } else if (sample.t - line->last_plain >= PLAIN_EVERY_S) {
        printf("%s\n", progress_text(sample, total_s, false).c_str());
        line->last_plain = sample.t;
    }
}

void progress_line_clear(ProgressLine* line) {
    if (line->shown && line->terminal) printf("\r\033[K");
    line->shown = false;
    fflush(stdout);
}
