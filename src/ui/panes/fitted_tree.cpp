#include "ui/panes/fitted_tree.h"

#include <QEvent>
#include <QHeaderView>
#include <QStyle>
#include <QStyleOptionHeader>
#include <QStyleOptionViewItem>

#include <algorithm>
#include <numeric>

namespace corvane {

FittedTree::FittedTree(QWidget* parent) : QTreeWidget(parent) {}

void FittedTree::set_column_fit(ColumnFit fit) {
    fit_ = std::move(fit);
    fit_columns();
}

void FittedTree::resizeEvent(QResizeEvent* e) {
    QTreeWidget::resizeEvent(e);
    fit_columns();
}

void FittedTree::updateGeometries() {
    QTreeWidget::updateGeometries();
    fit_columns();
}

bool FittedTree::viewportEvent(QEvent* e) {
    const bool done = QTreeWidget::viewportEvent(e);
    if (e->type() == QEvent::Resize)
        fit_columns();
    return done;
}

int FittedTree::text_width(const QFontMetrics& fm, const QString& text) const {
    // The item view's margins either side of a cell's text, as its delegate lays it out.
    const int margin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
    return fm.horizontalAdvance(text) + 2 * margin + 2;
}

int FittedTree::heading_width(int column) const {
    // As the header sizes a section from its contents, without its least section size.
    QStyleOptionHeader opt;
    opt.initFrom(header());
    opt.section = column;
    opt.text = headerItem()->text(column);
    opt.orientation = Qt::Horizontal;
    const int styled =
        header()->style()->sizeFromContents(QStyle::CT_HeaderSection, &opt, QSize(), header()).width();
    return std::max(styled, text_width(header()->fontMetrics(), opt.text));
}

int FittedTree::cells_width(int column) const {
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    int w = 0;
    for (int r = 0; r < topLevelItemCount(); ++r) {
        const QModelIndex index = indexFromItem(topLevelItem(r), column);
        w = std::max({w, itemDelegateForIndex(index)->sizeHint(option, index).width(),
                      text_width(fontMetrics(), topLevelItem(r)->text(column))});
    }
    return w;
}

void FittedTree::fit_columns() {
    // Setting a width lays the view out again, which comes back here.
    if (fitting_ || columnCount() == 0)
        return;
    fitting_ = true;
    const auto n = static_cast<std::size_t>(columnCount());
    std::vector<int> want(n, 0), least(n, 0);
    for (std::size_t c = 0; c < n; ++c) {
        least[c] = heading_width(static_cast<int>(c));
        want[c] = std::max(least[c], cells_width(static_cast<int>(c)));
    }
    for (const auto& [c, text] : fit_.room_for)
        if (c >= 0 && static_cast<std::size_t>(c) < n)
            want[static_cast<std::size_t>(c)] =
                std::max(want[static_cast<std::size_t>(c)], text_width(fontMetrics(), text));
    // The header widens any column narrower than its least section size, by default the font's
    // widest glyph with the margins, which under Windows' fonts is wider than a short heading.
    const int floor = *std::min_element(least.begin(), least.end());
    if (header()->minimumSectionSize() != floor)
        header()->setMinimumSectionSize(floor);

    std::vector<bool> is_shared(n, false);
    for (const int c : fit_.shared)
        if (c >= 0 && static_cast<std::size_t>(c) < n)
            is_shared[static_cast<std::size_t>(c)] = true;
    int fixed = 0, need = 0;
    for (std::size_t c = 0; c < n; ++c)
        (is_shared[c] ? need : fixed) += want[c];
    // What the shared columns have: as wide as they need when there is room (the spare width to the
    // last), else in proportion to their need, never narrower than their headings. One pixel short
    // of the viewport, so that rounding never asks for a scroll bar.
    const int room = std::max(0, viewport()->width() - 1 - fixed);
    std::vector<int> shared;
    for (const int c : fit_.shared)
        if (c >= 0 && static_cast<std::size_t>(c) < n)
            shared.push_back(c);
    int given = 0;
    for (std::size_t k = 0; k < shared.size(); ++k) {
        const auto c = static_cast<std::size_t>(shared[k]);
        const bool last = k + 1 == shared.size();
        if (last)
            want[c] = std::max(least[c], room - given);
        else if (need > room)
            want[c] = std::max(least[c],
                               static_cast<int>(static_cast<long long>(room) * want[c] / std::max(1, need)));
        given += want[c];
    }
    for (std::size_t c = 0; c < n; ++c)
        if (columnWidth(static_cast<int>(c)) != want[c])
            setColumnWidth(static_cast<int>(c), want[c]);
    fitting_ = false;
}

void FittedTree::tip_shared_cells() {
    for (int r = 0; r < topLevelItemCount(); ++r) {
        QTreeWidgetItem* item = topLevelItem(r);
        for (const int c : fit_.shared) {
            if (item->text(c).isEmpty())
                continue;
            const QString tip = item->toolTip(c);
            if (tip == item->text(c) || tip.startsWith(item->text(c) + "\n"))
                continue;
            item->setToolTip(c, tip.isEmpty() ? item->text(c) : item->text(c) + "\n" + tip);
        }
    }
}

} // namespace corvane
