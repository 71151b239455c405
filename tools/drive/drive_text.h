// printf into a std::string, for the driver's text and report output.
#pragma once

#include <string>

std::string printf_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
