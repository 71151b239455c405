// The run state machine: INIT creates the load generators, DORAMPUP, DORUN,
// DORAMPDOWN and DOSHUTDOWN move the run by hand, and WAITADV holds the
// connection until the timed advance reaches a state.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "abstract.h"
#include "client_config.h"
#include "client_state.h"
#include "fiber.h"
#include "load_generate.h"
#include "parse.h"
#include "random.h"
#include "run_insight.h"
#include "run_limits.h"
#include "th-lock.h"
#include "util.h"

// The longest part of a WAITADV argument echoed in its refusal: the reply
// must fit the output's reserve whatever the manager sent.
constexpr int MODE_ECHO_MAX = 1024;

// A change of the run state once generators may exist: under state_mutex.
static void set_state(ClientState* cs, int32_t state) {
    ChildLockGuard guard(cs->state_mutex);
    cs_word_store(&cs->run_state, state);
}

// How long INIT waits for its generators to start before it says so.
constexpr double START_REPORT_MS = 10000.0;

static int32_t active_generators(ClientState* cs) {
    if (!cs->state_mutex) return 0;
    ChildLockGuard guard(cs->state_mutex);
    return cs->active_generators;
}

// The start of the run (INIT with auto advance, DORAMPUP).
static void start_run(ClientState* cs) {
    int32_t before = cs->run_state;
    int32_t state = cs->rampup_ms > 0 ? CS_RAMPUP : CS_RUN;
    run_insight_start(cs->insight, clock_now_ms());
    set_state(cs, state);
    cs->run_start = clock_read();
    if (before == CS_SYNC) open_start_gate(cs);
    if (cs->auto_advance != 0) {
        cs->next_state = CS_RUN;
        cs->advance_at_ms = cs->rampup_ms;
        if (state == CS_RUN) {
            cs->next_state = CS_RAMPDOWN;
            cs->advance_at_ms = cs->rampup_ms + cs->run_ms;
        }
    }
}

// Stops and releases the generators an INIT has started when it cannot
// start them all: they are still waiting at the gate, so the stop reaches
// them at once; their threads are joined, the run is dropped and the
// connection is back in SETUP, ready for another INIT.
static void abandon_init(ClientState* cs) {
    stop_generators(cs, true);
    open_start_gate(cs);
    client_state_release_generators(cs);
    cs_word_store(&cs->stop_flag, 0);
    event_reset(cs->stop_event);
    free(cs->results);
    cs->results = nullptr;
    cs->results_rows = 0;
    cs_word_store(&cs->run_state, CS_SETUP);
}

int32_t parse_init(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "INIT", 1, "INIT");
    if (r != HANDLED_OK) return r;
    // Generators of a run that was RESET may still be winding down: they
    // use this run's mutexes and results table until they have ended.
    if (cs->run_state != CS_SETUP || active_generators(cs) > 0) {
        buf_printf(&cs->output, "500 Run in progress\r\n");
        return HANDLED_REPLIED;
    }
    if (cs->generator_count <= 0) {
        buf_printf(&cs->output, "501 Number of Load Generators not specified\r\n");
        return HANDLED_REPLIED;
    }
    if (cs->auto_advance != 0 && cs->run_ms == 0) {
        buf_printf(&cs->output, "501 Run Time not specified\r\n");
        return HANDLED_REPLIED;
    }
    // The threads of ended generators are waited for: a generator writes
    // its last log lines after it has stopped counting as active, so until
    // then its thread (and, for that moment, its log file's descriptor)
    // would count against the next run's limits.  The records stay: they
    // are the last run's until a new run starts.
    client_state_join_generators(cs);
    // What cannot fit the process is refused before anything is started.
    ProcessLimits limits;
    process_limits_read(&limits);
    if (run_limits_check(cs, &limits) != 1) return HANDLED_REPLIED;
    const int32_t count = cs->generator_count;
    ClassStats* results = static_cast<ClassStats*>(calloc((size_t)count * MAX_CLASSES, sizeof(ClassStats)));
    ZipfTable dir_zipf = {}, file_zipf = {};
    if (!results || !zipf_try_setup(&dir_zipf, &cs->rng, cs->load.max_dir, 1.0) ||
        !zipf_try_setup(&file_zipf, &cs->rng, 9, 1.0)) {
        free(results);
        zipf_free(&dir_zipf);
        zipf_free(&file_zipf);
        buf_printf(&cs->output, "526 Not enough memory for the results and tables of %d Load Generators\r\n", count);
        return HANDLED_REPLIED;
    }

    // The generators of earlier runs have all ended (INIT runs only when none
    // is active): a connection that runs one run after the other so keeps
    // only its current generators.
    client_state_release_generators(cs);
    // The stop of the previous run's end (SHUTDOWN, RESET) is over: no
    // generator is active, and a connection being closed runs no command.
    event_reset(cs->stop_event);

    child_destroy(cs->state_mutex);
    cs->state_mutex = CreateChild();
    if (!cs->state_mutex) fatal_printf("parse_init: MutexCreate failed!\n");
    child_destroy(cs->start_gate);
    cs->start_gate = CreateChild();
    if (!cs->start_gate) fatal_printf("parse_init: MutexCreate failed!\n");

    free(cs->results);
    cs->results = results;
    cs->results_rows = count;
    // The classes in use get histograms; the series spans the planned run.
    int32_t classes = cs->load.num_classes < MAX_CLASSES ? cs->load.num_classes : MAX_CLASSES;
    if (classes < 0) classes = 0;
    run_insight_free(cs->insight);
    cs->insight = run_insight_create(classes, (uint64_t)cs->rampup_ms + cs->run_ms + cs->rampdown_ms);
    if (!cs->insight) fatal_printf("parse_init: SHMmalloc failed!\n");

    random_set_seed(&cs->rng, cs->random_seed);
    zipf_free(&cs->dir_zipf);
    zipf_free(&cs->file_zipf);
    cs->dir_zipf = dir_zipf;
    cs->file_zipf = file_zipf;

    // A schedule left over from a run that was RESET must not move this one.
    cs->next_state = CS_NONE;
    cs->advance_at_ms = 0;

    tls_setting_take_effect(cs);
    cs_word_store(&cs->run_state, CS_SYNC);
    init_ssl_locks();
    log_printf(LOG_INIT, "parse:  Load_Generators = %d \n", count);

    // A large run's generators are fibers on a few carrier threads
    // (load_generate.h); a carrier that cannot be started stops the start
    // at the first generator.
    const int32_t carriers = run_carriers(count, cs->load.user_line_speed);
    if (carriers > 0) {
        int error = 0;
        cs->carriers = carrier_pool_create(carriers, &error);
        if (!cs->carriers) {
            error_printf("CreateThread failed: error code is %d\n", error);
            abandon_init(cs);
            buf_printf(&cs->output, "530 Could not start load generator %d of %d: error code is %d\r\n", 0, count,
                       error);
            return HANDLED_REPLIED;
        }
    }
    for (int32_t i = 0; i < count; i++) {
        LoadGenerator* gen = static_cast<LoadGenerator*>(calloc(1, sizeof(LoadGenerator)));
        if (!gen) fatal_printf("parse_init: Can't malloc %d bytes!\n", (int)sizeof(LoadGenerator));
        gen->cs = cs;
        gen->index = i;
        gen->insight = gen_insight_create(classes);
        if (!gen->insight) fatal_printf("parse_init: Can't malloc %d bytes!\n", (int)gen_insight_size(classes));
        int error = 0;
        gen->thread = cs->carriers
                          ? try_create_fiber(cs->carriers, load_generator, gen, LOAD_GENERATOR_STACK_BYTES, &error)
                          : try_create_thread(load_generator, gen, LOAD_GENERATOR_STACK_BYTES, &error);
        if (!gen->thread) {
            gen_insight_free(gen->insight);
            free(gen);
            error_printf("CreateThread failed: error code is %d\n", error);
            abandon_init(cs);
            buf_printf(&cs->output, "530 Could not start load generator %d of %d: error code is %d\r\n", i, count,
                       error);
            return HANDLED_REPLIED;
        }
        {
            ChildLockGuard guard(cs->state_mutex);
            gen->next = cs->generators;
            cs->generators = gen;
        }
    }

    // A generator registers within moments of its start.  While some have
    // not, the log says every START_REPORT_MS how many have, so that an
    // INIT that does not answer shows what it waits for.
    const double started_ms = clock_now_ms();
    double report_at_ms = started_ms + START_REPORT_MS;
    for (;;) {
        int32_t active;
        {
            ChildLockGuard guard(cs->state_mutex);
            active = cs->active_generators;
            log_printf(LOG_INIT, "Active Clients: %d\n", active);
        }
        sleep_ms(100);
        if (active >= count) break;
        if (clock_now_ms() >= report_at_ms) {
            error_printf("parse_init: %d of %d Load Generators have started after %.0f s\n", active, count,
                         (clock_now_ms() - started_ms) / 1000.0);
            report_at_ms += START_REPORT_MS;
        }
    }

    if (cs->auto_advance != 0) start_run(cs);
    return HANDLED_OK;
}

int32_t parse_dorampup(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "DORAMPUP", 1, "DORAMPUP");
    if (r != HANDLED_OK) return r;
    if (cs->run_state != CS_SYNC) {
        buf_printf(&cs->output, "500 Not in SYNC mode\r\n");
        return HANDLED_OK;
    }
    start_run(cs);
    return HANDLED_OK;
}

int32_t parse_dorun(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "DORUN", 1, "DORUN");
    if (r != HANDLED_OK) return r;
    int32_t before = cs->run_state;
    if (before == CS_SYNC || before == CS_RAMPUP) {
        if (before == CS_SYNC) run_insight_start(cs->insight, clock_now_ms());
        set_state(cs, CS_RUN);
        if (before == CS_SYNC) open_start_gate(cs);
    } else {
        buf_printf(&cs->output, "500 Not in SYNC mode\r\n");
    }
    return HANDLED_OK;
}

int32_t parse_dorampdown(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "DORAMPDOWN", 1, "DORAMPDOWN");
    if (r != HANDLED_OK) return r;
    if (cs->run_state == CS_RUN) {
        set_state(cs, CS_RAMPDOWN);
    } else {
        buf_printf(&cs->output, "500 Not in RUN mode\r\n");
    }
    return HANDLED_OK;
}

int32_t parse_doshutdown(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "DOSHUTDOWN", 1, "DOSHUTDOWN");
    if (r != HANDLED_OK) return r;
    if (cs->run_state == CS_RUN || cs->run_state == CS_RAMPDOWN) {
        set_state(cs, CS_SHUTDOWN);
        stop_generators(cs, false);  // ends the operations under way
    } else {
        buf_printf(&cs->output, "500 Not in RUN mode\r\n");
    }
    return HANDLED_OK;
}

int32_t parse_waitadv(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "WAITADV", 2, "WAITADV [mode]");
    if (r != HANDLED_OK) return r;
    const char* mode = tokens->token[1];
    int32_t value = -1;
    for (int32_t i = 0; i <= CS_NONE; i++) {
        if (strcasecmp(mode, run_state_names[i]) == 0) {
            value = i;
            break;
        }
    }
    if (value <= CS_ERROR) {
        buf_printf(&cs->output, "404 Invalid option: %.*s\r\n", MODE_ECHO_MAX, mode);
        return HANDLED_REPLIED;
    }
    if (cs->auto_advance == 0) {
        buf_printf(&cs->output, "405 Auto Advance is not enabled\r\n");
        return HANDLED_REPLIED;
    }
    if (cs->run_state < CS_RAMPUP) {
        buf_printf(&cs->output, "406 Not running\r\n");
        return HANDLED_REPLIED;
    }
    if (value > cs->run_state && value != CS_NONE) {
        // Answered by the timed advance ("200 OK\n") once the state is reached.
        cs->wait_state = value;
        cs->input_mode = 2;
        return HANDLED_DEFERRED;
    }
    cs->wait_state = 0;
    return HANDLED_OK;
}
