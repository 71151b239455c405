// The static files of the file set written to disk, so that any web server
// (nginx, ...) can serve the same bytes the reference server computes.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes root/file_set/dirNNNNN/classC_F for directories 0 .. dirs-1, every
// class and file; returns the number of files written, or -1 with a message
// in err.
int64_t write_file_set(const char* root, int32_t dirs, char* err, size_t err_cap);
