// String copies of the HTTP client.
#pragma once

// Releases *destination (if any) and replaces it by a copy of source, or by
// none when source is none.  Returns the new value.
char* HTSACopy(char** destination, const char* source);
