#include "ui/panes/incidents_pane.h"

#include "core/platform/clock.h"
#include "ui/timeline_render.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <chrono>

namespace corvane {
namespace {

constexpr int kLossBeganColumn = 4;
constexpr int kAlertHopColumn = 5;

QString hop_text(const std::optional<PathHop>& h) {
    if (!h)
        return QString::fromUtf8("–");
    QString t = "#" + QString::number(h->hop) + " " + QString::fromStdString(h->ip);
    if (!h->org.empty())
        t += " (" + QString::fromStdString(h->org) + ")";
    return t;
}

} // namespace

QString IncidentsPane::title() {
    return QStringLiteral("Incidents (last 24 h)");
}

const QStringList& IncidentsPane::columns() {
    static const QStringList c = {"Start", "End", "Duration", "Worst loss", "Loss began at", "Alert hop"};
    return c;
}

IncidentsPane::IncidentsPane(QWidget* parent)
    : QWidget(parent), now([] { return epoch_second(system_wall_clock().now()); }),
      pick_save_path(default_report_picker()) {
    // The buttons beside the list, not above it: the pane keeps the Targets overview's height.
    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(0, 4, 0, 0);
    root->setSpacing(4);
    auto* buttons = new QVBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(2);
    b_refresh = new QPushButton("Refresh");
    b_save = new QPushButton(QString::fromUtf8("Save Report…"));
    b_save->setToolTip("The chosen incident's report, or the last 24 hours' when none is chosen");
    buttons->addWidget(b_refresh);
    buttons->addWidget(b_save);
    buttons->addStretch(1);
    list = new FittedTree;
    list->setColumnCount(static_cast<int>(columns().size()));
    list->setHeaderLabels(columns());
    list->setRootIsDecorated(false);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->header()->setStretchLastSection(false);
    // The times and figures as wide as they are; where the loss began and the alert hop share the
    // rest, cut at their end and whole in their tooltips.
    list->setTextElideMode(Qt::ElideRight);
    list->set_column_fit({{kLossBeganColumn, kAlertHopColumn}, {}});
    // Three rows at least; the window still fits a small screen.
    list->setMinimumHeight(3 * list->fontMetrics().lineSpacing() + list->header()->sizeHint().height() +
                           2 * list->frameWidth() + 4);
    root->addWidget(list, 1);
    root->addLayout(buttons, 0);

    connect(b_refresh, &QPushButton::clicked, this, [this] { reload(); });
    connect(b_save, &QPushButton::clicked, this, [this] { save_report(); });
    poll_ = new QTimer(this);
    poll_->setInterval(25);
    connect(poll_, &QTimer::timeout, this, &IncidentsPane::take);
}

IncidentsPane::~IncidentsPane() {
    if (pending_.valid())
        pending_.wait();
}

void IncidentsPane::set_history_file(const std::string& path) {
    db_path_ = path;
    reload();
}

void IncidentsPane::show_target(const std::string& target) {
    if (target != target_) {
        target_ = target;
        incidents_.clear();
        fill();
        reload();
    } else if (!read_at_ || now() - *read_at_ >= 30) {
        reload();
    }
}

void IncidentsPane::reload() {
    if (pending_.valid()) {
        again_ = true;
        return;
    }
    if (db_path_.empty() || target_.empty()) {
        incidents_.clear();
        fill();
        return;
    }
    if (before_read)
        before_read();
    const std::int64_t t = now();
    read_at_ = t;
    pending_ = std::async(std::launch::async, [path = db_path_, target = target_, t] {
        Read r;
        r.target = target;
        r.at = t;
        if (auto list = read_incidents(path, target, t - kLookBack, t + 1, t, &r.error))
            r.incidents = std::move(*list);
        return r;
    });
    poll_->start();
}

void IncidentsPane::take() {
    if (!pending_.valid() || pending_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return;
    poll_->stop();
    Read r = pending_.get();
    // A read for a target no longer shown is dropped.
    if (r.target == target_) {
        incidents_ = std::move(r.incidents);
        fill();
    }
    if (again_) {
        again_ = false;
        reload();
    }
}

void IncidentsPane::fill() {
    const QString chosen =
        list->currentItem() ? list->currentItem()->data(0, Qt::UserRole).toString() : QString();
    list->clear();
    // Short times for the narrow list; the full ones in each cell's tooltip.
    const auto when = [](std::int64_t t) {
        return QDateTime::fromSecsSinceEpoch(t).toString("MM-dd HH:mm:ss");
    };
    for (std::size_t k = 0; k < incidents_.size(); ++k) {
        const Incident& i = incidents_[k];
        QStringList cells;
        cells << when(i.start);
        if (i.kind == "route") {
            cells << when(i.start) << QString::fromUtf8("–") << QString::fromUtf8("–")
                  << QString::fromUtf8("–") << QString::fromStdString(i.text);
        } else {
            cells << (i.end ? when(*i.end) : QString("ongoing"))
                  << QString::fromStdString(duration_text(i.end.value_or(now()) - i.start))
                  << (i.worst_loss_pc ? QString::number(*i.worst_loss_pc, 'f', 1) + " %"
                                      : QString::fromUtf8("–"))
                  << hop_text(i.loss_began)
                  << (i.alert_hop ? hop_text(i.alert_hop) : QString::fromStdString(i.series));
        }
        auto* item = new QTreeWidgetItem(list, cells);
        item->setToolTip(0, timeline_time_text(i.start));
        if (i.end)
            item->setToolTip(1, timeline_time_text(*i.end));
        // Kept across a reload by its start and series.
        const QString id = QString::number(i.start) + "|" + QString::fromStdString(i.kind + "|" + i.series);
        item->setData(0, Qt::UserRole, id);
        item->setData(1, Qt::UserRole, static_cast<qulonglong>(k));
        if (id == chosen)
            list->setCurrentItem(item);
    }
    list->tip_shared_cells();
    list->fit_columns();
}

std::optional<ReportRequest> IncidentsPane::report_request() const {
    if (target_.empty())
        return std::nullopt;
    const std::int64_t t = now();
    ReportRequest r{db_path_, target_, t - kLookBack, t + 1};
    if (const QTreeWidgetItem* item = list->currentItem()) {
        const auto k = static_cast<std::size_t>(item->data(1, Qt::UserRole).toULongLong());
        if (k < incidents_.size()) {
            const Incident& i = incidents_[k];
            r.from = i.start - kReportMargin;
            r.to = std::min(t + 1, i.end.value_or(t) + kReportMargin);
        }
    }
    return r;
}

void IncidentsPane::save_report() {
    const auto r = report_request();
    if (!r) {
        if (report)
            report("No target selected");
        return;
    }
    if (before_read)
        before_read();
    save_report_as(this, *r, pick_save_path, report);
}

} // namespace corvane
