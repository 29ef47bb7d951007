// Runs a fuzz target's entry point over files without a fuzzing engine: every
// regular file of the directories (and every file) named on the command line,
// each in an exact-size heap copy. Used by the tests over the kept corpus and
// the regression inputs.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

void Collect(const std::string& path, std::vector<std::string>* out) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode)) {
        out->push_back(path);
        return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    DIR* d = opendir(path.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) Collect(path + "/" + n, out);
}

} // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) Collect(argv[i], &files);
    size_t ran = 0;
    for (const auto& f : files) {
        FILE* fp = fopen(f.c_str(), "rb");
        if (!fp) {
            fprintf(stderr, "cannot read %s\n", f.c_str());
            return 1;
        }
        std::vector<uint8_t> v;
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, fp)) > 0) v.insert(v.end(), buf, buf + n);
        fclose(fp);
        // Exact size, so a read past the end is a read past the allocation.
        uint8_t* copy = new uint8_t[v.size() ? v.size() : 1];
        if (!v.empty()) memcpy(copy, v.data(), v.size());
        fprintf(stderr, "replay %s (%zu bytes)\n", f.c_str(), v.size());
        LLVMFuzzerTestOneInput(copy, v.size());
        delete[] copy;
        ++ran;
    }
    fprintf(stderr, "replayed %zu inputs\n", ran);
    return ran == 0 ? 1 : 0;
}
