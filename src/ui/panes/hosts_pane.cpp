#include "ui/panes/hosts_pane.h"

#include "ui/panes/pane_layout.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTextCursor>
#include <QVBoxLayout>

namespace corvane {
namespace {

QString entry_line(const AnalysisEntry& e) {
    return "[" + QString::fromStdString(e.ts) + "] " + QString::fromStdString(e.text) + "\n";
}

} // namespace

HostsPane::HostsPane(QWidget* parent) : QWidget(parent) {
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addWidget(new QLabel("Hosts"), 0, Qt::AlignLeft);
    lb_hosts = new QListWidget;
    lb_hosts->setSelectionMode(QAbstractItemView::SingleSelection);
    lb_hosts->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    {
        const int sb = lb_hosts->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
        const int frame = 2 * lb_hosts->frameWidth();
        lb_hosts->setFixedWidth(chars_width(lb_hosts, 26) + sb + frame + 4);
        lb_hosts->setFixedHeight(10 * lb_hosts->fontMetrics().lineSpacing() + frame + 4);
    }
    col->addWidget(lb_hosts, 0, Qt::AlignLeft);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 6, 0, 6);
    buttons->setSpacing(0);
    b_start = new QPushButton("Start");
    b_stop = new QPushButton("Stop");
    b_remove = new QPushButton("Remove");
    for (QPushButton* b : {b_start, b_stop, b_remove})
        buttons->addWidget(padded(b, 2, 0, 2, 0));
    buttons->addStretch(1);
    col->addLayout(buttons);
}

QString HostsPane::selected() const {
    const auto rows = lb_hosts->selectedItems();
    return rows.isEmpty() ? QString() : rows.front()->text();
}

void HostsPane::add_and_select(const QString& key) {
    const QSignalBlocker block(lb_hosts);
    lb_hosts->addItem(key);
    lb_hosts->clearSelection();
    QListWidgetItem* last = lb_hosts->item(lb_hosts->count() - 1);
    lb_hosts->setCurrentItem(last);
    last->setSelected(true);
}

void HostsPane::remove_selected() {
    const QSignalBlocker block(lb_hosts);
    delete lb_hosts->selectedItems().front();
    lb_hosts->clearSelection();
    lb_hosts->setCurrentItem(nullptr);
}

void HostsPane::select(const QString& key) {
    for (int i = 0; i < lb_hosts->count(); ++i)
        if (lb_hosts->item(i)->text() == key)
            lb_hosts->setCurrentRow(i);
}

AnalysisPane::AnalysisPane(QWidget* parent) : QWidget(parent) {
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    analysis_title = new QLabel("Analysis (session history)");
    QFont title_font("Segoe UI", 9);
    title_font.setBold(true);
    analysis_title->setFont(title_font);
    col->addWidget(padded(analysis_title, 0, 10, 0, 2), 0, Qt::AlignLeft);

    analysis_box = new QPlainTextEdit;
    analysis_box->setReadOnly(true);
    analysis_box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    analysis_box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    analysis_box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    analysis_scroll = analysis_box->verticalScrollBar();
    {
        const int sb = analysis_box->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
        const int frame = 2 * analysis_box->frameWidth();
        const int doc_margin = 2 * static_cast<int>(analysis_box->document()->documentMargin());
        analysis_box->setFixedWidth(chars_width(analysis_box, 38) + sb + frame + doc_margin);
        // Six lines at least; the pane takes the rest of the column's height.
        analysis_box->setMinimumHeight(6 * analysis_box->fontMetrics().lineSpacing() + frame + doc_margin);
    }
    col->addWidget(analysis_box, 1);
}

void AnalysisPane::show_entries(const std::vector<AnalysisEntry>& entries) {
    QString text;
    for (const AnalysisEntry& e : entries)
        text += entry_line(e);
    analysis_box->setPlainText(text);
    analysis_scroll->setValue(analysis_scroll->maximum());
}

void AnalysisPane::append(const AnalysisEntry& entry) {
    QTextCursor c(analysis_box->document());
    c.movePosition(QTextCursor::End);
    c.insertText(entry_line(entry));
    analysis_box->verticalScrollBar()->setValue(analysis_box->verticalScrollBar()->maximum());
}

void AnalysisPane::clear() { analysis_box->clear(); }

} // namespace corvane
