// --report: report.html with SVG plots made by gnuplot, run.json and the
// plots' data, in one directory.
#pragma once

#include <string>

#include "drive_record.h"

// Writes report.html, run.json, the plots' data and the SVG plots into dir
// (made when missing); false with a message in *error.
bool write_report(const RunRecord& run, const std::string& dir, std::string* error);
