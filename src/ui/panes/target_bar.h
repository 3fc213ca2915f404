// The bars above the tables. The target bar, in two rows: the host entry with Add Host and
// Discover Path, the alert hop, the network and Settings…; then the alert parameters of Start
// (threshold, window, interval, hysteresis, cooldown) and the grey paths of the CSV log and the
// alarm sound. The SIP bar: the selected host's SIP probe settings. UI thread only.
#pragma once

#include <cstdint>

#include "core/probing/hop_info.h"

#include <QFrame>
#include <QStringList>

#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace corvane {

// core/platform/ip_address.h (which moc cannot read through)
enum class FamilyChoice : std::uint8_t;

class TargetBar : public QFrame {
    Q_OBJECT

public:
    TargetBar(const std::string& csv_path, const std::string& sound_path, QWidget* parent = nullptr);
    // The grey labels: the log's path and the sound file ("(default beeps)" for none).
    void show_paths(const std::string& csv_path, const std::string& sound_path);

    // The alert-hop box's entries for a path: "#3  192.0.2.1  name", one per hop.
    static QStringList alert_entries(const std::vector<HopInfo>& hops);
    // The entry of hop `hop` (the first that begins "#{hop}"), or with hop 0 the first entry.
    static std::optional<QString> alert_entry(const QStringList& entries, int hop);
    // The box's entries, and the value it shows: one of them, or any other value as a hint (a
    // read-only box can only show one of its entries).
    void set_alert_entries(const QStringList& entries, const QString& value);
    void show_alert_value(const QString& value);
    // The network box shows a target's choice ("Auto" for none).
    void show_network(const std::string& choice);
    // The family box shows a target's family ("Auto", "IPv4" or "IPv6").
    void show_family(FamilyChoice choice);

    QLineEdit* e_target = nullptr;
    QPushButton* b_add_host = nullptr;
    QPushButton* b_discover = nullptr;
    QComboBox* cb_alert_hop = nullptr;
    QComboBox* cb_network = nullptr;
    QComboBox* cb_family = nullptr; // the family a target given by name is probed over
    QPushButton* b_settings = nullptr;
    QLineEdit* e_thresh = nullptr;
    QLineEdit* e_window = nullptr;
    QLineEdit* e_interval = nullptr;
    QLineEdit* e_hystN = nullptr;
    QLineEdit* e_hystK = nullptr;
    QLineEdit* e_cool = nullptr;
    QLabel* csv_label = nullptr;
    QLabel* sound_label = nullptr;

private:
    // Each entry's whole text as its tooltip, for entries the box cuts.
    void set_alert_entries_tooltips();
};

class SipBar : public QFrame {
    Q_OBJECT

public:
    explicit SipBar(QWidget* parent = nullptr);
    // Shows a target's SIP probe settings; a protocol other than UDP, TCP or Both leaves the box.
    void show_settings(bool enabled, const std::string& server, const std::vector<int>& ports,
                       const std::string& proto);

    QCheckBox* var_sip_enable = nullptr;
    QLineEdit* e_sip_ip = nullptr;
    QLineEdit* e_sip_ports = nullptr;
    QComboBox* cb_sip_proto = nullptr;
    QPushButton* b_apply_sip = nullptr;
};

} // namespace corvane
