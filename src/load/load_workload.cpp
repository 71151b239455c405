// The workload file of the WORKLOAD command: key: value lines describing the
// classes, their directories of numbered files and the access lists over
// them.
#include "load_workload.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client_config.h"
#include "client_state.h"
#include "load_generate.h"
#include "random.h"
#include "util.h"
#include "work_file.h"

namespace {

constexpr int WORKLOAD_LINE_SIZE = 4096;   // lines of up to 4095 characters

char* copy_or_die(const char* text) {
    char* copy = strdup(text);
    if (!copy) fatal_printf("workload_file_init: Can't malloc %d bytes\n", (int)strlen(text) + 1);
    return copy;
}

void directory_release(UrlDirectory* d) {
    free(d->base_url);
    if (d->names) {
        for (int32_t i = 0; i < d->name_count; i++) free(d->names[i].name);
        free(d->names);
    }
    free(d->uniform_list);
    free(d->poisson_list);
    memset(d, 0, sizeof *d);
}

void class_dirs_release(WorkloadClass* c) {
    if (c->dirs) {
        for (int32_t i = 0; i < c->num_dirs; i++) directory_release(&c->dirs[i]);
        free(c->dirs);
    }
    c->dirs = nullptr;
    c->num_dirs = 0;
}

// What the reader knows besides the classes it fills in.
struct FileReader {
    Workload* workload;
    int32_t line_number;
    int32_t class_names;          // Class Name lines so far
    WorkloadClass* current;       // class of the last Class Name line
    int32_t dirs_started;         // Base URL lines of the current class
    UrlDirectory* directory;      // directory of the last Base URL line
    int32_t classes_given;        // value of a Number Of Classes line, 0: none
    int32_t classes_line;         // its line number
    double total;                 // sum of the Probability values
    bool keepalive_given;         // a Keep-Alive line was read
    int64_t names;                // file names the directories ask for
    bool opened;                  // the file could be opened
};

// A line error: the numbered message on the connection (and in the log);
// the reader stops at once.
int32_t line_error(const char* format, int32_t line) __attribute__((format(printf, 1, 0)));
int32_t line_error(const char* format, int32_t line) {
    log_printf(LOG_REPLY | LOG_WARN, format, line);
    return 2;
}

// The messages of the line errors.
const char* const E405 = "405 Line %d: Operation must be (GET|HEAD|POST)\n";
const char* const E406 = "406 Line %d: Unable to parse line\n";
const char* const E407 = "407 Line %d: Number of Classes must be positive\n";
const char* const E408 = "408 Line %d: Probability must be positive\n";
const char* const E409 = "409 Line %d: URL Info Type must be (EXPLICIT_URL|MULTIDIR_URL)\n";
const char* const E410 = "410 Line %d: URL is only valid for EXPLICIT_URL\n";
const char* const E411 = "411 Line %d: Size Range is only valid for MULTIDIR_URL\n";
const char* const E412 = "412 Line %d: Incorrect arguments for Size Range\n";
const char* const E413 = "413 Line %d: Number Of Directories is only valid for MULTIDIR_URL\n";
const char* const E414 = "414 Line %d: Number Of Directories must be positive\n";
const char* const E415 = "415 Line %d: Base URL is only valid for MULTIDIR_URL\n";
const char* const E416 = "416 Line %d: Number Range is only valid for MULTIDIR_URL\n";
const char* const E417 = "417 Line %d: Incorrect arguments for Number Range\n";
const char* const E418 = "418 Line %d: Acccess Fraction is only valid for MULTIDIR_URL\n";
const char* const E419 = "419 Line %d: Acccess Type must be (UNIFORM|POISSON)\n";
// Lines that have no record to act on, and values no list can be built from.
const char* const E422 = "422 Line %d: no Class Name line before this class key\n";
const char* const E423 = "423 Line %d: no Base URL line before this directory key\n";
const char* const E424 = "424 Line %d: more Base URL lines than Number Of Directories\n";
const char* const E425 = "425 Line %d: more than 100 Class Name lines\n";
const char* const E426 = "426 Line %d: Number Of Classes is larger than the number of Class Name lines\n";
const char* const E427 = "427 Line %d: Access Fraction must be a number not above 1.0\n";
const char* const E428 = "428 Line %d: Number Range must hold from 1 to 2147483647 numbers\n";
const char* const E429 = "429 Line %d: not enough memory for what this line asks for\n";
const char* const E433 = "433 Line %d: more than 1000000 file names in the directories of this file\n";

// File names one workload file may ask for in all: every name is made and
// kept as its own text, so an unbounded Number Range would stall the control
// thread and exhaust the memory.
constexpr int64_t MAX_FILE_NAMES = 1000000;

bool is_multidir(const WorkloadClass* c) { return c->url_info_type == 1; }

// The keys of the file.  The class keys (Probability up to Base URL) act on
// the class of the last Class Name line, the directory keys on the directory
// of the class's last Base URL line.
enum FileKey {
    KEY_UNKNOWN,
    KEY_NUMBER_OF_CLASSES,
    KEY_CLASS_NAME,
    KEY_KEEP_ALIVE,
    KEY_PROBABILITY,
    KEY_OPERATION,
    KEY_ACCESS_SPEED,
    KEY_VALIDATE,
    KEY_URL_INFO_TYPE,
    KEY_URL,
    KEY_SIZE_RANGE,
    KEY_NUMBER_OF_DIRECTORIES,
    KEY_BASE_URL,
    KEY_NUMBER_RANGE,
    KEY_ACCESS_FRACTION,
    KEY_ACCESS_TYPE,
};

struct KeyName {
    const char* text;
    FileKey key;
};

const KeyName KEY_NAMES[] = {
    {"Number Of Classes", KEY_NUMBER_OF_CLASSES},
    {"Class Name", KEY_CLASS_NAME},
    {"Keep-Alive", KEY_KEEP_ALIVE},
    {"Probability", KEY_PROBABILITY},
    {"Operation", KEY_OPERATION},
    {"Access Speed (bytes/sec)", KEY_ACCESS_SPEED},
    {"Access Speed", KEY_ACCESS_SPEED},
    {"Validate", KEY_VALIDATE},
    {"URL Info Type", KEY_URL_INFO_TYPE},
    {"URL", KEY_URL},
    {"Size Range (bytes)", KEY_SIZE_RANGE},
    {"Size Range", KEY_SIZE_RANGE},
    {"Number Of Directories", KEY_NUMBER_OF_DIRECTORIES},
    {"Base URL", KEY_BASE_URL},
    {"Number Range", KEY_NUMBER_RANGE},
    {"Access Fraction", KEY_ACCESS_FRACTION},
    {"Access Type", KEY_ACCESS_TYPE},
};

FileKey find_key(const char* key) {
    for (const KeyName& k : KEY_NAMES) {
        if (strcasecmp(key, k.text) == 0) return k.key;
    }
    return KEY_UNKNOWN;
}

bool is_class_key(FileKey key) { return key >= KEY_PROBABILITY && key <= KEY_BASE_URL; }

// The position of a keyword value in `names`, compared ignoring case; -1
// when it is none of them.
template <size_t N>
int32_t keyword_value(const char* value, const char* const (&names)[N]) {
    for (size_t i = 0; i < N; i++) {
        if (strcasecmp(value, names[i]) == 0) return (int32_t)i;
    }
    return -1;
}

const char* const OPERATIONS[] = {"GET", "HEAD", "POST"};         // 1, 2, 3
const char* const URL_INFO_TYPES[] = {"EXPLICIT_URL", "MULTIDIR_URL"};
const char* const ACCESS_TYPES[] = {"UNIFORM", "POISSON"};

// One key and its value.  Returns 1 to go on, 2 after a line error.
int32_t apply_key(FileReader* r, const char* key_text, const char* value) {
    Workload* w = r->workload;
    const int32_t line = r->line_number;
    const FileKey key = find_key(key_text);
    WorkloadClass* c = r->current;
    UrlDirectory* d = r->directory;
    if (is_class_key(key) && !c) return line_error(E422, line);

    switch (key) {
    case KEY_UNKNOWN:
        return 1;  // ignored
    case KEY_NUMBER_OF_CLASSES: {
        int32_t n = atoi(value);
        if (n <= 0) return line_error(E407, line);
        w->num_classes = n;
        r->classes_given = n;
        r->classes_line = line;
        return 1;
    }
    case KEY_CLASS_NAME: {
        if (r->class_names >= MAX_CLASSES) return line_error(E425, line);
        WorkloadClass* fresh = static_cast<WorkloadClass*>(calloc(1, sizeof(WorkloadClass)));
        if (!fresh) fatal_printf("workload_file_init: Can't malloc entry for class!\n");
        fresh->name = copy_or_die(value);
        fresh->index = r->class_names;
        w->classes[r->class_names++] = fresh;
        r->current = fresh;
        r->dirs_started = 0;
        r->directory = nullptr;
        return 1;
    }
    case KEY_KEEP_ALIVE:
        w->requests_per_keepalive = atoi(value);
        r->keepalive_given = true;
        return 1;
    case KEY_PROBABILITY: {
        double p = atof(value);
        if (!(p > 0.0)) return line_error(E408, line);
        c->probability = p;
        r->total += p;
        c->cumulative = r->total;
        return 1;
    }
    case KEY_OPERATION: {
        int32_t v = keyword_value(value, OPERATIONS);
        if (v < 0) return line_error(E405, line);
        c->operation = v + 1;
        return 1;
    }
    case KEY_ACCESS_SPEED:
        c->access_speed = strcasecmp(value, "Inf") == 0 ? -1 : atoi(value);
        return 1;
    case KEY_VALIDATE:
        c->validate = atoi(value);
        return 1;
    case KEY_URL_INFO_TYPE: {
        int32_t v = keyword_value(value, URL_INFO_TYPES);
        if (v < 0) return line_error(E409, line);
        c->url_info_type = v;
        return 1;
    }
    case KEY_URL:
        if (is_multidir(c)) return line_error(E410, line);
        free(c->url);
        c->url = copy_or_die(value);
        return 1;
    case KEY_SIZE_RANGE: {
        if (!is_multidir(c)) return line_error(E411, line);
        int32_t a, b, e;
        if (sscanf(value, "%d %d %d", &a, &b, &e) != 3) return line_error(E412, line);
        c->size_range[0] = a;
        c->size_range[1] = b;
        c->size_range[2] = e;
        return 1;
    }
    case KEY_NUMBER_OF_DIRECTORIES: {
        if (!is_multidir(c)) return line_error(E413, line);
        int32_t n = atoi(value);
        if (n <= 0) return line_error(E414, line);
        // Every directory has at least one name.
        r->names += n;
        if (r->names > MAX_FILE_NAMES) return line_error(E433, line);
        class_dirs_release(c);  // a second line replaces the first
        c->dirs = static_cast<UrlDirectory*>(calloc((size_t)n, sizeof(UrlDirectory)));
        if (!c->dirs) return line_error(E429, line);
        c->num_dirs = n;
        r->dirs_started = 0;
        r->directory = nullptr;
        return 1;
    }
    case KEY_BASE_URL: {
        if (!is_multidir(c)) return line_error(E415, line);
        if (r->dirs_started >= c->num_dirs) return line_error(E424, line);
        UrlDirectory* next = &c->dirs[r->dirs_started++];
        free(next->base_url);
        next->base_url = copy_or_die(value);
        next->line = line;
        r->directory = next;
        return 1;
    }
    case KEY_NUMBER_RANGE: {
        if (c && !is_multidir(c)) return line_error(E416, line);
        if (!d) return line_error(E423, line);
        int32_t low, high;
        if (sscanf(value, "%d %d", &low, &high) != 2) return line_error(E417, line);
        int64_t count = (int64_t)high - (int64_t)low + 1;
        if (count < 1 || count > INT32_MAX) return line_error(E428, line);
        r->names += count - 1;  // the directory's one name is counted already
        if (r->names > MAX_FILE_NAMES) return line_error(E433, line);
        d->number_low = low;
        d->number_high = high;
        return 1;
    }
    case KEY_ACCESS_FRACTION: {
        if (c && !is_multidir(c)) return line_error(E418, line);
        if (!d) return line_error(E423, line);
        double f = atof(value);
        // Above 1.0 the list would need more names than the directory has
        // (NaN is refused the same way).
        if (!(f <= 1.0)) return line_error(E427, line);
        d->access_fraction = f;
        d->fraction_line = line;
        return 1;
    }
    case KEY_ACCESS_TYPE: {
        if (!d) return line_error(E423, line);
        int32_t v = keyword_value(value, ACCESS_TYPES);
        if (v < 0) return line_error(E419, line);
        d->access_type = v;
        return 1;
    }
    }
    return 1;
}

// Length of an access list: the whole part of fraction x names, at least 1.
// The fraction is at most 1.0 (the reader refuses more), so the list never
// needs more names than there are.
int32_t access_list_length(const UrlDirectory* d) {
    double v = d->access_fraction * (double)d->name_count;
    if (!(v >= 1.0)) return 1;
    if (v >= (double)d->name_count) return d->name_count;
    return (int32_t)v;
}

// Picks the name of list position i: in order when the list covers every
// name, else a random name not chosen before.
int32_t choose_name(UrlDirectory* d, int32_t i, int32_t n) {
    int32_t k = i;
    if (n != d->name_count) {
        do {
            k = random_int(&g_workload_file_seed) % d->name_count;
        } while (d->names[k].chosen);
    }
    d->names[k].chosen = 1;
    return k;
}

// The Poisson weight of bucket k, in per mille, for mean m.  Written the
// plain way while its parts stay finite; for long lists (m^k or k! beyond
// the range of a double) the same value through logarithms.
int32_t poisson_weight(double m, int32_t k) {
    double power = pow(m, k);
    double factorial = 1.0;
    for (int32_t j = 2; j <= k; j++) factorial *= j;
    double denominator = factorial * exp(m);
    double w;
    // (1000 x m^k itself must stay finite too: m^k close to the largest
    // double passes the first test.)
    if (std::isfinite(power) && std::isfinite(1000.0 * power) && std::isfinite(denominator) && denominator > 0.0) {
        w = 1000.0 * power / denominator;
    } else {
        w = 1000.0 * exp(k * log(m) - lgamma(k + 1.0) - m);
    }
    if (!(w >= 0.0)) return 0;
    return (int32_t)w;
}

// Builds the names and the access list of one directory; 1, or 2 after the
// error line (no memory for what its lines ask for).
int32_t directory_build(UrlDirectory* d) {
    int32_t line = d->line;
    d->name_count = d->number_high - d->number_low + 1;
    d->names = static_cast<UrlName*>(calloc((size_t)d->name_count, sizeof(UrlName)));
    if (!d->names) {
        d->name_count = 0;
        return line_error(E429, line);
    }
    const char* base = d->base_url ? d->base_url : "";
    char text[WORKLOAD_LINE_SIZE + 16];
    for (int32_t i = 0; i < d->name_count; i++) {
        snprintf(text, sizeof text, "%s%d", base, d->number_low + i);
        d->names[i].name = copy_or_die(text);
    }

    int32_t n = access_list_length(d);
    if (d->access_type == 0) {
        d->uniform_list = static_cast<int32_t*>(calloc((size_t)n, sizeof(int32_t)));
        if (!d->uniform_list) return line_error(E429, d->fraction_line ? d->fraction_line : line);
        d->uniform_count = n;
        for (int32_t i = 0; i < n; i++) d->uniform_list[i] = choose_name(d, i, n);
    } else if (d->access_type == 1) {
        d->poisson_list = static_cast<PoissonSlot*>(calloc((size_t)n, sizeof(PoissonSlot)));
        if (!d->poisson_list) return line_error(E429, d->fraction_line ? d->fraction_line : line);
        d->poisson_count = n;
        for (int32_t i = 0; i < n; i++) d->poisson_list[i].index = choose_name(d, i, n);
        int32_t buckets = n < 8 ? n : 4 * (n / 100) + 8;
        d->poisson_buckets = buckets;
        d->poisson_per_bucket = n / buckets;
        double mean = buckets / 2;
        if (mean == 0.0) mean = 1.0;
        int32_t cumulative = 0;
        for (int32_t k = 0; k < buckets; k++) {
            cumulative += poisson_weight(mean, k);
            for (int32_t position = k; position < n; position += buckets) d->poisson_list[position].weight = cumulative;
        }
        d->poisson_total = cumulative;
    } else {
        log_printf(LOG_WARN, "Can't do squat with a access_type of %d\n", d->access_type);
    }
    return 1;
}

// A name the WORKLOAD command may read: a file of the work directory or of
// one of its subdirectories, not a path that leaves it.
bool inside_work_directory(const char* name) {
    if (name[0] == '/' || name[0] == '\0') return false;
    const char* p = name;
    while (*p) {
        const char* end = strchr(p, '/');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.') return false;
        if (!end) break;
        p = end + 1;
    }
    return true;
}

// The file cannot be read: the reason on standard error, the numbered line
// on the connection; the client goes on.
int32_t bad_file(const char* file_name, const char* reason) {
    fprintf(stderr, "%s: bad url file: %s: %s\n", "workload_file_init", file_name, reason);
    fflush(stderr);
    log_printf(LOG_REPLY | LOG_WARN, "420 %s: bad url file: %s: %s\r\n", "workload_file_init", file_name, reason);
    return 2;
}

}  // namespace

void workload_class_release(WorkloadClass* c) {
    if (!c) return;
    free(c->name);
    free(c->url);
    class_dirs_release(c);
    free(c);
}

void workload_release_classes(Workload* workload) {
    for (int32_t i = 0; i < MAX_CLASSES; i++) {
        workload_class_release(workload->classes[i]);
        workload->classes[i] = nullptr;
    }
    workload->num_classes = 0;
}

// Reads the file into the workload; `reader` tells afterwards what was read.
static int32_t read_workload_file(Workload* workload, const char* file_name, FileReader& reader) {
    reader = FileReader{};
    reader.workload = workload;
    if (!inside_work_directory(file_name)) return bad_file(file_name, "not a file of the work directory");
    // Opened without following a link anywhere on the way: the text check
    // above cannot see where a link leads.
    int fd = work_file_open(AT_FDCWD, file_name, O_RDONLY, 0);
    if (fd < 0) return bad_file(file_name, strerror(errno));
    FILE* file = fdopen(fd, "r");
    if (!file) {
        int error = errno;
        close(fd);
        return bad_file(file_name, strerror(error));
    }
    struct stat st;
    if (fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(file);
        return bad_file(file_name, strerror(EISDIR));
    }
    reader.opened = true;

    char line[WORKLOAD_LINE_SIZE];
    int32_t result = 1;
    while (fgets(line, sizeof line, file)) {
        reader.line_number++;
        size_t n = strlen(line);
        while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t' || line[n - 1] == '\r' || line[n - 1] == '\n')) {
            line[--n] = '\0';
        }
        char* text = line;
        while (*text == ' ' || *text == '\t') text++;
        if (*text == '#') continue;
        char* colon = strchr(text, ':');
        if (!colon) {
            result = line_error(E406, reader.line_number);
            break;
        }
        *colon = '\0';
        char* value = colon + 1;
        while (*value == ' ' || *value == '\t') value++;
        result = apply_key(&reader, text, value);
        if (result != 1) break;
    }
    fclose(file);

    // The classes in use: the Number Of Classes line's count, or without
    // one every Class Name line; never more than the lines that made a
    // class record.
    if (reader.classes_given == 0 || reader.classes_given > reader.class_names) {
        workload->num_classes = reader.class_names;
    }
    if (result != 1) return result;

    double total = reader.total;
    if (!(total >= 0.999999 && total <= 1.000001)) {
        log_printf(LOG_WARN, "Error: config file probabilities sum to %f, should sum to 1.00\n", total);
        log_printf(LOG_REPLY, "421 Error: config file probabilities sum to %f, should sum to 1.00\r\n", total);
        return 2;
    }
    if (reader.classes_given > reader.class_names) return line_error(E426, reader.classes_line);
    return 1;
}

int32_t workload_file_init(Workload* workload, const char* file_name) {
    FileReader reader;
    return read_workload_file(workload, file_name, reader);
}

int32_t workload_build_directories(Workload* workload) {
    for (int32_t i = 0; i < workload->num_classes && i < MAX_CLASSES; i++) {
        WorkloadClass* c = workload->classes[i];
        if (!c || !is_multidir(c)) continue;
        for (int32_t j = 0; j < c->num_dirs; j++) {
            if (directory_build(&c->dirs[j]) != 1) return 2;
        }
    }
    return 1;
}

int32_t load_workload_file(ClientState* cs, const char* file_name) {
    // The file is read into a scratch workload; its classes then replace the
    // connection's in one step under state_mutex, so that a deck being
    // generated meanwhile never sees a half-built class list.
    Workload scratch;
    memset(&scratch, 0, sizeof scratch);
    FileReader reader;
    int32_t r = read_workload_file(&scratch, file_name, reader);
    // A file that could not be opened changes nothing.
    if (!reader.opened) return r;
    if (r == 1) r = workload_build_directories(&scratch);
    if (r == 1) r = workload_check_classes(cs, &scratch);

    WorkloadClass* old[MAX_CLASSES];
    {
        ChildMutex* m = cs->state_mutex;
        if (m) child_lock(m);
        workload_swap_classes(&cs->load, scratch.classes, scratch.num_classes, old);
        if (reader.keepalive_given) cs->load.requests_per_keepalive = scratch.requests_per_keepalive;
        if (m) child_unlock(m);
    }
    workload_release_class_table(old);
    return r;
}

void workload_swap_classes(Workload* workload, WorkloadClass* const* classes, int32_t num_classes,
                           WorkloadClass** old) {
    for (int32_t i = 0; i < MAX_CLASSES; i++) {
        old[i] = workload->classes[i];
        workload->classes[i] = classes[i];
    }
    workload->num_classes = num_classes;
}

void workload_release_class_table(WorkloadClass** classes) {
    for (int32_t i = 0; i < MAX_CLASSES; i++) workload_class_release(classes[i]);
}

void workload_release(Workload* load) {
    free(load->url_root);
    free(load->dynamic_url);
    free(load->dyn_get_script_url);
    free(load->dyn_cookie_script_url);
    free(load->dyn_cgi_script_url);
    load->url_root = nullptr;
    load->dynamic_url = nullptr;
    load->dyn_get_script_url = nullptr;
    load->dyn_cookie_script_url = nullptr;
    load->dyn_cgi_script_url = nullptr;
    workload_release_classes(load);
}

int32_t workload_check_classes(ClientState* cs, const Workload* load) {
    if (load->num_classes > DECK_CLASSES) {
        buf_printf(&cs->output, "431 ERROR: %d classes given, only classes 0 to %d have a file size\r\n",
                   load->num_classes, DECK_CLASSES - 1);
        return 2;
    }
    int32_t deck_size = (cs->config && cs->config->deck_size > 0) ? cs->config->deck_size : 100;
    if (workload_deck_entries(load, deck_size) == 0) {
        buf_printf(&cs->output, "432 ERROR: the class probabilities leave the request deck empty\r\n");
        return 2;
    }
    return 1;
}
