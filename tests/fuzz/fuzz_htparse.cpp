// URL parsing: HTParse with arbitrary name, related URL and wanted parts,
// and the host:port split of the connection code.  Input: one byte of
// wanted bits, then name NUL related.
#include "fuzz_support.h"

#include "HT.h"
#include "HTParse.h"
#include "HTString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::init_process();
    if (size < 1) return 0;
    int wanted = data[0];  // all eight bits: the unknown ones must be ignored
    std::vector<std::string> parts = fuzz::split(data + 1, size - 1, '\0');
    const std::string& name = parts[0];
    const std::string related = parts.size() > 1 ? parts[1] : "";

    char* result = HTParse(name.c_str(), related.c_str(), wanted);
    if (!result) abort();
    // The result is made of the two texts' characters plus punctuation.
    if (strlen(result) > name.size() + related.size() + 10) abort();
    if ((wanted & 31) == 0 && result[0] != '\0') abort();

    // The host part as the connection code takes it apart.
    char* host = HTParse(name.c_str(), "", URL_PART_HOST);
    int port = 0;
    char* bare = split_host_port(host, &port);
    if (bare && strchr(bare, ':')) abort();
    free(bare);
    free(host);

    char* copy = nullptr;
    HTSACopy(&copy, result);
    if (!copy || strcmp(copy, result) != 0) abort();
    HTSACopy(&copy, nullptr);
    if (copy) abort();
    free(result);
    return 0;
}
