// The workload commands of a control connection: WORKLOAD99 (the whole
// workload on one line), WORKLOAD (classes from a file), LOAD, and their
// registration together with RESULTS.
#include "load.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_state.h"
#include "load_generate.h"
#include "parse.h"
#include "results_report.h"
#include "util.h"

static const char* const WORKLOAD99_USAGE =
    "WORKLOAD99 [URL_ROOT] [DYNAMIC_ROOT] [DYN_GET_SCRIPT] [DYN_COOKIE_SCRIPT] [DYN_CGI_SCRIPT] [MAX_DIR] [MAX_FILE] "
    "[DYNAMIC] [POST] [COOKIE] [PCT_KA] [REQUESTS_PER_KA] [USER_LINE_SPEED] [USER_SPEED_LIMIT] [EXPIRED_LIST] "
    "[[classname prob] ... ]";

int register_load_handlers() {
    add_request_handler(parse_user_workload99);
    add_request_handler(parse_workload);
    add_request_handler(parse_load);
    add_request_handler(parse_results);
    return 0;
}


// Longest text a deck entry appends to the workload's URLs: the file-set
// tail "/file_set/dir%05d/class%01d_%01d" for the widest directory number
// (classes and files have one digit).
static int32_t dir_digits(int32_t max_dir) {
    int64_t largest = (int64_t)max_dir - 1;   // directories 0 .. max_dir - 1
    int32_t digits = 1;
    for (int64_t v = largest; v >= 10; v /= 10) digits++;
    return digits < 5 ? 5 : digits;
}

static int32_t file_set_tail(int32_t max_dir) {
    return (int32_t)strlen("/file_set/dir") + dir_digits(max_dir) + (int32_t)strlen("/class0_0");
}

// The form data of a POST: "urlroot=<after ?>/file_set/&dir=%05d&class=%01d&
// num=%01d&client=" and the user number appended at each use.
static int32_t post_body_length(const char* dynamic_url, int32_t max_dir) {
    const char* mark = strchr(dynamic_url, '?');
    int32_t query = mark ? (int32_t)strlen(mark + 1) : 0;
    return (int32_t)strlen("urlroot=") + query + (int32_t)strlen("/file_set/&dir=") + dir_digits(max_dir) +
           (int32_t)strlen("&class=0&num=0&client=") + POST_USER_NUMBER_ROOM;
}

// Refuses a URL that cannot hold what the deck appends to it: 1 when all
// fit, else 2 with the reply written.
static int32_t check_url_room(ClientState* cs, char* const* token, int32_t max_dir) {
    static const char* const names[5] = {"URL_ROOT", "DYNAMIC_ROOT", "DYN_GET_SCRIPT", "DYN_COOKIE_SCRIPT",
                                         "DYN_CGI_SCRIPT"};
    const int32_t limit = URL_TEXT_SIZE - 1;
    const int32_t tail = file_set_tail(max_dir);
    for (int32_t i = 0; i < 5; i++) {
        const char* url = token[1 + i];
        int32_t length = (int32_t)strlen(url);
        int32_t room = limit - tail;           // static URLs and scripts with a "?"
        if (i == 1) {
            // POSTs go to the part before the "?", the rest rides in the
            // form data.
            const char* mark = strchr(url, '?');
            int32_t target = mark ? (int32_t)(mark - url) : length;
            int32_t body = post_body_length(url, max_dir);
            // The deck keeps the whole text as well (its copy holds 255).
            if (target <= limit && body <= limit && length <= limit) continue;
            buf_printf(&cs->output,
                       "430 ERROR: %s too long: its POST target and form data must fit in %d characters\r\n",
                       names[i], limit);
            return 2;
        }
        if (i >= 2 && !strchr(url, '?')) room--;  // the script form adds a "?"
        if (length > room) {
            buf_printf(&cs->output, "430 ERROR: %s too long: %d characters, at most %d fit the generated URLs\r\n",
                       names[i], length, room < 0 ? 0 : room);
            return 2;
        }
    }
    return 1;
}

static char* copy_or_die(const char* text, const char* message) {
    char* copy = strdup(text);
    if (!copy) fatal_printf("%s", message);
    return copy;
}

int32_t parse_user_workload99(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "WORKLOAD99", 0, WORKLOAD99_USAGE);
    if (r != HANDLED_OK) return r;

    // Everything is checked before anything of the workload changes.
    const int32_t count = tokens->count;
    char* const* token = tokens->token;
    const int32_t pair_tokens = count - 17;
    int32_t expired_a = 0, expired_b = 0;
    if (count < 20 || pair_tokens % 2 != 0 || pair_tokens / 2 > MAX_CLASSES ||
        sscanf(token[16], "%d,%d", &expired_a, &expired_b) != 2) {
        buf_printf(&cs->output, "400 USAGE: %s\r\n", WORKLOAD99_USAGE);
        return HANDLED_REPLIED;
    }
    const int32_t pairs = pair_tokens / 2;
    const int32_t max_dir = atoi(token[6]);

    // The new classes, checked as the deck would use them.
    Workload candidate;
    memset(&candidate, 0, sizeof candidate);
    WorkloadClass candidate_classes[MAX_CLASSES];
    memset(candidate_classes, 0, sizeof candidate_classes);
    candidate.num_classes = pairs;
    for (int32_t i = 0; i < pairs; i++) {
        candidate_classes[i].probability = atof(token[18 + 2 * i]);
        candidate.classes[i] = &candidate_classes[i];
    }
    if (workload_check_classes(cs, &candidate) != 1) return HANDLED_REPLIED;
    if (check_url_room(cs, token, max_dir) != 1) return HANDLED_REPLIED;

    // Accepted: build the new values, then replace the old ones in one step.
    char* strings[5];
    static const char* const alloc_messages[5] = {
        "parse_user_workload99: Can't SHMmalloc space for url_root!\n",
        "parse_user_workload99: Can't SHMmalloc space for dynamic_url!\n",
        "parse_user_workload99: Can't SHMmalloc space for dyn_get_script_url!\n",
        "parse_user_workload99: Can't SHMmalloc space for dyn_cookie_script_url!\n",
        "parse_user_workload98: Can't SHMmalloc space for dyn_cgi_script_url!\n",
    };
    for (int32_t i = 0; i < 5; i++) strings[i] = copy_or_die(token[1 + i], alloc_messages[i]);

    WorkloadClass* classes[MAX_CLASSES] = {};
    for (int32_t i = 0; i < pairs; i++) {
        WorkloadClass* c = static_cast<WorkloadClass*>(calloc(1, sizeof(WorkloadClass)));
        if (!c) fatal_printf("parse_user_workload99: Can't SHMmalloc entry for class!\n");
        c->name = copy_or_die(token[17 + 2 * i], "parse_user_workload99: Can't SHMmalloc entry for class!\n");
        c->probability = atof(token[18 + 2 * i]);
        c->index = i;
        classes[i] = c;
    }

    const double dynamic = atof(token[8]);
    const double pct_ka = atof(token[12]);
    const int32_t per_ka = atoi(token[13]);
    int32_t requests_per_keepalive = 0;
    double pct_keepalive = 0.0;
    if (pct_ka > 0) {
        // Share of connections that are kept alive when a fraction pct_ka
        // of the requests travels on connections of per_ka requests each.
        requests_per_keepalive = per_ka;
        pct_keepalive = 100.0 * pct_ka / (per_ka - per_ka * pct_ka + pct_ka);
    }

    // Advertisement numbers run 0 .. 359; each expired window is 25 long.
    // A start near the top of the number range ends its window there.
    auto window_end = [](int32_t start) { return start > INT32_MAX - 24 ? INT32_MAX : start + 24; };
    int32_t low[3], high[3];
    if ((int64_t)expired_b + 24 > 359) {
        low[0] = 0, high[0] = expired_b - 336;
        low[1] = expired_a, high[1] = window_end(expired_a);
        low[2] = expired_b, high[2] = 359;
    } else {
        low[0] = expired_a, high[0] = window_end(expired_a);
        low[1] = expired_b, high[1] = expired_b + 24;
        low[2] = expired_b, high[2] = expired_b + 24;
    }

    Workload* w = &cs->load;
    char* old_strings[5];
    WorkloadClass* old_classes[MAX_CLASSES];
    {
        // Generators of a running deck copy what they need under this
        // mutex; none exists before the first INIT.
        ChildMutex* m = cs->state_mutex;
        if (m) child_lock(m);
        old_strings[0] = w->url_root, w->url_root = strings[0];
        old_strings[1] = w->dynamic_url, w->dynamic_url = strings[1];
        old_strings[2] = w->dyn_get_script_url, w->dyn_get_script_url = strings[2];
        old_strings[3] = w->dyn_cookie_script_url, w->dyn_cookie_script_url = strings[3];
        old_strings[4] = w->dyn_cgi_script_url, w->dyn_cgi_script_url = strings[4];
        w->max_dir = max_dir;
        w->max_file = atoi(token[7]);
        w->dynamic_fraction = dynamic;
        w->post_fraction = atof(token[9]) * w->dynamic_fraction;
        w->cookie_fraction = atof(token[10]) * w->dynamic_fraction;
        w->cgi_fraction = atof(token[11]) * w->dynamic_fraction;
        w->requests_per_keepalive = requests_per_keepalive;
        w->pct_keepalive = pct_keepalive;
        w->user_line_speed = atof(token[14]) * 0.125;
        w->user_speed_limit = atof(token[15]) * 0.125;
        for (int32_t i = 0; i < 3; i++) {
            w->expired_low[i] = low[i];
            w->expired_high[i] = high[i];
        }
        workload_swap_classes(w, classes, pairs, old_classes);
        if (m) child_unlock(m);
    }
    for (int32_t i = 0; i < 5; i++) free(old_strings[i]);
    workload_release_class_table(old_classes);

    log_printf(LOG_INFO, "url_root = '%s'\n", w->url_root);
    log_printf(LOG_INFO, "dynamic_url = '%s'\n", w->dynamic_url);
    log_printf(LOG_INFO, "dyn_get_script_url = '%s'\n", w->dyn_get_script_url);
    log_printf(LOG_INFO, "dyn_cookie_script_url = '%s'\n", w->dyn_cookie_script_url);
    log_printf(LOG_INFO, "dyn_cgi_script_url = '%s'\n", w->dyn_cgi_script_url);
    log_printf(LOG_INFO, "parse_user_workload99(): requests_per_keepalive=%d, pct_ka=%f, load.pct_keepalive=%f\n",
               w->requests_per_keepalive, pct_ka, w->pct_keepalive);
    log_printf(LOG_INFO, "parse_user_workload99(): user_line_speed=%.0f, user_speed_limit=%.0f\n",
               w->user_line_speed, w->user_speed_limit);
    return HANDLED_OK;
}

int32_t parse_workload(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "WORKLOAD", 2, "WORKLOAD [file]");
    if (r != HANDLED_OK) return r;
    return load_workload_file(cs, tokens->token[1]);
}

int32_t parse_load(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "LOAD", 2, "LOAD [val]");
    if (r != HANDLED_OK) return r;
    cs->load.load_value = atof(tokens->token[1]);
    return HANDLED_OK;
}

int32_t parse_results(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "RESULTS", 1, "RESULTS");
    if (r != HANDLED_OK) return r;
    return results_report_start(cs) == 1 ? HANDLED_OK : HANDLED_REPLIED;
}
