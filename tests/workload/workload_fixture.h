// A connection record set up the way INIT leaves it for the deck: mutexes,
// run seed and Zipf tables; command lines run through the dispatcher's
// tokenizer; replies read back from the connection's output.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client.h"
#include "client_state.h"
#include "command_line.h"
#include "handlers.h"
#include "test_connection.h"
#include "load.h"
#include "load_generate.h"
#include "parse.h"
#include "random.h"
#include "util.h"

struct DeckState {
    std::unique_ptr<TestConnection> connection;
    ClientState* cs = nullptr;

    // deck_size and cache_size as -s and -S would set them.
    void open(int32_t deck_size, int32_t cache_size = 10, int32_t max_dir = 20, int32_t seed = 2) {
        connection.reset(new TestConnection(deck_size, cache_size));
        cs = connection->cs;
        ASSERT_NE(cs, nullptr);
        cs->state_mutex = CreateChild();
        cs->start_gate = CreateChild();
        random_set_seed(&cs->rng, seed);
        orvim_zipf_setup(&cs->dir_zipf, &cs->rng, max_dir, 1.0);
        orvim_zipf_setup(&cs->file_zipf, &cs->rng, 9, 1.0);
    }
    void close() {
        connection.reset();
        cs = nullptr;
    }
    ~DeckState() { close(); }

    // Runs one command line through the tokenizer and the handler list;
    // returns the handler's result (-1: no token).
    int32_t command(const std::string& line) { return run_command_line(cs, line); }
    // Everything written to the connection so far; the buffer is emptied.
    std::string replies() { return take_replies(cs); }
};

// A generator record with its two caches, as its thread sets them up.
struct GeneratorCaches {
    LoadGenerator gen{};
    explicit GeneratorCaches(ClientState* cs, int32_t cache_size) {
        gen.cs = cs;
        url_deck_init(&gen.url_cache, cache_size);
        url_deck_init(&gen.free_cache, cache_size);
    }
    ~GeneratorCaches() {
        url_deck_release(&gen.url_cache);
        url_deck_release(&gen.free_cache);
    }
};

// A WORKLOAD99 line: the given roots and fractions, 20 directories, and the
// classes as name/probability pairs.
inline std::string workload99_line(const std::string& classes, const std::string& dynamic = "0",
                                   const std::string& post = "0", const std::string& cookie = "0",
                                   const std::string& cgi = "0") {
    return "WORKLOAD99 http://srv/root /cgi/post?x=1 /cgi/get /cgi/cookie? /cgi/cgi 20 9 " + dynamic + " " + post +
           " " + cookie + " " + cgi + " 0.5 5 800 400 10,100 " + classes;
}
