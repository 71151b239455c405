// Buffered reply input over the generator's SSL connection, with line-speed
// pacing of every block read.
#pragma once

#include <cstdint>

struct http_info;

constexpr int32_t HT_INPUT_BUFFER_SIZE = 1460;

struct HTInputSocket {
    char buffer[HT_INPUT_BUFFER_SIZE];
    char* read_pos;
    char* limit;
    int socket;
    double line_speed;     // bytes per millisecond
    double rated_time;     // ms
    double sleep_time;     // ms owed for early arrival
    int32_t total_bytes;
};

HTInputSocket* HTInputSocket_new(int socket);
void HTInputSocket_free(HTInputSocket* reader);
int read_from_ssl(http_info* http, char* destination, int count);
int fill_in_buffer(http_info* http, HTInputSocket* reader);
char* HTInputSocket_getBlock(http_info* http, HTInputSocket* reader, int* length);
char* HTInputSocket_getLine(http_info* http, HTInputSocket* reader);
char* HTInputSocket_getStatusLine(http_info* http, HTInputSocket* reader);
void check_for_timeliness(HTInputSocket* reader, int length);
