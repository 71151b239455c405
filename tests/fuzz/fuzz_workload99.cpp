// WORKLOAD99 argument lists: the input is the rest of a command line after
// the keyword.  An accepted workload is then turned into a request deck the
// way a run does it, and every generated text must fit its field.  One
// connection record serves the whole run (each command replaces the
// workload of the one before, as a second WORKLOAD99 does); its decks are
// made anew for every input.
#include "fuzz_support.h"

#include "abstract.h"
#include "load.h"
#include "load_generate.h"
#include "random.h"

namespace {

// A run builds the directory table over MAX_DIR rows; the fuzzer keeps it
// small (the deck's texts depend on the directory numbers' width only).
constexpr int32_t MAX_TABLE_ROWS = 4096;

bool terminated_within(const char* field, size_t size) { return memchr(field, '\0', size) != nullptr; }

const char* text_or_empty(const char* s) { return s ? s : ""; }

// The texts of an entry as they are meant to be, uncut.
void check_whole(const UrlEntry& e, const Workload& w) {
    char tail[128];
    snprintf(tail, sizeof tail, "/file_set/dir%05d/class%01d_%01d", e.dir, e.klass, e.file);
    std::string url, body;
    const char* script = nullptr;
    switch (e.dynamic) {
    case 0: url = std::string(text_or_empty(w.url_root)) + tail; break;
    case 1: script = text_or_empty(w.dyn_get_script_url); break;
    case 3: script = text_or_empty(w.dyn_cookie_script_url); break;
    case 4: script = text_or_empty(w.dyn_cgi_script_url); break;
    case 2: {
        std::string target = text_or_empty(w.dynamic_url);
        size_t mark = target.find('?');
        char form[128];
        snprintf(form, sizeof form, "/file_set/&dir=%05d&class=%01d&num=%01d&client=", e.dir, e.klass, e.file);
        body = "urlroot=" + (mark == std::string::npos ? std::string() : target.substr(mark + 1)) + form;
        url = target.substr(0, mark);
        if (body != e.post_body) abort();
        break;
    }
    default: abort();
    }
    if (script) url = std::string(script) + (strchr(script, '?') ? "" : "?") + tail;
    if (url != e.url) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::init_process();
    std::string line = "WORKLOAD99 ";
    line.append(reinterpret_cast<const char*>(data), size);
    line.push_back('\n');
    CommandTokens* tokens = nullptr;
    if (tokenize_command(line.c_str(), &tokens) <= 0) return 0;
    if (strcasecmp(tokens->token[0], "WORKLOAD99") != 0) {
        free_command_tokens(tokens);
        return 0;
    }

    static ClientState* cs = client_state_create(fuzz::config(), -1);
    cs->output.len = 0;
    cs->output.start = 0;
    thread_context()->reply_sink = &cs->output;
    int32_t r = parse_user_workload99(tokens, cs);
    free_command_tokens(tokens);
    if (r != HANDLED_OK && r != HANDLED_REPLIED) abort();
    if (r == HANDLED_REPLIED && cs->output.len == 0) abort();  // a refusal says why

    const Workload& w = cs->load;
    if (r == HANDLED_OK) {
        if (w.num_classes < 1 || w.num_classes > DECK_CLASSES) abort();
        for (int32_t i = 0; i < w.num_classes; i++) {
            if (!w.classes[i] || w.classes[i]->index != i) abort();
        }
        for (int a = 0; a < 3; a++) {
            if (w.expired_low[a] > w.expired_high[a] && w.expired_low[a] <= 359) abort();
        }
        // The deck of a run.
        if (!cs->state_mutex) cs->state_mutex = CreateChild();
        if (!cs->start_gate) cs->start_gate = CreateChild();
        const int32_t capacity = cs->next_deck.capacity;
        url_deck_release(&cs->next_deck);
        url_deck_init(&cs->next_deck, capacity);
        const int32_t pool = cs->free_entries.capacity;
        url_deck_release(&cs->free_entries);
        url_deck_init(&cs->free_entries, pool);
        random_set_seed(&cs->rng, 2);
        int32_t rows = w.max_dir < MAX_TABLE_ROWS ? w.max_dir : MAX_TABLE_ROWS;
        orvim_zipf_setup(&cs->dir_zipf, &cs->rng, rows, 1.0);
        orvim_zipf_setup(&cs->file_zipf, &cs->rng, 9, 1.0);
        if (workload_deck_entries(&w, cs->next_deck.capacity) <= 0) abort();  // the command checked this
        generate_deck(cs);
        if (cs->next_deck.count <= 0 || cs->next_deck.count > cs->next_deck.capacity) abort();
        for (int32_t i = 0; i < cs->next_deck.count; i++) {
            const UrlEntry* e = cs->next_deck.entries[i];
            if (!terminated_within(e->url, e->url_capacity) || !terminated_within(e->path, e->path_capacity) ||
                !terminated_within(e->post_body, e->post_body_capacity)) {
                abort();
            }
            if (e->klass < 0 || e->klass >= w.num_classes || e->file < 0 || e->file > 8) abort();
            if (e->dynamic < 0 || e->dynamic > 4) abort();
            // The command refuses URLs that would not hold the file-set tail:
            // an accepted workload produces every text whole.
            if (rows == w.max_dir) check_whole(*e, w);
        }
    }
    thread_context()->reply_sink = nullptr;
    return 0;
}
