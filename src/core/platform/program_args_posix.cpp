#include "core/platform/program_args.h"

namespace corvane {

std::vector<std::string> program_args(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

} // namespace corvane
