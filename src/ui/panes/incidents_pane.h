// The "Incidents" list of the selected target: its alert episodes and route changes of the last
// day as the history database holds them (start, end, duration, worst loss, where the loss began,
// the alert hop), read on a worker thread; "Save Report…" writes the report of the chosen
// incident (a few minutes either side), or of the last day when none is chosen. UI thread only.
#pragma once

#include "core/report/incidents.h"
#include "ui/panes/fitted_tree.h"
#include "ui/panes/report_save.h"

#include <QWidget>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

class QPushButton;
class QTimer;

namespace corvane {

class IncidentsPane : public QWidget {
    Q_OBJECT

public:
    explicit IncidentsPane(QWidget* parent = nullptr);
    ~IncidentsPane() override;

    // The pane's heading (its tab's), and the column headings, in order.
    static QString title();
    static const QStringList& columns();
    // How far back the list looks, and the margin a report gives an incident on either side.
    static constexpr std::int64_t kLookBack = 86400;
    static constexpr std::int64_t kReportMargin = 300;

    // The history database (empty: none, the list stays empty).
    void set_history_file(const std::string& path);
    // Shows the incidents of `target` (empty: none); reads again when the target changed or the
    // last read is older than half a minute.
    void show_target(const std::string& target);
    // Reads the list again now.
    void reload();
    bool reading() const { return pending_.valid(); }
    const std::vector<Incident>& incidents() const { return incidents_; }

    // The report the button writes: the chosen incident's range, or the last day.
    std::optional<ReportRequest> report_request() const;
    void save_report();

    // Replaceable by tests: the present, the file picker, where outcomes are reported and what
    // runs before the database is read (the window writes what its store holds).
    std::function<std::int64_t()> now;
    PickReportPath pick_save_path;
    std::function<void(const QString&)> report;
    std::function<void()> before_read;

    FittedTree* list = nullptr;
    QPushButton* b_save = nullptr;
    QPushButton* b_refresh = nullptr;

private:
    struct Read {
        std::string target;
        std::int64_t at = 0;
        std::vector<Incident> incidents;
        std::string error;
    };
    void take();
    void fill();

    std::string db_path_;
    std::string target_;
    std::vector<Incident> incidents_;
    std::optional<std::int64_t> read_at_;
    std::future<Read> pending_;
    bool again_ = false; // the target changed while a read ran
    QTimer* poll_ = nullptr;
};

} // namespace corvane
