/*
 * Writes the report, the JSON document and the table of a finished run, each only if its path is
 * set, and goes on after a failure so that one bad path does not cost the other outputs.
 */
#include "drive_output.h"

#include <cstdio>
#include <string>

#include "drive_report_html.h"

int write_run_outputs(const RunRecord& run) {
    const DriveOptions& o = run.options;
    int status = 0;
    std::string error;
    // The report first: it makes its directory, where the others may go.
    if (!o.report_dir.empty()) {
        if (write_report(run, o.report_dir, &error)) {
            printf("report: %s/report.html (plots operations.svg, latency.svg, causes.svg; run.json)\n",
                   o.report_dir.c_str());
        } else {
            fprintf(stderr, "kestrane-drive: --report: %s\n", error.c_str());
            status = 1;
        }
    }
    // Shares status and error with the report step above; status only ever goes from 0 to 1.
    auto file = [&](const std::string& path, const char* option, const char* what, const std::string& text) {
        if (path.empty()) return;
        if (write_text_file(path, text, &error)) {
            printf("%s: %s\n", what, path.c_str());
        } else {
            fprintf(stderr, "kestrane-drive: %s: %s\n", option, error.c_str());
            status = 1;
        }
    };
    // Tested here as well, so that the text is not built when nobody asked for it.
    if (!o.json_path.empty()) file(o.json_path, "--json", "run document", run_json(run));
    if (!o.csv_path.empty()) file(o.csv_path, "--csv", "table", run_csv(run));
    return status;
}
