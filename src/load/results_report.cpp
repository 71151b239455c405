// The RESULTS report: the statistics of a finished run as the numbered
// lines 600 to 608.  A report larger than the connection's free output is
// written piece by piece as the output drains (the output continuation of
// the connection), so that it always reaches the manager whole.
#include "results_report.h"

#include <cstdlib>
#include <cstring>

#include "client_state.h"
#include "util.h"

// A report line is one log message, which is at most 2,047 characters; a
// line is written only when this much is free behind the pending output,
// which also leaves room for the "200 OK\r\n" after the last one.
constexpr uint32_t REPORT_LINE_ROOM = 2048 + 16;

constexpr uint32_t REPORT = LOG_REPLY | LOG_CONTROL;

void results_summarize(const ClassStats* results, int32_t rows, int32_t classes, double user_line_speed,
                       double user_speed_limit, ResultsSummary* out) {
    memset(out, 0, sizeof *out);
    if (classes > MAX_CLASSES) classes = MAX_CLASSES;
    if (classes < 0) classes = 0;
    if (rows < 0) rows = 0;
    const double step = 0.05 * user_line_speed;
    double s = user_line_speed;
    for (int k = 0; k < 6; k++) {
        s -= step;
        out->thresholds[k] = s;
    }
    out->min_rate = -1.0;
    out->max_rate = 0.0;
    out->rate_sum = 0.0;

    for (int32_t g = 0; g < rows; g++) {
        double gen_bytes = 0.0, gen_time = 0.0, gen_rate = 0.0;
        int32_t ok_classes = 0;
        for (int32_t c = 0; c < classes; c++) {
            const ClassStats* st = &results[(size_t)g * MAX_CLASSES + c];
            ClassStats* t = &out->totals[c];
            t->rate += st->rate;
            t->rate2 += st->rate2;
            t->aggregate_bytes += st->aggregate_bytes;
            t->slow_rate += st->slow_rate;
            t->time += st->time;
            t->time2 += st->time2;
            t->good += st->good;
            t->bad += st->bad;
            t->post += st->post;
            gen_bytes += st->aggregate_bytes;
            gen_time += st->time;
            // The fourth class is exempt from the error ratio; it still needs
            // one good operation.
            if (st->good > 0 && (c == 3 || (double)st->bad / (double)(st->good + st->bad) <= 0.01)) ok_classes++;
        }
        if (gen_time > 0.0) {
            gen_rate = gen_bytes / (gen_time * 0.001);
            if (ok_classes == classes) {
                out->valid_load++;
                if (gen_rate >= user_speed_limit) out->conform_load++;
                for (int k = 0; k < 6; k++) {
                    if (gen_rate >= out->thresholds[k]) {
                        for (int j = k; j < 6; j++) out->reached[j]++;
                        break;
                    }
                }
            }
        }
        out->rate_sum += gen_rate;
        if (gen_rate > out->max_rate) out->max_rate = gen_rate;
        if (gen_rate < out->min_rate || out->min_rate == -1.0) out->min_rate = gen_rate;
    }
    out->mean_rate = rows > 0 ? out->rate_sum / (double)rows : 0.0;
}

// Where a report stands: the 602 lines (generator g, class c), the summary
// lines, the 604 lines (class c), the end.
enum ReportPhase : int32_t { PHASE_ROWS = 0, PHASE_SUMMARY, PHASE_CLASSES, PHASE_DONE };

struct ReportState {
    int32_t rows;
    int32_t classes;
    int32_t phase;
    int32_t g;
    int32_t c;
    int32_t summary_line;
    ResultsSummary summary;
};

static bool has_room(ClientState* cs) { return buf_room(&cs->output) >= REPORT_LINE_ROOM; }

static const char* class_name(const Workload* load, int32_t c) {
    const WorkloadClass* k = load->classes[c];
    return (k && k->name) ? k->name : "";
}

static double class_probability(const Workload* load, int32_t c) {
    const WorkloadClass* k = load->classes[c];
    return k ? k->probability : 0.0;
}

// Writes report lines while the output has room; true once the last line
// is written.
static bool write_report(ClientState* cs, ReportState* rs) {
    const ResultsSummary* sum = &rs->summary;
    while (rs->phase == PHASE_ROWS) {
        if (rs->g >= rs->rows) {
            rs->phase = PHASE_SUMMARY;
            break;
        }
        if (rs->c >= rs->classes) {
            rs->c = 0;
            rs->g++;
            continue;
        }
        if (!has_room(cs)) return false;
        const ClassStats* s = &cs->results[(size_t)rs->g * MAX_CLASSES + rs->c];
        log_printf(REPORT, "602 %d %d %.0f %.0f %d %d %d %.6f %.6f %d %.0f\n", rs->g, rs->c, s->time, s->time2,
                   s->good, s->bad, s->post, s->rate, s->rate2, s->slow_rate, s->aggregate_bytes);
        rs->c++;
    }
    while (rs->phase == PHASE_SUMMARY) {
        if (!has_room(cs)) return false;
        const double* S = sum->thresholds;
        const int32_t* n = sum->reached;
        switch (rs->summary_line) {
        case 0:
            log_printf(REPORT, "605 valid_load conform_load min_rate mean_rate max_rate\n");
            break;
        case 1:
            log_printf(REPORT, "606 %d %d %.4f %.4f %.4f\n", sum->valid_load, sum->conform_load, sum->min_rate,
                       sum->mean_rate, sum->max_rate);
            break;
        case 2:
            log_printf(REPORT, "607 \"speed_limit(Bits/Sec)\" %.0f %.0f %.0f %.0f %.0f %.0f\n", S[0] * 8, S[1] * 8,
                       S[2] * 8, S[3] * 8, S[4] * 8, S[5] * 8);
            break;
        case 3:
            log_printf(REPORT, "608 \"conforming_valid_load\" %d %d %d %d %d %d\n", n[0], n[1], n[2], n[3], n[4],
                       n[5]);
            break;
        default:
            log_printf(REPORT, "603 Class Name prob time time2 good bad post rate rate2 slow_rate aggregate_bytes\n");
            rs->phase = PHASE_CLASSES;
            rs->c = 0;
            break;
        }
        rs->summary_line++;
    }
    while (rs->phase == PHASE_CLASSES) {
        if (rs->c >= rs->classes) {
            rs->phase = PHASE_DONE;
            break;
        }
        if (!has_room(cs)) return false;
        const ClassStats* t = &sum->totals[rs->c];
        log_printf(REPORT, "604 %d \"%s\" %lf %.0f %.0f %d %d %d %.6f %.6f %d %.0f\n", rs->c,
                   class_name(&cs->load, rs->c), class_probability(&cs->load, rs->c), t->time, t->time2, t->good,
                   t->bad, t->post, t->rate, t->rate2, t->slow_rate, t->aggregate_bytes);
        rs->c++;
    }
    return true;
}

static void cancel_report(ClientState* cs) {
    free(cs->continuation_state);
    cs->continuation_state = nullptr;
    cs->output_continuation = nullptr;
    cs->continuation_cancel = nullptr;
}

// The rest of a report, as the output drains.  Nothing else runs on the
// connection meanwhile, so the results table and the workload stay as they
// were when RESULTS was given.
static int32_t continue_report(ClientState* cs) {
    ReportState* rs = static_cast<ReportState*>(cs->continuation_state);
    if (!write_report(cs, rs)) return 1;
    log_printf(LOG_REPLY, "200 OK\r\n");
    cancel_report(cs);
    return 0;
}

int32_t results_report_start(ClientState* cs) {
    ChildMutex* lock = cs->state_mutex;  // exists in RESULT: INIT made it
    if (lock) child_lock(lock);
    if (cs->run_state != CS_RESULT) {
        if (lock) child_unlock(lock);
        log_printf(LOG_REPLY, "415 Not in result state\r\n");
        return 0;
    }

    ReportState* rs = static_cast<ReportState*>(calloc(1, sizeof(ReportState)));
    if (!rs) fatal_printf("Error allocating %d bytes\n", (int)sizeof(ReportState));
    // Only the rows this run's INIT allocated exist, whatever LOADGEN says now.
    rs->rows = cs->results ? cs->results_rows : 0;
    rs->classes = cs->load.num_classes < MAX_CLASSES ? cs->load.num_classes : MAX_CLASSES;
    if (rs->classes < 0) rs->classes = 0;
    results_summarize(cs->results, rs->rows, rs->classes, cs->load.user_line_speed, cs->load.user_speed_limit,
                      &rs->summary);

    log_printf(REPORT, "600 Results\n");
    log_printf(REPORT, "601 Generator Class time time2 good bad post rate rate2 slow_rate aggregate_bytes\n");
    bool finished = write_report(cs, rs);
    if (lock) child_unlock(lock);

    if (finished) {
        free(rs);
        return 1;
    }
    cs->continuation_state = rs;
    cs->continuation_cancel = cancel_report;
    cs->output_continuation = continue_report;
    return 2;
}
