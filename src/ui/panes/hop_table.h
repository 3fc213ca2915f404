// The hop table of the selected target (one row per hop, cells as the session gives them, the
// winLoss% and p95RTT cells coloured by level) and the key to its colours below it; the SIP table
// under the timeline. UI thread only.
#pragma once

#include "core/probing/hop_info.h"
#include "core/session/monitor_session.h"
#include "ui/panes/fitted_tree.h"

#include <QLabel>
#include <QTreeWidget>

#include <string>
#include <vector>

namespace corvane {

// Rows of cells in column order, as MonitorSession::hop_rows and sip_rows give them.
using TableRows = std::vector<std::vector<std::string>>;

class HopTable : public FittedTree {
    Q_OBJECT

public:
    explicit HopTable(QWidget* parent = nullptr);
    // The heading above the table.
    static QString title();
    // Shows `rows` with their levels; a hop of `path` where several routers answered (a
    // load-balanced path) shows the first with the count of the others, which its tooltip names.
    void show_rows(const TableRows& rows, const std::vector<MonitorSession::RowLevels>& levels,
                   const std::vector<HopInfo>& path);
signals:
    // A row was clicked: its hop's address.
    void hop_chosen(const QString& ip);
};

// The key to the hop table's cell colours; it wraps in a narrow window.
class LevelLegend : public QLabel {
    Q_OBJECT

public:
    explicit LevelLegend(QWidget* parent = nullptr);
    static QString text_of_key();
};

class SipTable : public QTreeWidget {
    Q_OBJECT

public:
    explicit SipTable(QWidget* parent = nullptr);
    static QString title();
    void show_rows(const TableRows& rows);

signals:
    // A row was clicked: its probe's series in the sample history.
    void probe_chosen(const QString& series);
};

} // namespace corvane
