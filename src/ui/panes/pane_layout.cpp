#include "ui/panes/pane_layout.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QTreeWidget>

#include <algorithm>

namespace corvane {

int chars_width(const QWidget* w, int chars) {
    return w->fontMetrics().horizontalAdvance(QString(chars, '0'));
}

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

QWidget* padded(QWidget* w, int left, int top, int right, int bottom) {
    auto* box = new QWidget;
    auto* l = new QHBoxLayout(box);
    l->setContentsMargins(left, top, right, bottom);
    l->setSpacing(0);
    l->addWidget(w, 0, Qt::AlignCenter);
    return box;
}

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    set_whole_text(text);
}

void ElidedLabel::set_whole_text(const QString& text) {
    setText(text);
    setToolTip(text);
}

QString ElidedLabel::shown_text() const {
    const QRect r = contentsRect();
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, r.width());
}

QSize ElidedLabel::minimumSizeHint() const {
    // Some sixteen characters: a short value stays whole, a long one keeps its first and last
    // few characters either side of the cut.
    const QMargins m = contentsMargins();
    const int least = 16 * fontMetrics().averageCharWidth() + m.left() + m.right();
    return {std::min(least, sizeHint().width()), QLabel::minimumSizeHint().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    style()->drawItemText(&p, contentsRect(), static_cast<int>(alignment()), palette(), isEnabled(),
                          shown_text(), foregroundRole());
}

ElidedLabel* grey_label(const QString& text) {
    auto* l = new ElidedLabel(text);
    l->setStyleSheet("color: #555;");
    // A cut path stays apart from the label after it.
    l->setContentsMargins(0, 0, 8, 0);
    return l;
}

void setup_table(QTreeWidget* t, const QStringList& columns, const std::vector<int>& widths, int rows) {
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
}

void widen_to_cells(QTreeWidget* t, int column, int least) {
    const QFontMetrics fm = t->fontMetrics();
    int w = least;
    for (int r = 0; r < t->topLevelItemCount(); ++r) {
        const QTreeWidgetItem* item = t->topLevelItem(r);
        // The cell's margins and, where it has one, its icon.
        const int icon = item->icon(column).isNull() ? 0 : t->iconSize().width() + 8;
        w = std::max(w, fm.horizontalAdvance(item->text(column)) + 16 + icon);
    }
    // Only ever wider: a width the user gave it stays.
    if (t->columnWidth(column) < w)
        t->setColumnWidth(column, w);
}

} // namespace corvane
