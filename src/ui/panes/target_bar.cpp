#include "ui/panes/target_bar.h"

#include "core/platform/ip_address.h"

#include "core/analysis/alert_tracker.h"
#include "ui/panes/pane_layout.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace corvane {
namespace {

QString sound_label_text(const std::string& path) {
    return path.empty() ? "(default beeps)" : QString::fromStdString(path);
}

} // namespace

TargetBar::TargetBar(const std::string& csv_path, const std::string& sound_path, QWidget* parent)
    : QFrame(parent) {
    // Two grid rows.
    auto* grid = new QGridLayout(this);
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
    // A long host name loses its end, never the hop number and address at its start.
    cb_alert_hop->view()->setTextElideMode(Qt::ElideRight);
    size_combo(cb_alert_hop, 22);
    cb_network = new QComboBox;
    cb_network->addItems({"Auto", "Voice", "Internet"});
    cb_network->setCurrentText("Auto");
    size_combo(cb_network, 10);
    cb_family = new QComboBox;
    cb_family->setObjectName("cb_family");
    cb_family->addItems({"Auto", "IPv4", "IPv6"});
    cb_family->setCurrentText("Auto");
    cb_family->setToolTip("The address family of a host given by name; Auto: the system's order. An address "
                          "keeps its own.");
    size_combo(cb_family, 5);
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
    auto* family = new QWidget;
    auto* fl = new QHBoxLayout(family);
    fl->setContentsMargins(4, 0, 0, 0);
    fl->setSpacing(2);
    fl->addWidget(new QLabel("Family:"));
    fl->addWidget(cb_family);
    grid->addWidget(family, 0, 9, left);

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

    csv_label = grey_label(QString::fromStdString(csv_path));
    sound_label = grey_label(sound_label_text(sound_path));

    // The second row packs its fields one after another rather than under the columns of the
    // first, whose wide host entry and alert-hop box would leave the paths no room at 1366 wide.
    auto* second = new QWidget;
    auto* row = new QHBoxLayout(second);
    row->setContentsMargins(0, 6, 0, 0);
    row->setSpacing(0);
    const auto field = [row](const char* caption, QLineEdit* entry, int gap) {
        row->addWidget(padded(new QLabel(caption), gap, 0, 4, 0));
        row->addWidget(entry);
    };
    field("Threshold %:", e_thresh, 0);
    field("Window (pings):", e_window, 12);
    field("Interval (s):", e_interval, 12);
    row->addSpacing(12);
    row->addWidget(hyst);
    // Each path with its caption, the caption never cut; the paths share what is left, cut in
    // their middle when there is too little.
    auto captioned = [](const char* caption, QLabel* value) {
        auto* w = new QWidget;
        auto* r = new QHBoxLayout(w);
        r->setContentsMargins(0, 0, 0, 0);
        r->setSpacing(4);
        auto* c = new QLabel(caption);
        c->setObjectName(value->objectName() + "_caption");
        r->addWidget(c);
        r->addWidget(value, 1);
        return w;
    };
    csv_label->setObjectName("csv_label");
    sound_label->setObjectName("sound_label");
    row->addSpacing(12);
    row->addWidget(captioned("CSV log:", csv_label));
    row->addSpacing(8);
    row->addWidget(captioned("Alarm sound:", sound_label));
    row->addStretch(1);
    grid->addWidget(second, 1, 0, 1, 11);
    show_paths(csv_path, sound_path);
    grid->setColumnStretch(10, 1);
}

void TargetBar::set_alert_entries_tooltips() {
    for (int i = 0; i < cb_alert_hop->count(); ++i)
        cb_alert_hop->setItemData(i, cb_alert_hop->itemText(i), Qt::ToolTipRole);
}

QStringList TargetBar::alert_entries(const std::vector<HopInfo>& hops) {
    QStringList entries;
    for (const HopInfo& h : hops)
        entries << QString("#%1  %2  %3")
                       .arg(h.hop)
                       .arg(QString::fromStdString(h.ip), QString::fromStdString(h.name));
    return entries;
}

std::optional<QString> TargetBar::alert_entry(const QStringList& entries, int hop) {
    if (hop == 0)
        return entries.isEmpty() ? std::nullopt : std::optional<QString>(entries.front());
    const QString prefix = "#" + QString::number(hop);
    for (const QString& e : entries)
        if (e.startsWith(prefix))
            return e;
    return std::nullopt;
}

void TargetBar::set_alert_entries(const QStringList& entries, const QString& value) {
    const QSignalBlocker block(cb_alert_hop);
    cb_alert_hop->clear();
    cb_alert_hop->addItems(entries);
    set_alert_entries_tooltips();
    show_alert_value(value);
}

void TargetBar::show_alert_value(const QString& value) {
    const QSignalBlocker block(cb_alert_hop);
    const int index = cb_alert_hop->findText(value, Qt::MatchExactly);
    if (index >= 0) {
        cb_alert_hop->setCurrentIndex(index);
    } else {
        cb_alert_hop->setCurrentIndex(-1);
        cb_alert_hop->setPlaceholderText(value);
    }
}

void TargetBar::show_network(const std::string& choice) {
    const QSignalBlocker block(cb_network);
    cb_network->setCurrentText(choice.empty() ? "Auto" : QString::fromStdString(choice));
}

void TargetBar::show_paths(const std::string& csv_path, const std::string& sound_path) {
    csv_label->setText(QString::fromStdString(csv_path));
    csv_label->setToolTip(QString::fromStdString(csv_path));
    sound_label->setText(sound_label_text(sound_path));
    sound_label->setToolTip(sound_label_text(sound_path));
}

SipBar::SipBar(QWidget* parent) : QFrame(parent) {
    // One row.
    auto* sl = new QHBoxLayout(this);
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
}

} // namespace corvane

namespace corvane {

void SipBar::show_settings(bool enabled, const std::string& server, const std::vector<int>& ports,
                           const std::string& proto) {
    const QSignalBlocker b1(var_sip_enable), b2(cb_sip_proto);
    var_sip_enable->setChecked(enabled);
    e_sip_ip->setText(QString::fromStdString(server));
    QStringList list;
    for (int p : ports)
        list << QString::number(p);
    e_sip_ports->setText(list.join(","));
    if (proto == "UDP" || proto == "TCP" || proto == "Both")
        cb_sip_proto->setCurrentText(QString::fromStdString(proto));
}

void TargetBar::show_family(FamilyChoice choice) {
    const QSignalBlocker block(cb_family);
    cb_family->setCurrentText(family_choice_text(choice));
}

} // namespace corvane
