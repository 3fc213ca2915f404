#include "ui/panes/hop_table.h"

#include "core/history/sample_history.h"
#include "core/probing/table_texts.h"
#include "ui/panes/pane_layout.h"

#include <QColor>
#include <QHeaderView>
#include <QScrollBar>

#include <algorithm>

namespace corvane {
namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}
QString q(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

const std::vector<int> kHopWidths = {50, 130, 200, 70, 220, 80, 70, 70, 70, 80, 90};
const std::vector<int> kSipWidths = {160, 60, 60, 80, 70, 70, 70, 80, 90, 220};

// Cell backgrounds by level; the texts stay as they are.
const QColor kGoodColor{200, 240, 200};
const QColor kWarnColor{255, 224, 150};
const QColor kBadColor{255, 176, 176};
// The loss of a router that declines to answer, which traffic does not meet.
const QColor kLimitedColor{200, 212, 228};
// Columns of the hop table that carry a level.
constexpr int kIpColumn = 1;
constexpr int kNameColumn = 2;
constexpr int kOrgColumn = 4;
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

void fill_table(QTreeWidget* t, const TableRows& rows,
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

} // namespace

HopTable::HopTable(QWidget* parent) : FittedTree(parent) {
    setup_table(this, column_names(HOP_TABLE_COLUMNS), kHopWidths, 4);
    setTextElideMode(Qt::ElideRight);
    header()->setStretchLastSection(false);
    // The name and the organisation share the rest; before the first rows come, the address column
    // holds any address and the two about 18 and 20 characters.
    set_column_fit({{kNameColumn, kOrgColumn},
                    {{kIpColumn, QStringLiteral("255.255.255.255")},
                     {kNameColumn, QString(18, QLatin1Char('0'))},
                     {kOrgColumn, QString(20, QLatin1Char('0'))}}});
    connect(this, &QTreeWidget::itemClicked, this,
            [this](QTreeWidgetItem* item) { emit hop_chosen(item->text(kIpColumn)); });
}

QString HopTable::title() {
    return QStringLiteral("Hops (selected host)");
}

void HopTable::show_rows(const TableRows& rows, const std::vector<MonitorSession::RowLevels>& levels,
                         const std::vector<HopInfo>& path) {
    fill_table(this, rows, &levels);
    for (int r = 0; r < topLevelItemCount() && r < static_cast<int>(path.size()); ++r) {
        const HopInfo& hop = path[static_cast<std::size_t>(r)];
        if (hop.others.empty())
            continue;
        QTreeWidgetItem* item = topLevelItem(r);
        item->setText(kIpColumn, item->text(kIpColumn) + QString(" (+%1)").arg(hop.others.size()));
        QStringList others;
        for (const auto& ip : hop.others)
            others << q(ip);
        item->setToolTip(kIpColumn, q(OTHERS_TIP) + QString::number(hop.hop) + ": " + others.join(", "));
    }
    // A name or organisation cut to its column is whole in its tooltip.
    tip_shared_cells();
    fit_columns();
}

LevelLegend::LevelLegend(QWidget* parent) : QLabel(text_of_key(), parent) {
    setTextFormat(Qt::RichText);
    setWordWrap(true);
    setContentsMargins(0, 2, 0, 0);
}

QString LevelLegend::text_of_key() {
    return "winLoss%: " + swatch(kGoodColor, "below half the threshold") + " " +
           swatch(kWarnColor, "from half the threshold") + " " +
           swatch(kBadColor, "at or above the threshold") + " " + swatch(kLimitedColor, "not carried on") +
           QString::fromUtf8(" &nbsp;·&nbsp; p95RTT: ") + swatch(kGoodColor, "below 100 ms") + " " +
           swatch(kWarnColor, "from 100 ms") + " " + swatch(kBadColor, "from 250 ms");
}

SipTable::SipTable(QWidget* parent) : QTreeWidget(parent) {
    setup_table(this, column_names(SIP_TABLE_COLUMNS), kSipWidths, 2);
    connect(this, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) {
        // The proto cell reads "UDP (Auto)": its first word is the protocol.
        const std::string proto = item->text(2).section(' ', 0, 0).toStdString();
        emit probe_chosen(
            QString::fromStdString(sip_series(proto, item->text(0).toStdString(), item->text(1).toInt())));
    });
}

QString SipTable::title() {
    return QStringLiteral("SIP Health (OPTIONS)");
}

void SipTable::show_rows(const TableRows& rows) {
    fill_table(this, rows);
    widen_to_cells(this, 0, kSipWidths[0]);
}

} // namespace corvane
