/*
 * Scans single-letter options, one per call, until the elements run out or one is no option.
 * optind and position together mark the place between calls, so -ab comes out as 'a', then 'b'.
 */
#include "getopt.h"

#include <cstring>
#include <unistd.h>

namespace kestrane {

int optind = 1;
int opterr = 1;
int optopt = 0;
char* optarg = nullptr;
static int position = 1;  // position inside the current element

static void write_stderr(const char* text, size_t n) {
    ssize_t r = write(2, text, n);
    (void)r;
}

static void complain(const char* program, const char* what, int c) {
    char ch[2] = {(char)c, '\n'};
    write_stderr(program, strlen(program));
    write_stderr(what, strlen(what));
    write_stderr(ch, 2);
}

int getopt(int argc, char* const argv[], const char* options) {
    // Checked only at the start of an element, as later letters belong to one already accepted. A
    // lone "-" ends the scan and stays unread, while "--" is stepped over.
    if (position == 1) {
        if (optind >= argc || argv[optind][0] != '-' || argv[optind][1] == '\0') return -1;
        if (strcmp(argv[optind], "--") == 0) {
            optind++;
            return -1;
        }
    }
    int c = (unsigned char)argv[optind][position];
    optopt = c;
    // strchr would find the ':' markers and, for 0, the terminator of options, so neither may
    // count as a letter.
    const char* found = (c == ':' || c == 0) ? nullptr : strchr(options, c);
    if (!found) {
        if (opterr) complain(argv[0], ": unknown option, -", c);
        if (argv[optind][++position] == '\0') {
            optind++;
            position = 1;
        }
        return '?';
    }
    if (found[1] == ':') {
        // With "o:", -ofile yields "file"; -o file takes the next element, even one starting with
        // '-'.
        if (argv[optind][position + 1] != '\0') {
            optarg = &argv[optind][position + 1];
        } else if (++optind >= argc) {
            if (opterr) complain(argv[0], ": argument missing for -", c);
            position = 1;
            return '?';
        } else {
            optarg = argv[optind];
        }
        optind++;
        position = 1;
        return c;
    }
    if (argv[optind][++position] == '\0') {
        position = 1;
        optind++;
    }
    optarg = nullptr;
    return c;
}

void getopt_reset_for_tests() {
    optind = 1;
    opterr = 1;
    optopt = 0;
    optarg = nullptr;
    position = 1;
}

}  // namespace kestrane
