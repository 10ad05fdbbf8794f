// Runs a fuzz target over files (or folders of files) without libFuzzer:
// the corpus and every crash once found stay regression tests.
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static int replay_file(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        perror(path.c_str());
        return 1;
    }
    std::vector<uint8_t> data;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return 0;
}

int main(int argc, char **argv)
{
    // The code under test logs on standard output; keep the replay quiet.
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    int files = 0, failures = 0;
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            perror(argv[i]);
            return 1;
        }
        if (S_ISDIR(st.st_mode)) {
            DIR *dir = opendir(argv[i]);
            while (dirent *e = readdir(dir)) {
                if (e->d_name[0] == '.')
                    continue;
                failures += replay_file(std::string(argv[i]) + "/" + e->d_name);
                files++;
            }
            closedir(dir);
        } else {
            failures += replay_file(argv[i]);
            files++;
        }
    }
    fprintf(stderr, "replayed %d inputs\n", files);
    return failures == 0 && files > 0 ? 0 : 1;
}
