#include "ui/panes/targets_overview.h"

#include "ui/panes/pane_layout.h"
#include "ui/panes/status_tray.h"

#include <QHeaderView>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace corvane {

namespace {

QString q(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

constexpr int kTargetWidth = 150;
enum Column { kTarget, kStatus, kLoss, kAvg, kP95, kJitter, kMos, kBegins, kSip, kLastAlert, kColumns };

// Numbers sort as numbers, and empty cells after every number; the rest as text.
class OverviewItem final : public QTreeWidgetItem {
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    bool operator<(const QTreeWidgetItem& other) const override {
        const int c = treeWidget() ? treeWidget()->sortColumn() : 0;
        if (c == kStatus)
            return data(c, Qt::UserRole).toInt() < other.data(c, Qt::UserRole).toInt();
        bool a_ok = false, b_ok = false;
        const double a = text(c).toDouble(&a_ok);
        const double b = other.text(c).toDouble(&b_ok);
        if (a_ok && b_ok)
            return a < b;
        if (a_ok != b_ok)
            return a_ok;
        return text(c) < other.text(c);
    }
};

} // namespace

std::vector<TargetsOverview::Row> overview_rows(const MonitorSession& session) {
    std::vector<TargetsOverview::Row> rows;
    for (const auto& [key, tw] : session.targets()) {
        TargetsOverview::Row row{target_summary(session.view_of(key, *tw)), {}};
        if (const auto at = session.last_alert(key))
            row.last_alert = local_timestamp(*at);
        rows.push_back(std::move(row));
    }
    return rows;
}

QColor status_color(Level level) {
    switch (level) {
    case Level::good:
        return {200, 240, 200};
    case Level::warn:
        return {255, 224, 150};
    case Level::bad:
        return {255, 176, 176};
    case Level::none:
        break;
    }
    return {225, 225, 225};
}

const std::vector<const char*>& TargetsOverview::columns() {
    static const std::vector<const char*> names = {"target", "status",    "loss%", "avgRTT",
                                                   "p95RTT", "jitter",    "MOS",   "loss begins at",
                                                   "SIP",    "last alert"};
    return names;
}

TargetsOverview::TargetsOverview(QWidget* parent) : QWidget(parent) {
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    table_ = new QTreeWidget(this);
    table_->setRootIsDecorated(false);
    table_->setColumnCount(kColumns);
    QStringList headers;
    for (const char* c : columns())
        headers << QString::fromUtf8(c);
    table_->setHeaderLabels(headers);
    const int widths[kColumns] = {kTargetWidth, 80, 60, 60, 60, 55, 50, 170, 170, 140};
    for (int i = 0; i < kColumns; ++i)
        table_->setColumnWidth(i, widths[i]);
    table_->setSortingEnabled(true);
    table_->sortByColumn(-1, Qt::AscendingOrder); // adding order until the user picks a column
    table_->header()->setSortIndicatorShown(true);
    v->addWidget(table_);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    connect(table_, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item, int) { emit target_activated(item->text(kTarget)); });
}

QSize TargetsOverview::sizeHint() const {
    const int row_h = table_->fontMetrics().height() + 6;
    const int h = table_->header()->sizeHint().height() + 3 * row_h +
                  table_->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 2 * table_->frameWidth();
    return {QWidget::sizeHint().width(), h};
}

void TargetsOverview::show_rows(const std::vector<Row>& rows) {
    std::map<std::string, QTreeWidgetItem*> kept;
    for (const Row& r : rows) {
        const TargetSummary& s = r.summary;
        QTreeWidgetItem* item;
        if (const auto it = items_.find(s.key); it != items_.end()) {
            item = it->second;
            items_.erase(it);
        } else {
            item = new OverviewItem;
            table_->addTopLevelItem(item);
        }
        kept[s.key] = item;
        const std::string cells[kColumns] = {s.key,    s.status_text, s.loss,        s.avg, s.p95,
                                             s.jitter, s.mos,         s.loss_begins, s.sip, r.last_alert};
        for (int i = 0; i < kColumns; ++i)
            item->setText(i, q(cells[i]));
        item->setData(kStatus, Qt::UserRole, static_cast<int>(s.status));
        item->setBackground(kStatus, status_color(s.status));
        // The dot keeps the colour in sight while the row is selected and painted over.
        item->setIcon(kStatus, status_icon(s.status));
        QString tip = q(s.note);
        if (!s.rate_limited.empty())
            tip += QString(tip.isEmpty() ? "" : " ") +
                   "Rate-limited hops (loss not carried on): " + q(s.rate_limited) + ".";
        if (!s.sip_mos.empty())
            tip += QString(tip.isEmpty() ? "" : " ") + "SIP MOS " + q(s.sip_mos) + ".";
        if (!s.voice_class.empty())
            tip += QString(tip.isEmpty() ? "" : " ") + "Voice class: " + q(s.voice_class) + ".";
        for (int i = 0; i < kColumns; ++i)
            item->setToolTip(i, tip);
    }
    for (const auto& [key, item] : items_)
        delete item;
    items_ = std::move(kept);
    widen_to_cells(table_, kTarget, kTargetWidth);
}

} // namespace corvane
