// The settings file as the program loads it at start: any bytes give a record (defaults on any
// failure) and never an exception, and the record written back loads as the same record.
#include "fuzz_check.h"

#include "core/settings/app_settings.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

const std::string& scratch_path() {
    static const std::string path =
        (std::filesystem::temp_directory_path() / ("corvane-settings-fuzz-" + std::to_string(getpid()) + ".json"))
            .string();
    return path;
}

void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    FUZZ_CHECK(out.good());
}

struct Quiet { // the loader reports failures on standard output; keep the run's output readable
    std::ostringstream sink;
    std::streambuf* saved = std::cout.rdbuf(sink.rdbuf());
    ~Quiet() { std::cout.rdbuf(saved); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    Quiet quiet;
    const std::string& path = scratch_path();
    write_file(path, fuzz::text_of(data, size));
    const AppSettings loaded = load_settings(path);

    const std::string text = settings_file_text(loaded);
    for (unsigned char c : text)
        FUZZ_CHECK(c < 0x80);
    write_file(path, text);
    quiet.sink.str("");
    FUZZ_CHECK(load_settings(path) == loaded);
    FUZZ_CHECK(quiet.sink.str().empty()); // our own file never fails to load
    std::filesystem::remove(path);
    return 0;
}
