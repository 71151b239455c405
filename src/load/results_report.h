// The RESULTS report of a finished run.
#pragma once

#include <cstdint>

#include "load_generate.h"

struct ClientState;

// Starts the RESULTS report of cs (under its state_mutex).  0: refused, with
// "415 Not in result state" written; 1: the whole report is written; 2: the
// rest follows as the connection's output continuation, which ends the
// report with its "200 OK".
int32_t results_report_start(ClientState* cs);

// The judgement of a run's results table, computed once per report: the
// sums per class over all generators, the line-speed thresholds, the valid
// and conforming generators and the generators' rates.
struct ResultsSummary {
    ClassStats totals[100];
    double thresholds[6];       // 95 %, 90 % ... 70 % of the line speed, bytes/s
    int32_t valid_load;
    int32_t conform_load;
    int32_t reached[6];         // valid generators whose rate reached thresholds[k]
    double min_rate;            // -1.0 when there is no generator
    double max_rate;
    double rate_sum;
    double mean_rate;           // rate_sum / rows (0.0 for no rows)
};

// results: `rows` rows of 100 ClassStats; `classes` of them (at most 100)
// are judged.  Speeds in bytes per second.
void results_summarize(const ClassStats* results, int32_t rows, int32_t classes, double user_line_speed,
                       double user_speed_limit, ResultsSummary* out);
