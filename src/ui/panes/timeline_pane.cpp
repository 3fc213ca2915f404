#include "ui/panes/timeline_pane.h"

#include "ui/panes/report_save.h"

#include "core/platform/clock.h"

#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QSpinBox>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>

namespace corvane {
namespace {

// The least height of one strip: its title, time labels and a plot still worth reading. The pane
// takes more when the window has room.
constexpr int kStripHeight = 80;
constexpr int kLegendHeight = 22;
// The least height of one row of the "All hops" view: its label on one line.
constexpr int kHopRowHeight = 22;

std::int64_t system_now() { return epoch_second(system_wall_clock().now()); }

} // namespace

void TimelinePane::show_target(const SampleHistory* history, const std::string& target,
                               const std::vector<HopInfo>& hops, std::optional<int> alert_hop,
                               const std::optional<std::string>& chosen_hop_ip,
                               const std::optional<std::string>& chosen_sip) {
    const HopInfo* hop = nullptr;
    if (chosen_hop_ip)
        for (const HopInfo& h : hops)
            if (h.ip == *chosen_hop_ip)
                hop = &h;
    if (!hop && alert_hop)
        for (const HopInfo& h : hops)
            if (h.hop == *alert_hop)
                hop = &h;
    if (!hop && !hops.empty())
        hop = &hops.front();
    std::vector<StripChoice> strips;
    if (hop)
        strips.push_back({hop->hop, hop_series(hop->ip), timeline_hop_title(target, *hop)});
    if (chosen_sip)
        strips.push_back({0, *chosen_sip, timeline_series_title(target, *chosen_sip)});
    std::vector<StripChoice> path;
    for (const HopInfo& h : hops)
        path.push_back({h.hop, hop_series(h.ip), timeline_hop_row_title(h)});
    show_strips(history, target, std::move(strips), std::move(path));
}

const std::vector<std::pair<QString, std::int64_t>>& TimelinePane::scales() {
    static const std::vector<std::pair<QString, std::int64_t>> s = {
        {"10 min", 600},     {"1 h", 3600},          {"6 h", 6 * 3600},
        {"24 h", 24 * 3600}, {"7 d", 7 * 24 * 3600}, {"30 d", 30 * 24 * 3600}};
    return s;
}

TimelinePane::TimelinePane(QWidget* parent) : QWidget(parent), now(system_now) {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 4, 0, 0);
    root->setSpacing(2);
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(0, 0, 0, 0);
    bar->addWidget(new QLabel("Timeline:"));
    cb_scale = new QComboBox;
    for (const auto& [name, seconds] : scales())
        cb_scale->addItem(name);
    bar->addWidget(cb_scale);
    bar->addSpacing(12);
    cb_fixed_y = new QCheckBox("Fixed Y max (ms):");
    sb_y_max = new QSpinBox;
    sb_y_max->setRange(1, 100000);
    sb_y_max->setValue(200);
    sb_y_max->setEnabled(false);
    bar->addWidget(cb_fixed_y);
    bar->addWidget(sb_y_max);
    bar->addSpacing(12);
    cb_all_hops = new QCheckBox("All hops");
    cb_all_hops->setToolTip("One row for every hop of the path, stacked in path order");
    bar->addWidget(cb_all_hops);
    bar->addStretch(1);
    root->addLayout(bar);
    canvas = new TimelineCanvas(*this);
    root->addWidget(canvas, 1);

    pick_save_path = [](QWidget* parent) {
        const QString path = QFileDialog::getSaveFileName(
            parent, "Save Image", save_dialog_path(QStringLiteral("corvane-timeline.png")), "PNG images (*.png)");
        remember_save_folder(path);
        return path;
    };
    // A longer scale may leave less room to look back: the position is held within the day.
    connect(cb_scale, &QComboBox::currentIndexChanged, this, [this] { scroll_back(scrolled_back()); });
    connect(cb_fixed_y, &QCheckBox::toggled, this, [this](bool on) {
        sb_y_max->setEnabled(on);
        canvas->update();
    });
    connect(sb_y_max, &QSpinBox::valueChanged, this, [this] { canvas->update(); });
    connect(cb_all_hops, &QCheckBox::toggled, this, [this] { choose(); });
    poll_ = new QTimer(this);
    poll_->setInterval(25);
    connect(poll_, &QTimer::timeout, this, &TimelinePane::take_stored);
}

void TimelinePane::set_history_file(const std::string& path, std::int64_t kept_seconds) {
    db_path_ = path;
    db_kept_ = kept_seconds;
    stored_.reset();
    refresh();
}

std::vector<HistorySeries> TimelinePane::stored_series() const {
    std::vector<HistorySeries> out;
    for (const StripChoice& c : choices_)
        out.push_back({target_, {}, c.series, c.hop});
    return out;
}

void TimelinePane::read_stored(const TimelineView& v) {
    // Whole minutes around the view: a view that follows the present reads again once a minute.
    Stored want;
    want.series = stored_series();
    want.from = v.from / 60 * 60 - (v.from % 60 < 0 ? 60 : 0);
    want.to = (v.to + 59) / 60 * 60;
    auto same = [&](const Stored& s) {
        return s.series == want.series && s.from == want.from && s.to == want.to;
    };
    // One read at a time; a view that moved on while one ran asks again once it has landed.
    if ((stored_ && same(*stored_)) || pending_.valid())
        return;
    pending_ = std::async(std::launch::async, [path = db_path_, want]() mutable {
        for (const HistorySeries& s : want.series)
            want.ranges.push_back(read_timeline_range(path, s, want.from, want.to));
        return want;
    });
    poll_->start();
}

void TimelinePane::take_stored() {
    if (!pending_.valid()) {
        poll_->stop();
        return;
    }
    if (pending_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return;
    stored_ = pending_.get();
    poll_->stop();
    refresh();
}

TimelineView TimelinePane::view() const {
    const std::int64_t span =
        scales()[static_cast<std::size_t>(std::max(0, cb_scale->currentIndex()))].second;
    const std::int64_t to = pinned_to_.value_or(now() + 1);
    TimelineView v{to - span, to, std::nullopt};
    if (cb_fixed_y->isChecked())
        v.y_max_ms = sb_y_max->value();
    return v;
}

std::int64_t TimelinePane::scrolled_back() const {
    return pinned_to_ ? std::max<std::int64_t>(0, now() + 1 - *pinned_to_) : 0;
}

void TimelinePane::scroll_back(std::int64_t seconds) {
    // Never into the future, never past the day that is kept. A view in the past stays on its
    // moment as time goes on; 0 follows the present again.
    const std::int64_t span = view().to - view().from;
    const std::int64_t kept = span > SampleSeries::kSecondsKept && !db_path_.empty()
                                  ? std::max(db_kept_, SampleSeries::kSecondsKept)
                                  : SampleSeries::kSecondsKept;
    const std::int64_t back = std::clamp<std::int64_t>(seconds, 0, std::max<std::int64_t>(0, kept - span));
    if (back == 0)
        pinned_to_.reset();
    else
        pinned_to_ = now() + 1 - back;
    refresh();
}

void TimelinePane::show_strips(const SampleHistory* history, const std::string& target,
                               std::vector<StripChoice> strips, std::vector<StripChoice> path) {
    if (target != target_)
        pinned_to_.reset();
    history_ = history;
    target_ = target;
    single_ = std::move(strips);
    path_ = std::move(path);
    choose();
}

bool TimelinePane::all_hops() const {
    return cb_all_hops->isChecked() && !path_.empty();
}

void TimelinePane::choose() {
    choices_ = all_hops() ? path_ : single_;
    const int n = std::max<int>(1, static_cast<int>(choices_.size()));
    canvas->setMinimumHeight((all_hops()
                                  ? timeline_hops_height(n) - n * (TIMELINE_HOP_ROW_HEIGHT - kHopRowHeight)
                                  : n * kStripHeight) +
                             kLegendHeight);
    refresh();
}

void TimelinePane::refresh() {
    strips_.clear();
    const TimelineView v = view();
    // Every scale reads the database: memory holds this run only, the database earlier ones too.
    const bool from_disk = !db_path_.empty() && !choices_.empty();
    if (from_disk)
        read_stored(v);
    const std::vector<HistorySeries> series = stored_series();
    for (std::size_t i = 0; i < choices_.size(); ++i) {
        const StripChoice& c = choices_[i];
        TimelineStrip strip = history_ ? timeline_strip(*history_, target_, c.hop, c.series, c.title, v)
                                       : TimelineStrip{c.title, {}, {}, {}, {}};
        if (strip.range.seconds.empty()) {
            strip.range.first = v.from;
            strip.range.seconds.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, v.to - v.from)));
        }
        // What the database holds fills the seconds memory has no round for (the days before the
        // day kept, and earlier runs, at every scale), and replaces the minutes that memory keeps
        // beyond the last hour where it has the seconds themselves.
        if (from_disk && stored_)
            for (std::size_t k = 0; k < stored_->series.size(); ++k) {
                if (stored_->series[k] != series[i] || !stored_->ranges[k])
                    continue;
                const SeriesRange& disk = *stored_->ranges[k];
                auto& cells = strip.range.seconds;
                const std::int64_t lo = std::max(strip.range.first, disk.first);
                const std::int64_t hi = std::min(strip.range.first + static_cast<std::int64_t>(cells.size()),
                                                 disk.first + static_cast<std::int64_t>(disk.seconds.size()));
                for (std::int64_t t = lo; t < hi; ++t) {
                    SecondSlot& slot = cells[static_cast<std::size_t>(t - strip.range.first)];
                    const SecondSlot stored = disk.seconds[static_cast<std::size_t>(t - disk.first)];
                    if (slot.rounds() == 0 || (t < strip.range.whole_from && stored.rounds() > 0))
                        slot = stored;
                }
            }
        strips_.push_back(std::move(strip));
    }
    canvas->update();
}

QImage TimelinePane::image() const {
    const QString heading = QString::fromStdString(target_);
    const int width = std::max(800, canvas->width());
    if (all_hops())
        return timeline_hops_image(heading, strips_, view(), width);
    return timeline_image(heading, strips_, view(), width);
}

bool TimelinePane::save_image(const QString& path) const {
    return image().save(path, "PNG");
}

void TimelinePane::save_image_dialog() {
    const QString path = pick_save_path ? pick_save_path(this) : QString();
    if (path.isEmpty())
        return;
    const bool ok = save_image(path);
    if (report)
        report(ok ? "Saved timeline image to " + path : "Could not save the timeline image to " + path);
}

TimelineCanvas::TimelineCanvas(TimelinePane& pane) : QWidget(&pane), pane_(pane) {
    setMouseTracking(true);
    setMinimumHeight(kStripHeight + kLegendHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

QRect TimelineCanvas::strip_rect(int i) const {
    if (pane_.all_hops())
        return QRect(0, 0, width(), height() - kLegendHeight);
    const int n = std::max<int>(1, static_cast<int>(pane_.strips_.size()));
    const int h = (height() - kLegendHeight) / n;
    return QRect(0, i * h, width(), h);
}

QRect TimelineCanvas::plot_rect(int i) const {
    if (pane_.all_hops())
        return timeline_hops_plot_area(strip_rect(i), static_cast<int>(pane_.strips_.size()), i);
    return timeline_plot_area(strip_rect(i));
}

void TimelineCanvas::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    const TimelineView v = pane_.view();
    if (pane_.strips_.empty()) {
        p.setPen(QColor(120, 120, 120));
        p.drawText(rect(), Qt::AlignCenter, "No hop chosen");
        return;
    }
    if (pane_.all_hops())
        draw_timeline_hops(p, strip_rect(0), pane_.strips_, v);
    else
        for (int i = 0; i < static_cast<int>(pane_.strips_.size()); ++i)
            draw_timeline_strip(p, strip_rect(i), pane_.strips_[static_cast<std::size_t>(i)], v);
    draw_timeline_legend(p, QRect(0, height() - kLegendHeight, width(), kLegendHeight));
}

void TimelineCanvas::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) {
        drag_x_ = e->position().toPoint().x();
        drag_to_ = pane_.view().to;
    }
    QWidget::mousePressEvent(e);
}

void TimelineCanvas::mouseMoveEvent(QMouseEvent* e) {
    const QPoint pos = e->position().toPoint();
    const TimelineView v = pane_.view();
    const QRect plot = plot_rect(0);
    if (drag_x_ && plot.width() > 0) {
        // Dragging to the right brings earlier times into view; the content follows the pointer.
        const double per_px = static_cast<double>(v.to - v.from) / plot.width();
        pane_.scroll_back(pane_.now() + 1 - (drag_to_ - std::llround((pos.x() - *drag_x_) * per_px)));
        return;
    }
    for (int i = 0; i < static_cast<int>(pane_.strips_.size()); ++i) {
        const QRect area = plot_rect(i);
        if (!area.contains(pos))
            continue;
        const TimelineStrip& strip = pane_.strips_[static_cast<std::size_t>(i)];
        const auto cols = timeline_columns(strip.range, v, area.width());
        const auto& col =
            cols[static_cast<std::size_t>(std::clamp(pos.x() - area.left(), 0, area.width() - 1))];
        QString text = timeline_column_text(col);
        if (const QString routes = timeline_route_text(strip, v, area, pos.x()); !routes.isEmpty())
            text += '\n' + routes;
        QToolTip::showText(e->globalPosition().toPoint(), text, this);
        return;
    }
    QToolTip::hideText();
}

void TimelineCanvas::mouseReleaseEvent(QMouseEvent* e) {
    drag_x_.reset();
    QWidget::mouseReleaseEvent(e);
}

void TimelineCanvas::contextMenuEvent(QContextMenuEvent* e) {
    QMenu menu(this);
    menu.addAction(QString::fromUtf8("Save Image…"), this, [this] { pane_.save_image_dialog(); });
    if (pane_.save_report)
        menu.addAction(QString::fromUtf8("Save Report…"), this, [this] { pane_.save_report(pane_.view()); });
    if (pane_.pinned_to_)
        menu.addAction("Back to the present", this, [this] { pane_.scroll_back(0); });
    menu.exec(e->globalPos());
}

} // namespace corvane
