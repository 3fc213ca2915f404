// "Save Report…": asks for an HTML file and writes a target's report over a time range there
// (ui/report_file.h), then says in one status line where it went or why it did not. UI thread.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <string>

class QWidget;

namespace corvane {

struct ReportRequest {
    std::string db_path; // the history database
    std::string target;  // the window's key
    std::int64_t from = 0, to = 0;
};

// Where a save dialog (Save Report, Save Image) opens: `file_name` in the folder of the last file
// saved through one of them in this run, else in the user's documents folder (never the program's
// own folder).
QString save_dialog_path(const QString& file_name);
// Remembers the folder of a chosen path for the next dialog; an empty path changes nothing.
void remember_save_folder(const QString& chosen_path);

// The file picker (empty: cancelled), given a suggested file name.
using PickReportPath = std::function<QString(QWidget*, const QString&)>;
PickReportPath default_report_picker();

// The suggested file name: "corvane-report-{host}-{YYYYmmdd-HHMM}.html", unsafe characters as "_".
QString report_file_name(const ReportRequest& request);

// Picks a path and writes the report; `status` gets "Saved report to …" or the reason it was not.
// False when nothing was written (cancelled or failed).
bool save_report_as(QWidget* parent, const ReportRequest& request, const PickReportPath& pick,
                    const std::function<void(const QString&)>& status);

} // namespace corvane
