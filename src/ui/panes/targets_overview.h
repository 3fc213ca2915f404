// The "Targets" pane: one row per target with its status colour, the destination's loss and
// reply times, the MOS, where loss begins, the SIP state and the last alert. Sorting by any
// column; a double-click asks the window to select that target.
//
// Threads: UI thread only.
#pragma once

#include "core/analysis/target_summary.h"
#include "core/session/monitor_session.h"

#include <QColor>
#include <QWidget>

#include <map>
#include <string>
#include <vector>

class QTreeWidget;
class QTreeWidgetItem;

namespace corvane {

// The colour of a status in the pane and the tray.
QColor status_color(Level level);

class TargetsOverview : public QWidget {
    Q_OBJECT

public:
    explicit TargetsOverview(QWidget* parent = nullptr);

    struct Row {
        TargetSummary summary;
        std::string last_alert; // local time of the target's latest alert; empty for none
    };
    // Shows these rows, in the order of the current sort (adding order while unsorted), keeping
    // the selected row when its target is still there.
    void show_rows(const std::vector<Row>& rows);

    QTreeWidget* table() const { return table_; }

    static const std::vector<const char*>& columns();

    // Room for its heading and three rows: the window's spare height goes to the hop table and
    // the timeline, not to this list.
    QSize sizeHint() const override;

signals:
    void target_activated(const QString& key);

private:
    QTreeWidget* table_ = nullptr;
    std::map<std::string, QTreeWidgetItem*> items_;
};

// The session's targets as rows, in adding order, with the local time of each one's latest alert.
std::vector<TargetsOverview::Row> overview_rows(const MonitorSession& session);

} // namespace corvane
