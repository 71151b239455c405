// The request deck of a control connection: the shared double-buffered deck,
// the per-generator caches, deck generation with its URLs and form data.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_state.h"
#include "load_workload.h"
#include "load_generate.h"
#include "random.h"
#include "util.h"

const int32_t class_base_size[DECK_CLASSES] = {1024, 10240, 102400, 1024000};
// Zipf index -> file number: the middle file is the most popular.
const int32_t file_order[9] = {4, 3, 5, 2, 6, 1, 7, 8, 0};

void url_deck_init(UrlDeck* deck, int32_t capacity) {
    if (capacity < 0) capacity = 0;
    deck->count = 0;
    deck->capacity = capacity;
    deck->entries = nullptr;
    if (capacity > 0) {
        deck->entries = static_cast<UrlEntry**>(calloc((size_t)capacity, sizeof(UrlEntry*)));
        if (!deck->entries) fatal_printf("Can't SHMmalloc memory!\n");
    }
}

void url_entry_free(UrlEntry* entry) {
    if (!entry) return;
    free(entry->path);
    free(entry->url);
    free(entry->post_body);
    free(entry);
}

void url_deck_release(UrlDeck* deck) {
    for (int32_t i = deck->count - 1; i >= 0; i--) url_entry_free(deck->entries[i]);
    free(deck->entries);
    deck->entries = nullptr;
    deck->count = 0;
    deck->capacity = 0;
}

int32_t workload_deck_entries(const Workload* load, int32_t capacity) {
    int32_t count = 0;
    double cumulative = 0.0;
    int32_t classes = load->num_classes < DECK_CLASSES ? load->num_classes : DECK_CLASSES;
    for (int32_t i = 0; i < classes; i++) {
        if (!load->classes[i]) continue;
        cumulative += load->classes[i]->probability;
        while (count < capacity && (double)count < (double)capacity * cumulative) count++;
    }
    return count;
}

// Room of a text for n characters and its zero (and `extra` bytes more),
// rounded up so that texts of nearly the same length share a size, and
// never more than URL_TEXT_SIZE.
static uint16_t text_room(size_t n, size_t extra) {
    size_t room = (n + 1 + extra + 15) & ~(size_t)15;
    return (uint16_t)(room < (size_t)URL_TEXT_SIZE ? room : (size_t)URL_TEXT_SIZE);
}

// Gives *text room for `need` bytes, keeping what it holds.
static void text_reserve(char** text, uint16_t* capacity, uint16_t need) {
    if (*text && *capacity >= need) return;
    char* grown = static_cast<char*>(realloc(*text, need));
    if (!grown) fatal_printf("Can't SHMmalloc memory!\n");
    if (!*text) grown[0] = '\0';
    *text = grown;
    *capacity = need;
}

// Writes one generated text; a text that does not fit URL_TEXT_SIZE is cut
// there, and said so (the workload commands refuse URLs that cannot hold
// their tails, so this only happens when the workload changed under a run).
// `extra`: bytes the text keeps free behind it.  text holds the first
// URL_TEXT_SIZE - 1 characters (at most) of a text of n, and a zero.
static void store_text(char** field, uint16_t* capacity, size_t extra, const char* what, const char* text, int n) {
    if (n < 0) n = 0;
    if (n >= URL_TEXT_SIZE) {
        log_printf(LOG_WARN, "generate_deck: %s longer than %d characters, cut: %s\n", what, URL_TEXT_SIZE - 1, text);
        n = URL_TEXT_SIZE - 1;
    }
    text_reserve(field, capacity, text_room((size_t)n, extra));
    memcpy(*field, text, (size_t)n + 1);
}

// store_text of a printf format.
static void put_text(char** field, uint16_t* capacity, size_t extra, const char* what, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
static void put_text(char** field, uint16_t* capacity, size_t extra, const char* what, const char* format, ...) {
    char text[URL_TEXT_SIZE];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, URL_TEXT_SIZE, format, args);
    va_end(args);
    store_text(field, capacity, extra, what, text, n);
}

// The decimal digits of v, at least `width` of them (zeros in front).
static char* put_decimal(char* at, uint32_t v, int width) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v > 0);
    for (; width > n; width--) *at++ = '0';
    while (n > 0) *at++ = digits[--n];
    return at;
}

// prefix + "/" (when slash) + "file_set/dir%05d/class%01d_%01d", as put_text
// writes it, without the formatting of printf: every entry of every deck has
// a path and most have such a URL.  A negative number takes put_text.
static void put_file_text(char** field, uint16_t* capacity, const char* what, const char* prefix, bool slash,
                          int32_t dir, int32_t klass, int32_t file) {
    if (dir < 0 || klass < 0 || file < 0) {
        put_text(field, capacity, 0, what, "%s%sfile_set/dir%05d/class%01d_%01d", prefix, slash ? "/" : "", dir,
                 klass, file);
        return;
    }
    // Room for a prefix as long as a text may be and the longest tail; of a
    // longer prefix only the part that is kept is looked at.
    char text[URL_TEXT_SIZE + 64];
    const size_t length = strnlen(prefix, URL_TEXT_SIZE);
    memcpy(text, prefix, length);
    char* at = text + length;
    if (slash) *at++ = '/';
    memcpy(at, "file_set/dir", 12);
    at = put_decimal(at + 12, (uint32_t)dir, 5);
    memcpy(at, "/class", 6);
    at = put_decimal(at + 6, (uint32_t)klass, 1);
    *at++ = '_';
    at = put_decimal(at, (uint32_t)file, 1);
    const int n = (int)(at - text);
    text[n < URL_TEXT_SIZE ? n : URL_TEXT_SIZE - 1] = '\0';
    store_text(field, capacity, 0, what, text, n);
}

static const char* text_or_empty(const char* s) { return s ? s : ""; }

// The URL of a dynamic GET through a script: the file-set tail follows the
// script's own query mark, or a new one.
static void put_script_url(UrlEntry* entry, const char* script, int32_t dir, int32_t klass, int32_t file) {
    if (strchr(script, '?')) {
        put_text(&entry->url, &entry->url_capacity, 0, "url", "%s/file_set/dir%05d/class%01d_%01d", script, dir, klass,
                 file);
    } else {
        put_text(&entry->url, &entry->url_capacity, 0, "url", "%s?/file_set/dir%05d/class%01d_%01d", script, dir, klass,
                 file);
    }
}

void url_entry_fill(UrlEntry* entry, const Workload* load, int32_t klass, int32_t dir, int32_t file, double x) {
    entry->klass = klass;
    entry->file = file;
    entry->dir = dir;
    entry->dynamic = 0;
    // A request that is no POST sends the form data the entry holds; a new
    // entry holds none.
    text_reserve(&entry->post_body, &entry->post_body_capacity, text_room(0, 0));
    int32_t base = (klass >= 0 && klass < DECK_CLASSES) ? class_base_size[klass] : 0;
    entry->size = (file + 1) * base / 10;
    put_file_text(&entry->path, &entry->path_capacity, "path", "", false, dir, klass, file);

    const double D = load->dynamic_fraction;
    const double P = load->post_fraction;
    const double C = load->cookie_fraction;
    const double G = load->cgi_fraction;
    if (x >= D) {
        put_file_text(&entry->url, &entry->url_capacity, "url", text_or_empty(load->url_root), true, dir, klass, file);
    } else if (x <= P) {
        entry->dynamic = 2;
        const char* target = text_or_empty(load->dynamic_url);
        const char* mark = strchr(target, '?');
        if (mark) {
            put_text(&entry->url, &entry->url_capacity, 0, "url", "%.*s", (int)(mark - target), target);
            put_text(&entry->post_body, &entry->post_body_capacity, POST_USER_NUMBER_ROOM, "post_body",
                     "urlroot=%s/file_set/&dir=%05d&class=%01d&num=%01d&client=", mark + 1, dir, klass, file);
        } else {
            put_text(&entry->url, &entry->url_capacity, 0, "url", "%s", target);
            put_text(&entry->post_body, &entry->post_body_capacity, POST_USER_NUMBER_ROOM, "post_body",
                     "urlroot=/file_set/&dir=%05d&class=%01d&num=%01d&client=", dir, klass, file);
        }
    } else if (x <= P + C) {
        entry->dynamic = 3;
        put_script_url(entry, text_or_empty(load->dyn_cookie_script_url), dir, klass, file);
    } else if (x <= (G + C) + P) {
        entry->dynamic = 4;
        put_script_url(entry, text_or_empty(load->dyn_cgi_script_url), dir, klass, file);
    } else {
        entry->dynamic = 1;
        put_script_url(entry, text_or_empty(load->dyn_get_script_url), dir, klass, file);
    }
}

// What one generation reads of the workload, copied under state_mutex so
// that a workload command replacing the strings or classes meanwhile cannot
// pull them away from under the generating thread.
struct DeckRecipe {
    Workload load;   // fractions and class probabilities; strings point below
    WorkloadClass classes[DECK_CLASSES];
    char url_root[URL_TEXT_SIZE];
    char dynamic_url[URL_TEXT_SIZE];
    char get_script[URL_TEXT_SIZE];
    char cookie_script[URL_TEXT_SIZE];
    char cgi_script[URL_TEXT_SIZE];
};

static char* copy_text(char* out, const char* s) {
    snprintf(out, URL_TEXT_SIZE, "%s", text_or_empty(s));
    return out;
}

static void take_recipe(DeckRecipe* r, const Workload* load) {
    memset(&r->load, 0, sizeof r->load);
    r->load.dynamic_fraction = load->dynamic_fraction;
    r->load.post_fraction = load->post_fraction;
    r->load.cookie_fraction = load->cookie_fraction;
    r->load.cgi_fraction = load->cgi_fraction;
    r->load.url_root = copy_text(r->url_root, load->url_root);
    r->load.dynamic_url = copy_text(r->dynamic_url, load->dynamic_url);
    r->load.dyn_get_script_url = copy_text(r->get_script, load->dyn_get_script_url);
    r->load.dyn_cookie_script_url = copy_text(r->cookie_script, load->dyn_cookie_script_url);
    r->load.dyn_cgi_script_url = copy_text(r->cgi_script, load->dyn_cgi_script_url);
    // Only the classes that have a file size take part.
    int32_t classes = load->num_classes < DECK_CLASSES ? load->num_classes : DECK_CLASSES;
    if (load->num_classes > DECK_CLASSES) {
        log_printf(LOG_WARN, "generate_deck: %d classes, only classes 0 to %d have a file size\n", load->num_classes,
                   DECK_CLASSES - 1);
    }
    r->load.num_classes = classes < 0 ? 0 : classes;
    for (int32_t i = 0; i < r->load.num_classes; i++) {
        memset(&r->classes[i], 0, sizeof r->classes[i]);
        r->classes[i].index = i;
        r->classes[i].probability = load->classes[i] ? load->classes[i]->probability : 0.0;
        r->load.classes[i] = &r->classes[i];
    }
}

void generate_deck(ClientState* cs) {
    UrlDeck* spare = &cs->next_deck;
    UrlDeck* pool = &cs->free_entries;
    DeckRecipe recipe;

    child_lock(cs->state_mutex);
    for (int32_t slot = 0; slot < spare->capacity; slot++) {
        UrlEntry* entry;
        if (pool->count > 0) {
            entry = pool->entries[--pool->count];
        } else {
            entry = static_cast<UrlEntry*>(calloc(1, sizeof(UrlEntry)));
            if (!entry) fatal_printf("Can't SHMmalloc memory!\n");
        }
        spare->entries[slot] = entry;
    }
    take_recipe(&recipe, &cs->load);
    child_unlock(cs->state_mutex);

    const int32_t capacity = spare->capacity;
    double cumulative = 0.0;
    for (int32_t i = 0; i < recipe.load.num_classes; i++) {
        cumulative += recipe.classes[i].probability;
        while (spare->count < capacity && (double)spare->count < (double)capacity * cumulative) {
            UrlEntry* entry = spare->entries[spare->count];
            double x = random_real(&cs->rng);
            int32_t rank = zipf_draw(&cs->file_zipf);
            // file_zipf always has nine rows; an unbuilt table gives file 4.
            int32_t file = file_order[(rank >= 0 && rank < 9) ? rank : 0];
            int32_t dir = zipf_draw(&cs->dir_zipf);
            url_entry_fill(entry, &recipe.load, i, dir, file, x);
            spare->count++;
            log_printf(LOG_CONTROL, "  Generated URL %s\n", entry->url);
        }
    }

    log_printf(LOG_CONTROL, "Randomizing Deck\n");
    int32_t n = spare->count;
    for (int32_t j = 0; j < n; j++) {
        int32_t k = n - j;
        int32_t r = random_int(&cs->rng) % k;
        UrlEntry* t = spare->entries[k - 1];
        spare->entries[k - 1] = spare->entries[r];
        spare->entries[r] = t;
    }

    // Probabilities summing to less than 1 leave slots unfilled; their
    // entries go back to the pool (or are released) instead of being
    // overwritten, and so lost, by the next generation of this deck.
    if (spare->count < capacity) {
        child_lock(cs->state_mutex);
        for (int32_t slot = spare->count; slot < capacity; slot++) {
            UrlEntry* entry = spare->entries[slot];
            spare->entries[slot] = nullptr;
            if (pool->count < pool->capacity) {
                pool->entries[pool->count++] = entry;
            } else {
                url_entry_free(entry);
            }
        }
        child_unlock(cs->state_mutex);
    }
}

UrlEntry* get_url_entry(LoadGenerator* gen) {
    UrlDeck* cache = &gen->url_cache;
    if (cache->count > 0) {
        UrlEntry* entry = cache->entries[--cache->count];
        log_printf(LOG_CONTROL, "Url from cache: (class=%d, file=%d, dir=%d, dynamic=%d), %s\n", entry->klass,
                   entry->file, entry->dir, entry->dynamic, entry->url);
        return entry;
    }

    ClientState* cs = gen->cs;
    UrlDeck* pool = &cs->free_entries;
    child_lock(cs->state_mutex);
    log_printf(LOG_CONTROL, "Returning Free cache entries\n");
    while (gen->free_cache.count > 0) {
        UrlEntry* entry = gen->free_cache.entries[--gen->free_cache.count];
        if (pool->count < pool->capacity) {
            pool->entries[pool->count++] = entry;
        } else {
            url_entry_free(entry);
        }
    }

    log_printf(LOG_CONTROL, "Checking deck availability\n");
    while (cs->deck.count == 0) {
        log_printf(LOG_CONTROL, "  Empty Deck\n");
        if (cs->deck_generating) {
            // The generating thread holds start_gate until its deck is
            // ready.  Passing the gate just before it took it only costs
            // another round; the yield lets it get there.
            log_printf(LOG_CONTROL, "  Waiting for Generated Deck\n");
            child_unlock(cs->state_mutex);
            child_lock(cs->start_gate);
            child_unlock(cs->start_gate);
            thread_yield();
            child_lock(cs->state_mutex);
            continue;
        }
        log_printf(LOG_CONTROL, "  Generating Deck\n");
        UrlDeck swapped = cs->deck;
        cs->deck = cs->next_deck;
        cs->next_deck = swapped;
        cs->deck_generating = 1;
        // start_gate serialises the deck generation (the start of a run
        // waits on open_start_gate's condition, not on this mutex).  It is
        // taken only once state_mutex is released, and generate_deck and the
        // end of the generation take state_mutex under it: every thread
        // takes the two in that order, so the pair can never deadlock.
        child_unlock(cs->state_mutex);
        child_lock(cs->start_gate);
        generate_deck(cs);
        child_lock(cs->state_mutex);
        cs->deck_generating = 0;
        child_unlock(cs->start_gate);
        if (cs->deck.count == 0 && cs->next_deck.count == 0) {
            // The workload puts no request into a deck (no classes, or
            // probabilities that fill no slot): there is nothing to hand out.
            log_printf(LOG_WARN, "get_url_entry: the workload yields an empty deck\n");
            child_unlock(cs->state_mutex);
            return nullptr;
        }
    }

    if (cache->capacity < 1) {
        // No cache to fill: hand out the deck's top entry itself.
        UrlEntry* entry = cs->deck.entries[--cs->deck.count];
        child_unlock(cs->state_mutex);
        return entry;
    }
    while (cache->count < cache->capacity && cs->deck.count > 0) {
        cache->entries[cache->count++] = cs->deck.entries[--cs->deck.count];
    }
    child_unlock(cs->state_mutex);
    return cache->entries[--cache->count];
}

void release_url_entry(LoadGenerator* gen, UrlEntry* entry) {
    if (!entry) return;
    UrlDeck* cache = &gen->free_cache;
    if (cache->count < cache->capacity) {
        cache->entries[cache->count++] = entry;
    } else {
        url_entry_free(entry);
    }
}
