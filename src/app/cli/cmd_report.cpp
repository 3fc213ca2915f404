// corvane-cli report: one self-contained HTML file for a provider about a target over a time
// range, from the history database: the path with AS and organisation, each hop's loss, the
// stacked timeline of every hop and SIP probe and the analysis entries. Written by the core (the
// picture as inline SVG), so it needs no GUI library.
#include "cli.h"

#include "core/history/history_db.h"
#include "core/report/report_writer.h"
#include "core/settings/paths.h"

#include <iostream>

namespace corvane::cli {
namespace {

int cmd_report(const std::vector<std::string>& raw) {
    // -o FILE is --output FILE.
    std::vector<std::string> words;
    for (const std::string& w : raw)
        words.push_back(w == "-o" ? "--output" : w);
    Args args(words, {"target", "from", "to", "output", "history"});
    if (!args.positional().empty())
        throw UsageError("takes no positional arguments");
    const auto target = args.get("target");
    if (!target || target->empty())
        throw UsageError("needs --target T");
    const auto output = args.get("output");
    if (!output || output->empty())
        throw UsageError("needs -o FILE.html");
    const TimeRange range = time_range(args);
    const std::string path = args.text("history", path_beside(CONFIG_PATH(), HISTORY_FILE_NAME));
    if (const auto failed = write_report_html(path, *target, range.from, range.to, *output)) {
        std::cerr << "corvane-cli report: " << *failed << std::endl;
        return 1;
    }
    std::cerr << "Wrote report to " << *output << std::endl;
    return 0;
}

const Registration reg{
    {"report", "--target T [--from TIME] [--to TIME] -o FILE.html [--history FILE]",
     "Write one self-contained HTML report of a target from the history database: a summary of the "
     "incidents first (when, how long, the worst loss in a minute, the hop where the loss began and its AS), "
     "the target and the network probed from, the path with AS and organisation and each hop's loss, the SIP "
     "probes with their own figures, the timeline of every hop and SIP probe as an inline picture (SVG) and "
     "the analysis entries, one row per change of verdict. T and TIME as for history export (by default the "
     "last 24 hours). Exit 1 when the database cannot be read or holds nothing of T.",
     cmd_report,
     "Options:\n"
     "  --target T          the host as typed or the window's key (required)\n"
     "  --from TIME         the first second (default: 24 hours before --to)\n"
     "  --to TIME           the end, not included (default: now)\n"
     "  -o, --output FILE   the HTML file to write (required)\n"
     "  --history FILE      the database (default: corvane_history.db beside the settings file)\n"
     "Exit status: 0 written; 1 the database cannot be read, holds nothing of T, or FILE cannot be written; "
     "2 bad arguments.\n"}};

} // namespace
} // namespace corvane::cli
