#include "ui/panes/report_save.h"

#include "ui/report_file.h"

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>

#include <cctype>

namespace corvane {
namespace {

QString& last_save_folder() {
    static QString folder; // UI thread only
    return folder;
}

} // namespace

QString save_dialog_path(const QString& file_name) {
    QString folder = last_save_folder();
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty())
        folder = QDir::homePath();
    return QDir(folder).filePath(file_name);
}

void remember_save_folder(const QString& chosen_path) {
    if (!chosen_path.isEmpty())
        last_save_folder() = QFileInfo(chosen_path).absolutePath();
}

PickReportPath default_report_picker() {
    return [](QWidget* parent, const QString& suggested) {
        const QString path =
            QFileDialog::getSaveFileName(parent, "Save Report", save_dialog_path(suggested), "HTML files (*.html)");
        remember_save_folder(path);
        return path;
    };
}

QString report_file_name(const ReportRequest& r) {
    std::string host = r.target.substr(0, r.target.find(" ["));
    for (char& c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'))
            c = '_';
    return "corvane-report-" + QString::fromStdString(host) + "-" +
           QDateTime::fromSecsSinceEpoch(r.from).toString("yyyyMMdd-HHmm") + ".html";
}

bool save_report_as(QWidget* parent, const ReportRequest& r, const PickReportPath& pick,
                    const std::function<void(const QString&)>& status) {
    auto say = [&](const QString& text) {
        if (status)
            status(text);
    };
    if (r.db_path.empty()) {
        say("No report: this window keeps no history on disk");
        return false;
    }
    const QString path = pick ? pick(parent, report_file_name(r)) : QString();
    if (path.isEmpty())
        return false;
    if (const auto failed = write_report_file(r.db_path, r.target, r.from, r.to, path.toStdString())) {
        say("Could not save the report to " + path + ": " + QString::fromStdString(*failed));
        return false;
    }
    say("Saved report to " + path);
    return true;
}

} // namespace corvane
