// The left column's panes. The host list ("Hosts": one line per target key, one selected at a
// time) with Start, Stop and Remove below it; the analysis pane under them, which shows the
// selected target's analysis history, a line per entry. UI thread only.
#pragma once

#include "core/history/analysis_history.h"

#include <QWidget>

#include <vector>

class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QScrollBar;

namespace corvane {

class HostsPane : public QWidget {
    Q_OBJECT

public:
    explicit HostsPane(QWidget* parent = nullptr);

    // The key of the selected line; empty for none.
    QString selected() const;
    // A new last line, which becomes the selected one (without a selection signal).
    void add_and_select(const QString& key);
    // The selected line removed, and nothing selected (without a selection signal).
    void remove_selected();
    // Selects the line of `key`, as a click on it does.
    void select(const QString& key);

    QListWidget* lb_hosts = nullptr;
    QPushButton* b_start = nullptr;
    QPushButton* b_stop = nullptr;
    QPushButton* b_remove = nullptr;
};

class AnalysisPane : public QWidget {
    Q_OBJECT

public:
    explicit AnalysisPane(QWidget* parent = nullptr);

    // The whole history, scrolled to its end.
    void show_entries(const std::vector<AnalysisEntry>& entries);
    // One more entry at the end, scrolled to it.
    void append(const AnalysisEntry& entry);
    void clear();

    QLabel* analysis_title = nullptr;
    QPlainTextEdit* analysis_box = nullptr;
    QScrollBar* analysis_scroll = nullptr;
};

} // namespace corvane
