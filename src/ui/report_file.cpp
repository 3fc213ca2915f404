#include "ui/report_file.h"

#include "core/report/report_writer.h"

namespace corvane {

std::optional<std::string> write_report_file(const std::string& db_path, const std::string& target,
                                             std::int64_t from, std::int64_t to,
                                             const std::string& out_path) {
    return write_report_html(db_path, target, from, to, out_path);
}

} // namespace corvane
