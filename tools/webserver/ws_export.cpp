/*
 * Writes the computed file set to disk as a directory tree. write_file_set makes the directories
 * from the root down, then passes each directory, class and file number to write_one, which takes
 * path, size and bytes from the file set functions. One buffer is reused for all files. The first
 * failure ends the run with its message in err and leaves the files already written in place.
 */
#include "ws_export.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "ws_fileset.h"

namespace {

bool make_dir(const std::string& path, char* err, size_t cap) {
    // A directory that already exists counts as success, so an export can run over an earlier one.
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
    snprintf(err, cap, "cannot make %s: %s", path.c_str(), strerror(errno));
    return false;
}

// The file as a static GET reply's body carries it: the size line, then the
// stream with the path spelled at every 4,096th byte.
bool write_one(const std::string& root, const FileId& id, std::vector<char>* buffer, char* err, size_t cap) {
    char path[64];
    int32_t path_len = format_file_path(id, path, sizeof path);
    const int32_t size = file_size(id.cls, id.file);
    char line[96];
    int line_len = snprintf(line, sizeof line, "%d %s\n", (int)size, path);
    StreamSpec s;
    memcpy(s.name, path, (size_t)path_len + 1);
    s.name_len = path_len;
    // The file size includes the size line, so the stream gets only the rest: class 0, file 0 has
    // 102 bytes, its line takes 31, and 71 remain.
    s.length = (int64_t)size - line_len;
    s.trailer_at = -1;
    s.corrupt_at = -1;
    buffer->resize((size_t)size);
    memcpy(buffer->data(), line, (size_t)line_len);
    stream_fill(s, 0, buffer->data() + line_len, (size_t)s.length);
    std::string name = root + "/" + path;
    FILE* f = fopen(name.c_str(), "wb");
    bool ok = f && fwrite(buffer->data(), 1, buffer->size(), f) == buffer->size();
    // Buffered data may reach the disk only at fclose, so its result counts as a write result.
    if (f && fclose(f) != 0) ok = false;
    if (!ok) snprintf(err, cap, "cannot write %s: %s", name.c_str(), strerror(errno));
    return ok;
}

}  // namespace

int64_t write_file_set(const char* root, int32_t dirs, char* err, size_t err_cap) {
    std::string base = root;
    if (!make_dir(base, err, err_cap) || !make_dir(base + "/file_set", err, err_cap)) return -1;
    std::vector<char> buffer;
    int64_t written = 0;
    for (int32_t d = 0; d < dirs; ++d) {
        char dir[32];
        snprintf(dir, sizeof dir, "/file_set/dir%05d", (int)d);
        if (!make_dir(base + dir, err, err_cap)) return -1;
        for (int32_t c = 0; c < WS_CLASS_COUNT; ++c) {
            for (int32_t f = 0; f < WS_FILES_PER_CLASS; ++f) {
                if (!write_one(base, FileId{d, c, f}, &buffer, err, err_cap)) return -1;
                ++written;
            }
        }
    }
    return written;
}
