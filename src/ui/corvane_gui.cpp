#include "ui/corvane_gui.h"

#include "core/settings/paths.h"
#include "core/settings/workspace.h"
#include "core/platform/utf8.h"
#include "core/probing/address.h"
#include "core/probing/echo_engine.h"
#include "core/probing/number.h"
#include "ui/app_info.h"
#include "ui/app_menu.h"
#include "ui/entry_parse.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QEvent>
#include <QDockWidget>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QTextCursor>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>
#include <thread>

namespace corvane {
namespace {

constexpr int kTickMs = 1000;

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& text) { return text.toStdString(); }

const QStringList kHopColumns = {"hop", "ip", "name", "asn", "org", "winLoss%", "avgRTT", "p95RTT",
                                 "jitter", "sent", "totalLoss%"};
const std::vector<int> kHopWidths = {50, 130, 200, 70, 220, 80, 70, 70, 70, 80, 90};
const QStringList kSipColumns = {"server", "port", "proto", "winLoss%", "avgRTT", "p95RTT",
                                 "jitter", "sent", "totalLoss%", "lastStatus"};
const std::vector<int> kSipWidths = {160, 60, 60, 80, 70, 70, 70, 80, 90, 220};

// Width of `chars` average digits in the widget's font: entry and list sizes count characters.
int chars_width(const QWidget* w, int chars) { return w->fontMetrics().horizontalAdvance(QString(chars, '0')); }

void size_entry(QLineEdit* e, int chars) {
    QStyleOptionFrame opt;
    opt.initFrom(e);
    opt.lineWidth = e->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, e);
    const QSize text(chars_width(e, chars) + 4, e->fontMetrics().height());
    e->setFixedWidth(e->style()->sizeFromContents(QStyle::CT_LineEdit, &opt, text, e).width());
}

void size_combo(QComboBox* c, int chars) {
    QStyleOptionComboBox opt;
    opt.initFrom(c);
    const QSize text(chars_width(c, chars), c->fontMetrics().height());
    c->setFixedWidth(c->style()->sizeFromContents(QStyle::CT_ComboBox, &opt, text, c).width());
}

// A widget with empty space around it (the gaps of the layout tables, in pixels). The widget keeps
// its natural size and sits in the middle of whatever room its cell gives it.
QWidget* padded(QWidget* w, int left, int top, int right, int bottom) {
    auto* box = new QWidget;
    auto* l = new QHBoxLayout(box);
    l->setContentsMargins(left, top, right, bottom);
    l->setSpacing(0);
    l->addWidget(w, 0, Qt::AlignCenter);
    return box;
}

QTreeWidget* make_table(const QStringList& columns, const std::vector<int>& widths, int rows) {
    auto* t = new QTreeWidget;
    t->setColumnCount(columns.size());
    t->setHeaderLabels(columns);
    t->setRootIsDecorated(false);
    t->setItemsExpandable(false);
    t->setUniformRowHeights(true);
    t->setSelectionMode(QAbstractItemView::SingleSelection);
    t->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    t->header()->setSectionsMovable(false);
    for (int i = 0; i < static_cast<int>(widths.size()); ++i)
        t->setColumnWidth(i, widths[static_cast<std::size_t>(i)]);
    // At least `rows` rows and a horizontal scroll bar; taller when the window has room.
    const int row_h = t->fontMetrics().height() + 6;
    const int scroll_bar = t->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    t->setMinimumHeight(t->header()->sizeHint().height() + rows * row_h + scroll_bar + 2 * t->frameWidth());
    return t;
}

// Cell backgrounds by level; the texts stay as they are.
const QColor kGoodColor{200, 240, 200};
const QColor kWarnColor{255, 224, 150};
const QColor kBadColor{255, 176, 176};
// The loss of a router that declines to answer, which traffic does not meet.
const QColor kLimitedColor{200, 212, 228};
// Columns of the hop table that carry a level.
constexpr int kWinLossColumn = 5;
constexpr int kP95Column = 7;

void set_level(QTreeWidgetItem* item, int column, Level level) {
    switch (level) {
    case Level::good:
        item->setBackground(column, kGoodColor);
        break;
    case Level::warn:
        item->setBackground(column, kWarnColor);
        break;
    case Level::bad:
        item->setBackground(column, kBadColor);
        break;
    case Level::none:
        break;
    }
}

void fill_table(QTreeWidget* t, const std::vector<std::vector<std::string>>& rows,
                const std::vector<MonitorSession::RowLevels>* levels = nullptr) {
    t->clear();
    QList<QTreeWidgetItem*> items;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto& row = rows[r];
        auto* item = new QTreeWidgetItem;
        for (int i = 0; i < static_cast<int>(row.size()); ++i) {
            item->setText(i, q(row[static_cast<std::size_t>(i)]));
            item->setTextAlignment(i, Qt::AlignLeft | Qt::AlignVCenter);
        }
        if (levels && r < levels->size()) {
            const auto& l = (*levels)[r];
            if (l.rate_limited || !l.loss_tip.empty())
                item->setBackground(kWinLossColumn, kLimitedColor);
            else
                set_level(item, kWinLossColumn, l.loss);
            set_level(item, kP95Column, l.p95);
            for (int i = 0; i < static_cast<int>(row.size()); ++i)
                item->setToolTip(i, q(l.row_tip));
            if (!l.loss_tip.empty())
                item->setToolTip(kWinLossColumn, q(l.loss_tip + (l.row_tip.empty() ? "" : " " + l.row_tip)));
        }
        items.push_back(item);
    }
    t->addTopLevelItems(items);
}

QString swatch(const QColor& c, const QString& text) {
    return QString("<span style=\"background-color:%1\">&nbsp;%2&nbsp;</span>").arg(c.name(), text);
}

// The key to the cell colours.
QString level_legend_text() {
    return "winLoss%: " + swatch(kGoodColor, "below half the threshold") + " " +
           swatch(kWarnColor, "from half the threshold") + " " +
           swatch(kBadColor, "at or above the threshold") + " " + swatch(kLimitedColor, "not carried on") +
           QString::fromUtf8(" &nbsp;·&nbsp; p95RTT: ") +
           swatch(kGoodColor, "below 100 ms") + " " + swatch(kWarnColor, "from 100 ms") + " " +
           swatch(kBadColor, "from 250 ms");
}

// The paths at the end of the top bar may be long: they are cut at the window's edge rather than
// squeezing the controls before them.
QLabel* grey_label(const QString& text) {
    auto* l = new QLabel(text);
    l->setStyleSheet("color: #555;");
    l->setMinimumWidth(1);
    // A cut path stays apart from the label after it.
    l->setContentsMargins(0, 0, 8, 0);
    return l;
}

QString sound_label_text(const std::string& path) { return path.empty() ? "(default beeps)" : q(path); }

// The number of an alert-hop value ("#3  192.0.2.1  name"): its first word without any "#".
std::optional<int> alert_hop_number(const QString& value) {
    const std::string v = strip(s(value));
    if (v.empty() || v[0] != '#')
        return std::nullopt;
    std::string word = v.substr(0, v.find_first_of(" \t\r\n\f\v"));
    std::erase(word, '#');
    const auto n = parse_whole(word);
    if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*n);
}

} // namespace

QSize initial_window_size(const QSize& available) {
    // Room for the title bar and the frame, which the window system adds outside this size.
    const QSize room = available - QSize(16, 48);
    return QSize(std::min(1320, room.width()), std::min(860, room.height()));
}

void end_process_now() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(0);
}

CorvaneGui::CorvaneGui(bool auto_apply_net, GuiOptions options) : options_(std::move(options)) {
    setWindowTitle(QString::fromUtf8(APP_NAME) + QString::fromUtf8(" — ICMP + SIP, CSV, WHOIS, Analysis"));

    message_box = options_.message_box ? options_.message_box : BoxFunction(show_message_box);
    // The load problem goes to standard output as always, and to the status line, where a desktop
    // start shows it.
    SettingsRead settings = read_settings();
    if (settings.problem)
        std::cout << *settings.problem << std::endl;
    session_ = std::make_unique<MonitorSession>(observer_, std::move(settings.settings), options_.deps);
    // Every round goes to the history database beside the settings file.
    session_->open_history(path_beside(CONFIG_PATH(), HISTORY_FILE_NAME));
    workspace_path_ = options_.workspace_path.value_or(path_beside(CONFIG_PATH(), WORKSPACE_FILE_NAME));
    follower_ = std::make_unique<PathFollower>(*session_, 0);
    // A retried trace that found the path: as when Discover Path finds it.
    follower_->on_first_path = [this](const std::string& key, TargetWatch&) {
        if (const auto watch = session_->find(key))
            restart_pending_.count(key) ? _restored_path(key, watch, *watch->hops())
                                        : _discovery_done(key, watch, *watch->hops());
    };
    follower_->on_route_change = [this](const std::string& key, const PathDiff&) {
        if (get_selected_target().first == key)
            _refresh_tree();
    };
    alarm = new AlarmController(this, [this](const QString& text) { set_status_text(s(text)); }, options_.sound);
    _build_menu();
    _build_ui();
    // Scales beyond the day read the rounds the database keeps.
    if (history_supported()) {
        timeline->set_history_file(session_->history_path());
        incidents->set_history_file(session_->history_path());
    }
    _build_overview();
    resize(initial_window_size(screen()->availableGeometry().size()));
    if (settings.problem)
        set_status_text(*settings.problem);
    _restore_workspace();
    _startup_settings_dialog(auto_apply_net);
    _arm_tick();
}

CorvaneGui::~CorvaneGui() = default;

void CorvaneGui::_build_menu() {
    build_app_menus(menuBar(), {
                                   [this] { _guarded("open_settings", [this] { open_settings(); }); },
                                   [this] { quit_program(); },
                                   [this] {
                                       _guarded("start_alarm",
                                                [this] { start_alarm(TEST_ALARM_MESSAGE); });
                                   },
                                   [this] { _guarded("show_about", [this] { show_about(); }); },
                               });
}

void CorvaneGui::_build_ui() {
    auto* central = new QWidget;
    auto* root = new QVBoxLayout(central);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Top bar: two grid rows.
    auto* top = new QFrame;
    auto* grid = new QGridLayout(top);
    grid->setContentsMargins(8, 8, 8, 8);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(0);
    const auto left = Qt::AlignLeft | Qt::AlignVCenter;

    e_target = new QLineEdit;
    size_entry(e_target, 30);
    b_add_host = new QPushButton("Add Host");
    b_discover = new QPushButton("Discover Path");
    cb_alert_hop = new QComboBox;
    cb_alert_hop->setEditable(false);
    size_combo(cb_alert_hop, 22);
    cb_network = new QComboBox;
    cb_network->addItems({"Auto", "Voice", "Internet"});
    cb_network->setCurrentText("Auto");
    size_combo(cb_network, 10);
    b_settings = new QPushButton(QString::fromUtf8("Settings…"));

    grid->addWidget(new QLabel("Host/IP:"), 0, 0, left);
    grid->addWidget(padded(e_target, 4, 0, 8, 0), 0, 1, left);
    grid->addWidget(padded(b_add_host, 4, 0, 4, 0), 0, 2);
    grid->addWidget(padded(b_discover, 4, 0, 4, 0), 0, 3);
    grid->addWidget(padded(new QLabel("Alert Hop:"), 16, 0, 4, 0), 0, 4);
    grid->addWidget(cb_alert_hop, 0, 5, left);
    grid->addWidget(padded(new QLabel("Network:"), 16, 0, 4, 0), 0, 6);
    grid->addWidget(cb_network, 0, 7, left);
    grid->addWidget(padded(b_settings, 16, 0, 4, 0), 0, 8);

    e_thresh = new QLineEdit("10");
    size_entry(e_thresh, 6);
    e_window = new QLineEdit("60");
    size_entry(e_window, 6);
    e_interval = new QLineEdit("1.0");
    size_entry(e_interval, 6);
    e_hystN = new QLineEdit(QString::number(DEFAULT_HYST_N));
    size_entry(e_hystN, 4);
    e_hystK = new QLineEdit(QString::number(DEFAULT_HYST_K));
    size_entry(e_hystK, 4);
    e_cool = new QLineEdit(QString::number(DEFAULT_COOLDOWN));
    size_entry(e_cool, 6);

    auto* hyst = new QWidget;
    auto* hl = new QHBoxLayout(hyst);
    hl->setContentsMargins(0, 0, 0, 0);
    hl->setSpacing(0);
    hl->addWidget(new QLabel("Hyst N/K:"));
    hl->addWidget(e_hystN);
    hl->addWidget(new QLabel("/"));
    hl->addWidget(e_hystK);
    hl->addWidget(padded(new QLabel("Cooldown (s):"), 10, 0, 2, 0));
    hl->addWidget(e_cool);

    csv_label = grey_label(q(session_->csv_path));
    sound_label = grey_label(sound_label_text(session_->alarm_sound_path));

    const auto right = Qt::AlignRight | Qt::AlignVCenter;
    grid->addWidget(padded(new QLabel("Threshold %:"), 0, 6, 0, 0), 1, 0, left);
    grid->addWidget(padded(e_thresh, 0, 6, 0, 0), 1, 1, left);
    grid->addWidget(padded(new QLabel("Window (pings):"), 0, 6, 0, 0), 1, 2, right);
    grid->addWidget(padded(e_window, 0, 6, 0, 0), 1, 3, left);
    grid->addWidget(padded(new QLabel("Interval (s):"), 0, 6, 0, 0), 1, 4, right);
    grid->addWidget(padded(e_interval, 0, 6, 0, 0), 1, 5, left);
    // The hysteresis entries reach into the empty column 7, so that the narrow "Network:" label
    // above them does not get their width.
    grid->addWidget(hyst, 1, 6, 1, 2, left);
    grid->addWidget(csv_label, 1, 8, left);
    grid->addWidget(sound_label, 1, 9, left);
    grid->setColumnStretch(10, 1);
    root->addWidget(top);

    // SIP bar: one row.
    auto* sip = new QFrame;
    auto* sl = new QHBoxLayout(sip);
    sl->setContentsMargins(8, 4, 8, 4);
    sl->setSpacing(0);
    var_sip_enable = new QCheckBox("Enable SIP Monitor for selected host");
    e_sip_ip = new QLineEdit;
    size_entry(e_sip_ip, 20);
    e_sip_ports = new QLineEdit("5060");
    size_entry(e_sip_ports, 14);
    cb_sip_proto = new QComboBox;
    cb_sip_proto->addItems({"UDP", "TCP", "Both"});
    cb_sip_proto->setCurrentText("UDP");
    size_combo(cb_sip_proto, 8);
    b_apply_sip = new QPushButton("Apply SIP Settings");
    sl->addWidget(var_sip_enable);
    sl->addWidget(padded(new QLabel("SIP Server IP:"), 16, 0, 4, 0));
    sl->addWidget(e_sip_ip);
    sl->addWidget(padded(new QLabel("Ports (comma):"), 16, 0, 4, 0));
    sl->addWidget(e_sip_ports);
    sl->addWidget(padded(new QLabel("Protocol:"), 16, 0, 4, 0));
    sl->addWidget(cb_sip_proto);
    sl->addWidget(padded(b_apply_sip, 16, 0, 0, 0));
    sl->addStretch(1);
    root->addWidget(sip);

    // Middle area: hosts and analysis on the left, the two tables on the right.
    auto* mid = new QFrame;
    auto* ml = new QHBoxLayout(mid);
    ml->setContentsMargins(8, 4, 8, 8);
    ml->setSpacing(12);

    auto* lcol = new QVBoxLayout;
    lcol->setContentsMargins(0, 0, 0, 0);
    lcol->setSpacing(0);
    lcol->addWidget(new QLabel("Hosts"), 0, Qt::AlignLeft);
    lb_hosts = new QListWidget;
    lb_hosts->setSelectionMode(QAbstractItemView::SingleSelection);
    lb_hosts->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    {
        const int sb = lb_hosts->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
        const int frame = 2 * lb_hosts->frameWidth();
        lb_hosts->setFixedWidth(chars_width(lb_hosts, 26) + sb + frame + 4);
        lb_hosts->setFixedHeight(10 * lb_hosts->fontMetrics().lineSpacing() + frame + 4);
    }
    lcol->addWidget(lb_hosts, 0, Qt::AlignLeft);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 6, 0, 6);
    buttons->setSpacing(0);
    b_start = new QPushButton("Start");
    b_stop = new QPushButton("Stop");
    b_remove = new QPushButton("Remove");
    for (QPushButton* b : {b_start, b_stop, b_remove})
        buttons->addWidget(padded(b, 2, 0, 2, 0));
    buttons->addStretch(1);
    lcol->addLayout(buttons);

    analysis_title = new QLabel("Analysis (session history)");
    QFont title_font("Segoe UI", 9);
    title_font.setBold(true);
    analysis_title->setFont(title_font);
    lcol->addWidget(padded(analysis_title, 0, 10, 0, 2), 0, Qt::AlignLeft);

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
    lcol->addWidget(analysis_box, 1);
    // Under the analysis it explains, in the column that has room to spare.
    incidents = new IncidentsPane;
    incidents->setFixedWidth(analysis_box->width());
    lcol->addWidget(incidents, 0);
    ml->addLayout(lcol, 0);

    auto* rcol = new QVBoxLayout;
    rcol->setContentsMargins(0, 0, 0, 0);
    rcol->setSpacing(0);
    rcol->addWidget(new QLabel("Hops (selected host)"), 0, Qt::AlignLeft);
    tree = make_table(kHopColumns, kHopWidths, 4);
    rcol->addWidget(tree, 14);
    // Below the table, never over it: the key wraps in a narrow window.
    level_legend = new QLabel(level_legend_text());
    level_legend->setTextFormat(Qt::RichText);
    level_legend->setWordWrap(true);
    level_legend->setContentsMargins(0, 2, 0, 0);
    rcol->addWidget(level_legend, 0);
    timeline = new TimelinePane;
    timeline->report = [this](const QString& text) { set_status_text(s(text)); };
    rcol->addWidget(timeline, 6);
    rcol->addWidget(padded(new QLabel("SIP Health (OPTIONS)"), 0, 6, 0, 0), 0, Qt::AlignLeft);
    sip_tree = make_table(kSipColumns, kSipWidths, 2);
    rcol->addWidget(sip_tree, 8);
    incidents->report = [this](const QString& text) { set_status_text(s(text)); };
    // What the store holds goes to the database before a list or a report reads it.
    incidents->before_read = [this] {
        if (HistoryStore* store = session_->history_store())
            store->flush();
    };
    timeline->save_report = [this](const TimelineView& v) {
        incidents->before_read();
        save_report_as(this, {session_->history_path(), get_selected_target().first, v.from, v.to},
                       incidents->pick_save_path, incidents->report);
    };
    ml->addLayout(rcol, 1);
    root->addWidget(mid, 1);

    setCentralWidget(central);

    status = new QLabel("Ready");
    status->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    status->setContentsMargins(6, 6, 6, 6);
    // A long line is cut at the window's edge instead of widening the window.
    status->setMinimumWidth(1);
    statusBar()->setSizeGripEnabled(false);
    statusBar()->addWidget(status, 1);

    // Actions.
    connect(b_add_host, &QPushButton::clicked, this, [this] { _guarded("add_host", [this] { add_host(); }); });
    connect(e_target, &QLineEdit::returnPressed, this,
            [this] { _guarded("add_host", [this] { add_host(); }); });
    connect(b_discover, &QPushButton::clicked, this,
            [this] { _guarded("discover_selected", [this] { discover_selected(); }); });
    connect(cb_alert_hop, &QComboBox::activated, this, [this](int index) {
        _guarded("_on_alert_var_change", [this, index] {
            alert_var_ = cb_alert_hop->itemText(index);
            _show_alert_var();
            _on_alert_var_change();
        });
    });
    connect(cb_network, &QComboBox::activated, this,
            [this] { _guarded("_apply_network_choice", [this] { _apply_network_choice(); }); });
    connect(b_settings, &QPushButton::clicked, this, [this] { _guarded("open_settings", [this] { open_settings(); }); });
    connect(var_sip_enable, &QCheckBox::clicked, this,
            [this] { _guarded("_apply_sip_config", [this] { _apply_sip_config(); }); });
    connect(cb_sip_proto, &QComboBox::activated, this,
            [this] { _guarded("_apply_sip_config", [this] { _apply_sip_config(); }); });
    connect(b_apply_sip, &QPushButton::clicked, this,
            [this] { _guarded("_apply_sip_config", [this] { _apply_sip_config(); }); });
    lb_hosts->installEventFilter(this);
    e_sip_ip->installEventFilter(this);
    e_sip_ports->installEventFilter(this);
    connect(tree, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) {
        _guarded("choose hop", [this, item] {
            const Selected sel = get_selected_target();
            if (!sel.second)
                return;
            chosen_hop[sel.first] = s(item->text(1));
            _refresh_timeline();
        });
    });
    connect(sip_tree, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) {
        _guarded("choose SIP probe", [this, item] {
            const Selected sel = get_selected_target();
            if (!sel.second)
                return;
            // The proto cell reads "UDP (Auto)": its first word is the protocol.
            const std::string proto = s(item->text(2).section(' ', 0, 0));
            chosen_sip[sel.first] = sip_series(proto, s(item->text(0)), item->text(1).toInt());
            _refresh_timeline();
        });
    });
    connect(lb_hosts, &QListWidget::itemSelectionChanged, this,
            [this] { _guarded("_on_select_host", [this] { _on_select_host(); }); });
    connect(b_start, &QPushButton::clicked, this, [this] { _guarded("start_selected", [this] { start_selected(); }); });
    connect(b_stop, &QPushButton::clicked, this, [this] { _guarded("stop_selected", [this] { stop_selected(); }); });
    connect(b_remove, &QPushButton::clicked, this,
            [this] { _guarded("remove_selected", [this] { remove_selected(); }); });

    session_->_ensure_csv();
}

bool CorvaneGui::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusOut && (watched == e_sip_ip || watched == e_sip_ports))
        _guarded("_apply_sip_config", [this] { _apply_sip_config(); });
    // Delete in the host list removes the selected host, as the Remove button does.
    if (watched == lb_hosts && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Delete && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            _guarded("remove_selected", [this] { remove_selected(); });
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void CorvaneGui::_guarded(const char* what, const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        std::cerr << "Exception in " << what << ": " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Exception in " << what << std::endl;
    }
}

// ---------------------------------------------------------------- status and message boxes

void CorvaneGui::set_status_text(const std::string& text) {
    if (status)
        status->setText(q(text));
}

void CorvaneGui::Observer::status(const std::string& text) {
    if (QThread::currentThread() == gui_.thread()) {
        gui_.set_status_text(text);
        return;
    }
    QMetaObject::invokeMethod(
        qApp,
        [self = gui_.self_, text] {
            if (self)
                self->set_status_text(text);
        },
        Qt::QueuedConnection);
}

void CorvaneGui::_show_message(BoxKind kind, const QString& title, const QString& text) {
    if (message_box)
        message_box(this, kind, title, text);
}

// ---------------------------------------------------------------- alarm, settings, menu actions

void CorvaneGui::start_alarm(const std::string& message) {
    // The sound file is the window's copy, taken when it was built or the settings last closed.
    alarm->alarm_sound_path = session_->alarm_sound_path;
    alarm->start_alarm(q(message));
}

void CorvaneGui::stop_alarm() { alarm->stop_alarm(); }

SettingsServices CorvaneGui::_settings_services(const AppSettings& record) {
    SettingsServices services = options_.settings_services;
    // Boxes go through the window's function as it is when the box is shown.
    services.message_box = [this](QWidget* parent, BoxKind kind, const QString& title, const QString& text) {
        return message_box ? message_box(parent, kind, title, text) : false;
    };
    services.is_admin = options_.is_admin;
    // The network fields take effect as soon as the dialog stores them: a discovery started while
    // the dialog is open already reads them.
    services.record_changed = [this, &record] { session_->set_settings(record); };
    services.save_note = [this](const std::string& line) { set_status_text(line); };
    return services;
}

void CorvaneGui::open_settings() {
    AppSettings record = session_->settings_copy();
    run_settings_dialog(this, record, session_->netcfg(), _settings_services(record));
    // However the dialog was closed, the window takes over what the record now holds.
    session_->set_settings(record);
    session_->copy_settings_fields();
    _refresh_settings_labels();
}

void CorvaneGui::_refresh_settings_labels() {
    csv_label->setText(q(session_->csv_path));
    sound_label->setText(sound_label_text(session_->alarm_sound_path));
}

void CorvaneGui::_startup_settings_dialog(bool auto_apply_net) {
    AppSettings record = session_->settings_copy();
    SettingsServices services = _settings_services(record);
    if (!run_startup_settings(this, record, session_->netcfg(), auto_apply_net, std::move(services)))
        return;
    // The record is taken over; the window's copies (log, sound, webhook) and the grey labels keep
    // their values until the settings are next opened from the menu or the top bar.
    session_->set_settings(record);
}

void CorvaneGui::show_about() {
    ::corvane::show_about(
        this,
        [this](QWidget* parent, BoxKind kind, const QString& title, const QString& text) {
            return message_box ? message_box(parent, kind, title, text) : false;
        },
        *options_.deps.clock);
}

void CorvaneGui::quit_program() {
    if (options_.end_program)
        options_.end_program();
}

void CorvaneGui::closeEvent(QCloseEvent* event) {
    quit_program();
    QMainWindow::closeEvent(event);
}

void CorvaneGui::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Minimised with the option on, the window leaves the taskbar; the tray icon brings it back.
    // Without a tray there would be no way back, so it stays.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && tray && tray->available() &&
        session_->settings_copy().minimize_to_tray == "on")
        QTimer::singleShot(0, this, [this] {
            if (isMinimized())
                hide();
        });
}

void CorvaneGui::Observer::history_appended(const std::string& key, const AnalysisEntry& entry) {
    gui_._history_appended(key, entry);
}

void CorvaneGui::Observer::start_alarm(const std::string& message) {
    gui_.start_alarm(message);
    if (gui_.tray)
        gui_.tray->notify_alert(q(message));
}

void CorvaneGui::Observer::tick_failed(const std::string& error) {
    std::cerr << "Exception in _tick: " << error << std::endl;
}

// ---------------------------------------------------------------- the tick

void CorvaneGui::_arm_tick() {
    if (options_.arm_ticks)
        QTimer::singleShot(kTickMs, this, [this] { _tick(); });
}

namespace {
double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
} // namespace

// The re-trace interval of the settings, handed to the retracer when it changed; 0 when off.
double CorvaneGui::_retrace_interval(double now) {
    const double interval =
        static_cast<double>(retrace_seconds(session_->settings_copy().retrace_interval_s).value_or(0));
    if (interval != follower_->retracer.interval())
        follower_->retracer.set_interval(interval, now);
    return interval;
}

void CorvaneGui::_follow_paths() {
    const double now = monotonic_seconds();
    _retrace_interval(now);
    follower_->step(now);
}

void CorvaneGui::_tick() {
    try {
        _refresh_tree();
        session_->tick();
        _follow_paths();
        _refresh_overview();
    } catch (const std::exception& e) {
        std::cerr << "Exception in _tick: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Exception in _tick" << std::endl;
    }
    _arm_tick();
}

void CorvaneGui::_build_overview() {
    overview = new TargetsOverview;
    auto* dock = new QDockWidget(QStringLiteral("Targets"), this);
    dock->setObjectName(QStringLiteral("targets_dock"));
    dock->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    dock->setWidget(overview);
    addDockWidget(Qt::BottomDockWidgetArea, dock);
    tray = new StatusTray(this);
    connect(overview, &TargetsOverview::target_activated, this, [this](const QString& key) {
        for (int i = 0; i < lb_hosts->count(); ++i)
            if (lb_hosts->item(i)->text() == key)
                lb_hosts->setCurrentRow(i);
    });
}

void CorvaneGui::_refresh_overview() {
    std::vector<TargetsOverview::Row> rows;
    std::vector<TargetSummary> summaries;
    for (const auto& [key, tw] : session_->targets()) {
        TargetsOverview::Row row{target_summary(session_->view_of(key, *tw)), {}};
        if (const auto at = session_->last_alert(key))
            row.last_alert = local_timestamp(*at);
        summaries.push_back(row.summary);
        rows.push_back(std::move(row));
    }
    overview->show_rows(rows);
    tray->update(summaries);
}

std::string CorvaneGui::_analyze_target(const TargetWatch& tw) const { return session_->_analyze_target(tw); }

void CorvaneGui::_set_analysis_once_per_change(const std::string& key, const std::string& text) {
    session_->_set_analysis_once_per_change(key, text);
}

void CorvaneGui::_append_analysis_event(const std::string& key, const std::string& text) {
    session_->_append_analysis_event(key, text);
}

// ---------------------------------------------------------------- analysis pane

namespace {
QString entry_line(const AnalysisEntry& e) { return "[" + q(e.ts) + "] " + q(e.text) + "\n"; }

void append_to_pane(QPlainTextEdit* box, const QString& text) {
    QTextCursor c(box->document());
    c.movePosition(QTextCursor::End);
    c.insertText(text);
    box->verticalScrollBar()->setValue(box->verticalScrollBar()->maximum());
}
} // namespace

void CorvaneGui::_history_appended(const std::string& key, const AnalysisEntry& entry) {
    const Selected sel = get_selected_target();
    if (!sel.second || sel.first != key)
        return;
    append_to_pane(analysis_box, entry_line(entry));
    pane_key_ = key;
}

void CorvaneGui::_render_analysis_history(const std::string& key) {
    QString text;
    for (const AnalysisEntry& e : session_->history(key))
        text += entry_line(e);
    analysis_box->setPlainText(text);
    analysis_scroll->setValue(analysis_scroll->maximum());
    pane_key_ = key;
}

void CorvaneGui::_clear_analysis_log(const std::string& key) {
    session_->_clear_analysis_log(key);
    if (pane_key_ == key)
        analysis_box->clear();
}

// ---------------------------------------------------------------- selection and tables

CorvaneGui::Selected CorvaneGui::get_selected_target() const {
    const auto rows = lb_hosts ? lb_hosts->selectedItems() : QList<QListWidgetItem*>{};
    if (rows.isEmpty())
        return {"", nullptr};
    const std::string key = s(rows.front()->text());
    auto watch = session_->find(key);
    if (!watch)
        return {"", nullptr};
    return {key, std::move(watch)};
}

void CorvaneGui::_refresh_tree() {
    const Selected sel = get_selected_target();
    tree->clear();
    if (sel.second && !sel.second->hops()->empty()) {
        std::vector<MonitorSession::RowLevels> levels;
        auto rows = session_->hop_rows(*sel.second, &levels);
        fill_table(tree, rows, &levels);
        // A hop where several routers answered (a load-balanced path) shows the first with the
        // count of the others, which its tooltip names.
        const auto path = sel.second->hops();
        for (int r = 0; r < tree->topLevelItemCount() && r < static_cast<int>(path->size()); ++r) {
            const HopInfo& hop = (*path)[static_cast<std::size_t>(r)];
            if (hop.others.empty())
                continue;
            QTreeWidgetItem* item = tree->topLevelItem(r);
            item->setText(1, item->text(1) + QString(" (+%1)").arg(hop.others.size()));
            QStringList others;
            for (const auto& ip : hop.others)
                others << q(ip);
            item->setToolTip(1, "Also answering at hop #" + QString::number(hop.hop) + ": " + others.join(", "));
        }
    }
    sip_tree->clear();
    if (sel.second && !sel.second->sip_monitors.empty())
        fill_table(sip_tree, session_->sip_rows(*sel.second));
    _refresh_timeline();
}

void CorvaneGui::_refresh_timeline() {
    const Selected sel = get_selected_target();
    incidents->show_target(sel.second ? sel.first : std::string());
    if (!sel.second) {
        timeline->show_strips(nullptr, "", {});
        return;
    }
    const TargetWatch& tw = *sel.second;
    const auto hops = tw.hops();
    const HopInfo* hop = nullptr;
    if (auto it = chosen_hop.find(sel.first); it != chosen_hop.end())
        for (const HopInfo& h : *hops)
            if (h.ip == it->second)
                hop = &h;
    if (!hop && tw.alert_hop_num)
        for (const HopInfo& h : *hops)
            if (h.hop == *tw.alert_hop_num)
                hop = &h;
    if (!hop && !hops->empty())
        hop = &hops->front();
    std::vector<StripChoice> strips;
    if (hop)
        strips.push_back({hop->hop, hop_series(hop->ip), timeline_hop_title(sel.first, *hop)});
    if (auto it = chosen_sip.find(sel.first); it != chosen_sip.end())
        strips.push_back({0, it->second, timeline_series_title(sel.first, it->second)});
    std::vector<StripChoice> path;
    for (const HopInfo& h : *hops)
        path.push_back({h.hop, hop_series(h.ip), timeline_hop_row_title(h)});
    timeline->show_strips(&session_->sample_history(), sel.first, std::move(strips), std::move(path));
}

// ---------------------------------------------------------------- the alert-hop box

void CorvaneGui::_show_alert_var() {
    const QSignalBlocker block(cb_alert_hop);
    const int index = cb_alert_hop->findText(alert_var_, Qt::MatchExactly);
    if (index >= 0) {
        cb_alert_hop->setCurrentIndex(index);
    } else {
        // A read-only box can only show one of its entries; any other value shows as a hint.
        cb_alert_hop->setCurrentIndex(-1);
        cb_alert_hop->setPlaceholderText(alert_var_);
    }
}

void CorvaneGui::_set_alert_entries(const QStringList& entries) {
    const QSignalBlocker block(cb_alert_hop);
    cb_alert_hop->clear();
    cb_alert_hop->addItems(entries);
    _show_alert_var();
}

void CorvaneGui::set_alert_var(const QString& value) {
    alert_var_ = value;
    _show_alert_var();
    _on_alert_var_change();
}

void CorvaneGui::_on_alert_var_change() {
    const Selected sel = get_selected_target();
    if (!sel.second)
        return;
    const std::optional<int> n = alert_hop_number(alert_var_);
    if (!n)
        return;
    sel.second->alert_hop_num = *n;
    set_status_text(sel.first + ": alert hop set to #" + std::to_string(*n));
    _refresh_tree();
    _save_workspace();
}

// ---------------------------------------------------------------- workspace

void CorvaneGui::_save_workspace() {
    if (workspace_path_.empty() || !workspace_writable_)
        return;
    const MonitorSession& ss = *session_;
    std::vector<WorkspaceTarget> list;
    for (const auto& [key, tw] : ss.targets()) {
        WorkspaceTarget t;
        t.key = key;
        t.host = tw->target;
        t.alert_hop = tw->alert_hop_num;
        t.threshold = tw->alert_threshold;
        t.window = tw->window;
        t.interval = tw->interval;
        t.hyst_n = ss.hystN;
        t.hyst_k = ss.hystK;
        t.cooldown = ss.cooldown;
        t.network = tw->network_choice;
        t.sip_enabled = tw->sip_enabled;
        t.sip_server = tw->sip_server_ip;
        t.sip_ports = tw->sip_ports;
        t.sip_proto = tw->sip_proto;
        t.running = tw->running || restart_pending_.count(key) > 0;
        list.push_back(std::move(t));
    }
    if (const auto failed = save_workspace(workspace_path_, list)) {
        if (!std::exchange(workspace_failed_, true))
            set_status_text("Targets not saved: " + *failed);
    } else {
        workspace_failed_ = false;
    }
}

void CorvaneGui::_restore_workspace() {
    if (workspace_path_.empty() || session_->settings_copy().restore_targets == "off")
        return;
    const WorkspaceRead read = read_workspace(workspace_path_);
    workspace_writable_ = read.writable;
    if (read.problem)
        set_status_text(*read.problem);
    MonitorSession& ss = *session_;
    for (const WorkspaceTarget& t : read.targets) {
        if (!is_valid_target(strip(t.host)))
            continue;
        const std::string key = ss.add_target(t.host, t.key);
        const auto tw = ss.find(key);
        if (!tw)
            continue;
        tw->alert_hop_num = t.alert_hop;
        tw->alert_threshold = std::clamp(t.threshold, 0.0, 100.0);
        tw->window = std::max<std::int64_t>(5, t.window);
        tw->interval = std::max(0.2, t.interval);
        tw->network_choice = t.network == "Voice" || t.network == "Internet" ? t.network : "Auto";
        tw->sip_enabled = t.sip_enabled;
        tw->sip_server_ip = t.sip_server;
        tw->sip_ports = t.sip_ports;
        if (t.sip_proto == "UDP" || t.sip_proto == "TCP" || t.sip_proto == "Both")
            tw->sip_proto = t.sip_proto;
        // The window-wide alert parameters: those the last running target was started with.
        if (t.running) {
            ss.hystN = std::max<long long>(1, t.hyst_n);
            ss.hystK = std::max<long long>(ss.hystN, t.hyst_k);
            ss.cooldown = std::max<long long>(1, t.cooldown);
            restart_pending_.insert(key);
        }
        lb_hosts->addItem(q(key));
        std::thread([self = self_, key, watch = tw, network = tw->network_choice] {
            std::vector<HopInfo> hops;
            try {
                hops = watch->discover(network);
            } catch (const std::exception& e) {
                std::cerr << "Exception in restoring " << key << ": " << e.what() << std::endl;
            }
            QMetaObject::invokeMethod(
                qApp,
                [self, key, watch, hops = std::move(hops)] {
                    if (self)
                        self->_guarded("restore", [&] { self->_restored_path(key, watch, hops); });
                },
                Qt::QueuedConnection);
        }).detach();
    }
    if (!read.targets.empty() && !read.problem)
        set_status_text("Restored " + std::to_string(ss.targets().size()) + " targets; discovering their paths " +
                        QString::fromUtf8("…").toStdString());
}

void CorvaneGui::_restored_path(const std::string& key, const std::shared_ptr<TargetWatch>& watch,
                                const std::vector<HopInfo>& hops) {
    const bool restart = restart_pending_.count(key) > 0;
    // Removed meanwhile: nothing to do.
    if (session_->find(key) != watch) {
        restart_pending_.erase(key);
        return;
    }
    if (hops.empty()) {
        // With re-trace on, the trace is tried again on the back-off, and the target started once
        // it is found; without, it waits for the user.
        if (const double now = monotonic_seconds(); restart && _retrace_interval(now) > 0)
            follower_->discovered(key, false, now);
        else
            restart_pending_.erase(key);
        set_status_text("Trace failed for " + key);
        return;
    }
    restart_pending_.erase(key);
    if (!watch->alert_hop_num || std::none_of(hops.begin(), hops.end(), [&](const HopInfo& h) {
            return h.hop == *watch->alert_hop_num;
        }))
        watch->alert_hop_num = hops.front().hop;
    session_->prefetch_whois(watch);
    if (restart && !watch->running) {
        const AppSettings record = session_->settings_copy();
        watch->alert_p95_ms = alert_limit_ms(record.alert_p95_ms);
        watch->alert_jitter_ms = alert_limit_ms(record.alert_jitter_ms);
        session_->alert_confirm_downstream = record.alert_confirm_downstream == "on";
        const std::string fallback = session_->choose_probe_engine(*watch);
        watch->start();
        if (watch->running)
            follower_->discovered(key, true, monotonic_seconds());
        set_status_text((fallback.empty() ? "" : fallback + " ") + "Monitoring " + key + " again (restored)");
    } else {
        set_status_text("Discovered " + std::to_string(hops.size()) + " hops for " + key + ".");
    }
    if (get_selected_target().first == key)
        _on_select_host();
    _refresh_tree();
}

// ---------------------------------------------------------------- handlers

void CorvaneGui::add_host() {
    const std::string typed = strip(s(e_target->text()));
    if (typed.empty())
        return;
    if (!is_valid_target(typed)) {
        _show_message(BoxKind::Warning, "Add Host", "Not a valid host name or IPv4 address: " + q(typed));
        return;
    }
    const std::string key = session_->add_target(typed);
    if (key.empty())
        return;
    {
        const QSignalBlocker block(lb_hosts);
        lb_hosts->addItem(q(key));
        lb_hosts->clearSelection();
        QListWidgetItem* last = lb_hosts->item(lb_hosts->count() - 1);
        lb_hosts->setCurrentItem(last);
        last->setSelected(true);
    }
    _on_select_host();
    _save_workspace();
}

void CorvaneGui::_on_select_host() {
    const Selected sel = get_selected_target();
    if (!sel.second)
        return;
    TargetWatch& tw = *sel.second;

    const auto hops = tw.hops();
    if (!hops->empty()) {
        QStringList entries;
        for (const HopInfo& h : *hops)
            entries << QString("#%1  %2  %3").arg(h.hop).arg(q(h.ip), q(h.name));
        _set_alert_entries(entries);
        if (tw.alert_hop_num && *tw.alert_hop_num != 0) {
            const QString prefix = "#" + QString::number(*tw.alert_hop_num);
            for (const QString& e : entries) {
                if (e.startsWith(prefix)) {
                    set_alert_var(e);
                    break;
                }
            }
        } else {
            set_alert_var(entries.front());
        }
    }

    {
        const QSignalBlocker b1(cb_network), b2(var_sip_enable), b3(cb_sip_proto);
        cb_network->setCurrentText(tw.network_choice.empty() ? "Auto" : q(tw.network_choice));
        var_sip_enable->setChecked(tw.sip_enabled);
        e_sip_ip->setText(q(tw.sip_server_ip));
        QStringList ports;
        for (int p : tw.sip_ports)
            ports << QString::number(p);
        e_sip_ports->setText(ports.join(","));
        if (tw.sip_proto == "UDP" || tw.sip_proto == "TCP" || tw.sip_proto == "Both")
            cb_sip_proto->setCurrentText(q(tw.sip_proto));
    }
    _render_analysis_history(sel.first);
    _refresh_tree();
}

void CorvaneGui::discover_selected() {
    const Selected sel = get_selected_target();
    if (!sel.second) {
        _show_message(BoxKind::Information, "Select host", "Select a host in the list first.");
        return;
    }
    set_status_text("Discovering path for " + sel.first + QString::fromUtf8(" …").toStdString());
    // The worker gets its own copy of the network: the user may pick another one meanwhile.
    std::thread([self = self_, key = sel.first, watch = sel.second, network = sel.second->network_choice] {
        std::vector<HopInfo> hops;
        try {
            hops = watch->discover(network);
        } catch (const std::exception& e) {
            std::cerr << "Exception in discover_selected: " << e.what() << std::endl;
        }
        QMetaObject::invokeMethod(
            qApp,
            [self, key, watch, hops = std::move(hops)] {
                if (self)
                    self->_guarded("discover_selected", [&] { self->_discovery_done(key, watch, hops); });
            },
            Qt::QueuedConnection);
    }).detach();
}

void CorvaneGui::_discovery_done(const std::string& key, const std::shared_ptr<TargetWatch>& watch,
                                 const std::vector<HopInfo>& hops) {
    if (hops.empty()) {
        // With re-trace on, the trace is tried again on the back-off until it finds the path.
        if (const double now = monotonic_seconds(); _retrace_interval(now) > 0)
            follower_->discovered(key, false, now);
        _show_message(BoxKind::Error, "Trace failed", "Could not discover hops (tracert).");
        set_status_text("Trace failed for " + key);
        return;
    }
    QStringList entries;
    for (const HopInfo& h : hops)
        entries << QString("#%1  %2  %3").arg(h.hop).arg(q(h.ip), q(h.name));
    _set_alert_entries(entries);
    set_alert_var(entries.front());
    session_->prefetch_whois(watch);
    set_status_text("Discovered " + std::to_string(hops.size()) + " hops for " + key + ".");
    _refresh_tree();
}

void CorvaneGui::_apply_network_choice() {
    const Selected sel = get_selected_target();
    if (!sel.second)
        return;
    std::string choice = strip(s(cb_network->currentText()));
    if (choice.empty())
        choice = "Auto";
    sel.second->network_choice = choice;
    set_status_text(sel.first + ": network set to " + choice);
    _save_workspace();
}

void CorvaneGui::_apply_sip_config() {
    const Selected sel = get_selected_target();
    if (!sel.second)
        return;
    TargetWatch& tw = *sel.second;
    tw.sip_enabled = var_sip_enable->isChecked();
    tw.sip_server_ip = strip(s(e_sip_ip->text()));
    tw.sip_ports = parse_port_list(s(e_sip_ports->text()));
    const std::string proto = strip(s(cb_sip_proto->currentText()));
    if (proto == "UDP" || proto == "TCP" || proto == "Both")
        tw.sip_proto = proto;
    _save_workspace();
    if (tw.running) {
        tw.rebuild_sip_only();
        set_status_text(sel.first + ": SIP settings applied (" + tw.sip_proto + ").");
        _refresh_tree();
    }
}

void CorvaneGui::start_selected() {
    const Selected sel = get_selected_target();
    if (!sel.second)
        return;
    TargetWatch& tw = *sel.second;
    MonitorSession& ss = *session_;

    // Each value is stored as soon as it has been read; the first unreadable one ends the reading.
    bool ok = false;
    do {
        // A loss percentage: outside 0..100 an alert would fire on every tick or never.
        const auto thresh = parse_decimal(s(e_thresh->text()));
        if (!thresh || *thresh < 0 || *thresh > 100)
            break;
        tw.alert_threshold = *thresh;
        const auto window = parse_whole(s(e_window->text()));
        if (!window)
            break;
        tw.window = std::max<std::int64_t>(5, *window);
        const auto interval = parse_decimal(s(e_interval->text()));
        if (!interval)
            break;
        tw.interval = std::max(0.2, *interval);
        const auto n = parse_whole(s(e_hystN->text()));
        if (!n)
            break;
        ss.hystN = std::max<std::int64_t>(1, *n);
        const auto k = parse_whole(s(e_hystK->text()));
        if (!k)
            break;
        ss.hystK = std::max(ss.hystN, *k);
        const auto cool = parse_whole(s(e_cool->text()));
        if (!cool)
            break;
        ss.cooldown = std::max<std::int64_t>(1, *cool);
        // The further alert limits are settings; the target keeps those of its Start.
        const AppSettings record = session_->settings_copy();
        tw.alert_p95_ms = alert_limit_ms(record.alert_p95_ms);
        tw.alert_jitter_ms = alert_limit_ms(record.alert_jitter_ms);
        tw.alert_mos = alert_limit_mos(record.alert_mos);
        ss.alert_confirm_downstream = ss.settings_copy().alert_confirm_downstream == "on";
        ok = true;
    } while (false);
    if (!ok) {
        _show_message(BoxKind::Error, "Bad settings", "Check Threshold/Window/Interval/Hysteresis values.");
        return;
    }

    if (!tw.alert_hop_num || *tw.alert_hop_num == 0) {
        if (const auto n = alert_hop_number(alert_var_))
            tw.alert_hop_num = *n;
    }
    if (tw.hops()->empty()) {
        set_status_text("Please run 'Discover Path' first.");
        return;
    }
    std::string choice = strip(s(cb_network->currentText()));
    if (choice.empty())
        choice = "Auto";
    tw.network_choice = choice;
    _clear_analysis_log(sel.first);

    std::string warning;
    if (choice == "Voice" || choice == "Internet") {
        const AppSettings st = ss.settings_copy();
        const bool voice = choice == "Voice";
        const std::string& ip = voice ? st.voice_local_ip : st.internet_local_ip;
        const std::string& gw = voice ? st.voice_gateway : st.internet_gateway;
        const std::string& iface = voice ? st.voice_interface : st.internet_interface;
        if (!ip.empty() && !gw.empty() && !iface.empty() && !options_.is_admin()) {
            warning = "Routes may not be added (not admin). Probing will still run.";
            set_status_text(warning);
        }
    }
    _apply_sip_config();
    const std::string fallback = tw.running ? std::string() : ss.choose_probe_engine(tw);
    tw.start();
    if (tw.running)
        follower_->discovered(sel.first, true, monotonic_seconds());
    _refresh_tree();

    const std::string hop = tw.alert_hop_num ? std::to_string(*tw.alert_hop_num) : "None";
    std::string text = "Monitoring " + sel.first + " on " + choice + " (alert hop #" + hop + ", thr " +
                       format_fixed1(tw.alert_threshold) + "%, H" + std::to_string(ss.hystN) + "/" +
                       std::to_string(ss.hystK) + ", cd " + std::to_string(ss.cooldown) + "s)";
    if (!tw.monitors.empty() && tw.monitors.front()->native_engine)
        text += NATIVE_ENGINE_SUFFIX;
    // The warnings would be replaced before anyone could read them: they go in front of the final text.
    if (!fallback.empty())
        text = fallback + " " + text;
    if (!warning.empty())
        text = warning + " " + text;
    set_status_text(text);
    _save_workspace();
}

void CorvaneGui::stop_selected() {
    const Selected sel = get_selected_target();
    if (!sel.second)
        return;
    sel.second->stop();
    follower_->forget(sel.first);
    restart_pending_.erase(sel.first);
    set_status_text("Stopped " + sel.first);
    _save_workspace();
}

void CorvaneGui::remove_selected() {
    const Selected sel = get_selected_target();
    if (!sel.second)
        return;
    session_->remove_target(sel.first);
    follower_->forget(sel.first);
    chosen_hop.erase(sel.first);
    chosen_sip.erase(sel.first);
    {
        const QSignalBlocker block(lb_hosts);
        delete lb_hosts->selectedItems().front();
        lb_hosts->clearSelection();
        lb_hosts->setCurrentItem(nullptr);
    }
    {
        const QSignalBlocker block(cb_alert_hop);
        cb_alert_hop->clear();
    }
    set_alert_var("");
    tree->clear();
    sip_tree->clear();
    _refresh_timeline();
    _clear_analysis_log(sel.first);
    analysis_box->clear();
    restart_pending_.erase(sel.first);
    _save_workspace();
}

} // namespace corvane
