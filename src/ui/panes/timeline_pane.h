// The timeline pane under the hop table: for the selected target, one strip for the chosen hop
// and one for a chosen SIP probe (or, with "All hops" ticked, one compact row for every hop of
// the path), over a scale of "10 min", "1 h", "6 h", "24 h", "7 d" or "30 d"
// that follows the present unless the user has dragged it back in time. This run's day comes from
// memory; every scale adds what the history database holds for the seconds memory lacks (earlier
// runs, the days before), read on a worker thread and drawn once it is there. Hovering shows a column's figures; the
// context menu's "Save Image…" writes the shown range as a PNG. UI thread only.
#pragma once

#include "core/history/history_db.h"
#include "core/history/sample_history.h"
#include "ui/timeline_render.h"

#include <QWidget>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QSpinBox;
class QTimer;

namespace corvane {

// A strip the pane shows: the series (its hop number, 0 for a SIP probe) and its title.
struct StripChoice {
    int hop = 0;
    std::string series;
    QString title;
};

class TimelineCanvas;

class TimelinePane : public QWidget {
    Q_OBJECT

public:
    explicit TimelinePane(QWidget* parent = nullptr);

    // The seconds each entry of the scale picker spans, in its order.
    static const std::vector<std::pair<QString, std::int64_t>>& scales();

    // Shows these strips of `target` (none: an empty pane), or with "All hops" ticked one row for
    // each of `path` (the target's hops in order). Keeps the scroll position while the target stays
    // the same; a new target starts at the present.
    void show_strips(const SampleHistory* history, const std::string& target, std::vector<StripChoice> strips,
                     std::vector<StripChoice> path = {});
    // The strips of `target` over its path `hops`: the chosen hop (by address; else the alert hop,
    // else the first hop) and the chosen SIP probe's series, when there is one.
    void show_target(const SampleHistory* history, const std::string& target, const std::vector<HopInfo>& hops,
                     std::optional<int> alert_hop, const std::optional<std::string>& chosen_hop_ip,
                     const std::optional<std::string>& chosen_sip);
    // Whether the pane draws every hop of the path ("All hops" ticked and a path known).
    bool all_hops() const;
    // Copies the shown range again (once a tick).
    void refresh();
    // The history database the scales read (empty: memory only), and how far back
    // it keeps minutes.
    void set_history_file(const std::string& path,
                          std::int64_t kept_seconds = DEFAULT_HISTORY_MINUTES_DAYS * 86400);
    // Whether a read of the database is under way.
    bool reading() const { return pending_.valid(); }

    // The range shown now.
    TimelineView view() const;
    const std::vector<TimelineStrip>& strips() const { return strips_; }
    const std::vector<StripChoice>& choices() const { return choices_; }
    // Seconds the view lies behind the present; 0 follows the present. A view scrolled back stays
    // on the moment it shows while the present moves on.
    std::int64_t scrolled_back() const;
    void scroll_back(std::int64_t seconds);

    // The picture "Save Image…" writes, and writing it; false when it could not be written.
    QImage image() const;
    bool save_image(const QString& path) const;
    void save_image_dialog();

    // Replaceable by tests: the present (seconds since the epoch), the file picker of
    // "Save Image…" (empty: cancelled) and where the outcome is reported.
    std::function<std::int64_t()> now;
    std::function<QString(QWidget*)> pick_save_path;
    std::function<void(const QString&)> report;
    // The context menu's "Save Report…" for the shown range (none: not offered).
    std::function<void(const TimelineView&)> save_report;

    QComboBox* cb_scale = nullptr;
    QCheckBox* cb_fixed_y = nullptr;
    QCheckBox* cb_all_hops = nullptr;
    QSpinBox* sb_y_max = nullptr;
    TimelineCanvas* canvas = nullptr;

private:
    friend class TimelineCanvas;
    const SampleHistory* history_ = nullptr;
    std::string target_;
    std::vector<StripChoice> single_;  // the chosen hop and SIP probe
    std::vector<StripChoice> path_;    // every hop of the path
    std::vector<StripChoice> choices_; // what is drawn: one of the two
    std::vector<TimelineStrip> strips_;
    void choose();
    std::optional<std::int64_t> pinned_to_; // the end of a view in the past

    // What was read from the database: the series of the strips over whole minutes [from, to).
    struct Stored {
        std::vector<HistorySeries> series;
        std::int64_t from = 0, to = 0;
        std::vector<std::optional<SeriesRange>> ranges;
    };
    std::vector<HistorySeries> stored_series() const;
    void read_stored(const TimelineView& v);
    void take_stored();
    std::string db_path_;
    std::int64_t db_kept_ = 0;
    std::optional<Stored> stored_;
    std::future<Stored> pending_; // joined on destruction
    QTimer* poll_ = nullptr;
};

// The drawing surface: strips stacked, hover tooltip, drag to scroll, context menu.
class TimelineCanvas : public QWidget {
    Q_OBJECT

public:
    explicit TimelineCanvas(TimelinePane& pane);
    // The rectangle of strip i (the "All hops" rows share one).
    QRect strip_rect(int i) const;
    // Where strip i plots its columns.
    QRect plot_rect(int i) const;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;

private:
    TimelinePane& pane_;
    std::optional<int> drag_x_;
    std::int64_t drag_to_ = 0; // the view's end when the drag began
};

} // namespace corvane
