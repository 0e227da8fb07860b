// A stand-in tool for the launcher tests. It records what it was started with into
// $KL_RECORDER_DIR/<its pid>: its own process id, then each argument as "<length>:<bytes>\n",
// so that spaces, quotes, line breaks and empty arguments can be told apart. The record is
// written to a temporary name and renamed, so a reader sees it whole or not at all.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

int main(int argc, char** argv) {
    const char* dir = std::getenv("KL_RECORDER_DIR");
    if (dir == nullptr) {
        return 2;
    }
    std::string record = "pid " + std::to_string(::getpid()) + "\n";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        record += std::to_string(arg.size()) + ":" + arg + "\n";
    }
    std::string name = std::string(dir) + "/" + std::to_string(::getpid());
    std::string temporary = name + ".partial";
    std::FILE* out = std::fopen(temporary.c_str(), "wb");
    if (out == nullptr) {
        return 3;
    }
    std::fwrite(record.data(), 1, record.size(), out);
    std::fclose(out);
    return std::rename(temporary.c_str(), name.c_str()) == 0 ? 0 : 4;
}
