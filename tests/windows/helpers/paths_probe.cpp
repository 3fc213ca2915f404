// Test helper: prints this process's per-user folder, settings file and default CSV log, one per
// line, as the program fixes them from its environment at start. With "/create" it also creates
// the per-user folder and prints "created" or the error.
#include "core/settings/paths.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    using namespace corvane;
    std::printf("%s\n%s\n%s\n", APPDATA_DIR().c_str(), CONFIG_PATH().c_str(), DEFAULT_CSV().c_str());
    if (argc > 1 && std::strcmp(argv[1], "/create") == 0) {
        const auto error = create_user_folder();
        std::printf("%s\n", error ? error->c_str() : "created");
    }
    return 0;
}
