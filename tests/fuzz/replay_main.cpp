// Runs the fuzz target once over each file named on the command line, for
// compilers without libFuzzer (and as the corpus regression test). Exits
// non-zero when a file cannot be read; a broken invariant ends the process.
#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        std::FILE* f = std::fopen(argv[i], "rb");
        if (f == nullptr) {
            std::perror(argv[i]);
            status = 1;
            continue;
        }
        std::vector<std::uint8_t> data;
        std::uint8_t buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            data.insert(data.end(), buffer, buffer + n);
        std::fclose(f);
        LLVMFuzzerTestOneInput(data.data(), data.size());
        std::printf("ran %s (%zu bytes)\n", argv[i], data.size());
    }
    return status;
}
