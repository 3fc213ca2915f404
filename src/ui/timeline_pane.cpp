#include "ui/timeline_pane.h"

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

std::int64_t system_now() {
    return epoch_second(std::chrono::system_clock::now());
}

} // namespace

const std::vector<std::pair<QString, std::int64_t>>& TimelinePane::scales() {
    static const std::vector<std::pair<QString, std::int64_t>> s = {
        {"10 min", 600}, {"1 h", 3600}, {"6 h", 6 * 3600}, {"24 h", 24 * 3600}};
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
    bar->addStretch(1);
    root->addLayout(bar);
    canvas = new TimelineCanvas(*this);
    root->addWidget(canvas, 1);

    pick_save_path = [](QWidget* parent) {
        return QFileDialog::getSaveFileName(parent, "Save Image", "corvane-timeline.png",
                                            "PNG images (*.png)");
    };
    // A longer scale may leave less room to look back: the position is held within the day.
    connect(cb_scale, &QComboBox::currentIndexChanged, this, [this] { scroll_back(scrolled_back()); });
    connect(cb_fixed_y, &QCheckBox::toggled, this, [this](bool on) {
        sb_y_max->setEnabled(on);
        canvas->update();
    });
    connect(sb_y_max, &QSpinBox::valueChanged, this, [this] { canvas->update(); });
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
    const std::int64_t back =
        std::clamp<std::int64_t>(seconds, 0, std::max<std::int64_t>(0, SampleSeries::kSecondsKept - span));
    if (back == 0)
        pinned_to_.reset();
    else
        pinned_to_ = now() + 1 - back;
    refresh();
}

void TimelinePane::show_strips(const SampleHistory* history, const std::string& target,
                               std::vector<StripChoice> strips) {
    if (target != target_)
        pinned_to_.reset();
    history_ = history;
    target_ = target;
    choices_ = std::move(strips);
    canvas->setMinimumHeight(std::max<int>(1, static_cast<int>(choices_.size())) * kStripHeight +
                             kLegendHeight);
    refresh();
}

void TimelinePane::refresh() {
    strips_.clear();
    const TimelineView v = view();
    for (const StripChoice& c : choices_)
        strips_.push_back(history_ ? timeline_strip(*history_, target_, c.hop, c.series, c.title, v)
                                   : TimelineStrip{c.title, {}, {}, {}, {}});
    canvas->update();
}

QImage TimelinePane::image() const {
    const QString heading = QString::fromStdString(target_);
    return timeline_image(heading, strips_, view(), std::max(800, canvas->width()));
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
    const int n = std::max<int>(1, static_cast<int>(pane_.strips_.size()));
    const int h = (height() - kLegendHeight) / n;
    return QRect(0, i * h, width(), h);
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
    const QRect plot = timeline_plot_area(strip_rect(0));
    if (drag_x_ && plot.width() > 0) {
        // Dragging to the right brings earlier times into view; the content follows the pointer.
        const double per_px = static_cast<double>(v.to - v.from) / plot.width();
        pane_.scroll_back(pane_.now() + 1 - (drag_to_ - std::llround((pos.x() - *drag_x_) * per_px)));
        return;
    }
    for (int i = 0; i < static_cast<int>(pane_.strips_.size()); ++i) {
        const QRect area = timeline_plot_area(strip_rect(i));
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
    if (pane_.pinned_to_)
        menu.addAction("Back to the present", this, [this] { pane_.scroll_back(0); });
    menu.exec(e->globalPos());
}

} // namespace corvane
