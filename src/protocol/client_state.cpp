// The connection record: creation with its defaults and release of
// everything it owns.
#include "client_state.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "client_config.h"
#include "fiber.h"
#include "load_generate.h"
#include "load_workload.h"
#include "random.h"
#include "run_insight.h"
#include "util.h"

// Connection numbers, process-wide, from 0.
static int32_t next_connection_id = 0;

ClientState* client_state_create(ClientConfig* config, int sock) {
    ClientState* cs = static_cast<ClientState*>(calloc(1, sizeof(ClientState)));
    if (!cs) fatal_printf("Error allocating %d bytes\n", (int)sizeof(ClientState));

    int32_t deck_size = config ? config->deck_size : 100;
    if (deck_size < 1) deck_size = 1;

    cs->run_state = CS_SETUP;
    cs->sock = sock;
    cs->id = next_connection_id++;
    cs->config = config;
    cs->write_fd = -1;  // descriptor 0 is a real descriptor: "none" must not be 0
    cs->generator_count = 2;
    cs->rampup_ms = 3000;
    cs->run_ms = 5000;
    cs->rampdown_ms = 0;
    cs->load.load_value = 10.0;
    cs->random_seed = 2;
    cs->http_level = 11;
    cs->abortive_close = 0;
    cs->next_state = CS_NONE;
    cs->wait_slot = -1;
    cs->http_view.run_state = &cs->run_state;
    cs->http_view.last_ad = &cs->last_ad;
    cs->http_view.expired_low = cs->load.expired_low;
    cs->http_view.expired_high = cs->load.expired_high;
    url_deck_init(&cs->deck, deck_size);
    url_deck_init(&cs->next_deck, deck_size);
    url_deck_init(&cs->free_entries, 2 * deck_size);

    char text[512];
    cs->select_event = socket_event_create();
    if (!cs->select_event) {
        fatal_printf("Unable to create control socket select event - %s\n", system_error_text(text, sizeof text, errno));
    }
    cs->stop_event = event_create(true, false);
    if (!cs->stop_event) {
        fatal_printf("Unable to create control socket stop event - %s\n", system_error_text(text, sizeof text, errno));
    }
    return cs;
}

void client_state_join_generators(ClientState* cs) {
    for (LoadGenerator* gen = cs->generators; gen; gen = gen->next) {
        thread_close(gen->thread);  // joins the thread, which releases it
        gen->thread = nullptr;
    }
    // Every fiber has been joined: the carriers have nothing left to run.
    carrier_pool_destroy(cs->carriers);
    cs->carriers = nullptr;
}

void client_state_release_generators(ClientState* cs) {
    client_state_join_generators(cs);
    LoadGenerator* gen = cs->generators;
    while (gen) {
        LoadGenerator* next = gen->next;
        gen_insight_free(gen->insight);
        free(gen);
        gen = next;
    }
    cs->generators = nullptr;
}

void client_state_destroy(ClientState* cs) {
    if (!cs) return;

    // A reply still being produced piece by piece owns what its state holds.
    if (cs->output_continuation || cs->continuation_state) {
        if (cs->continuation_cancel) {
            cs->continuation_cancel(cs);
        } else {
            free(cs->continuation_state);
        }
        cs->output_continuation = nullptr;
        cs->continuation_state = nullptr;
        cs->continuation_cancel = nullptr;
    }

    // A file being received keeps what was written so far.
    if (cs->write_fd >= 0) {
        close(cs->write_fd);
        cs->write_fd = -1;
    }

    // The generators have ended (the control loop closes a connection only
    // then).
    client_state_release_generators(cs);

    child_destroy(cs->start_gate);
    cs->start_gate = nullptr;
    child_destroy(cs->state_mutex);
    cs->state_mutex = nullptr;

    free(cs->results);
    cs->results = nullptr;
    cs->results_rows = 0;
    run_insight_free(cs->insight);
    cs->insight = nullptr;

    zipf_free(&cs->dir_zipf);
    zipf_free(&cs->file_zipf);

    url_deck_release(&cs->deck);
    url_deck_release(&cs->next_deck);
    url_deck_release(&cs->free_entries);

    workload_release(&cs->load);

    SSL_CTX_free(cs->tls_ctx);
    cs->tls_ctx = nullptr;
    SSL_CTX_free(cs->run_tls_ctx);
    cs->run_tls_ctx = nullptr;

    socket_event_destroy(cs->select_event);
    cs->select_event = nullptr;
    event_destroy(cs->stop_event);
    cs->stop_event = nullptr;

    free(cs);
}
