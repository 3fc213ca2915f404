// A read-only table whose columns are sized from their contents to the width it has: each column
// as wide as its heading and its widest cell, and the columns of long text sharing what is left,
// cut by the view's elide mode with the whole text in the cell's tooltip. It fits itself again on
// every resize and whenever its rows change. UI thread only.
#pragma once

#include <QString>
#include <QTreeWidget>

#include <vector>

namespace corvane {

struct ColumnFit {
    // Columns of long text that share the width left over, in their order; the last one also
    // takes the width the others do not need.
    std::vector<int> shared;
    // Texts a column keeps room for as if they were cells (an address column wide enough for any
    // address before the first rows come): pairs of column and text.
    std::vector<std::pair<int, QString>> room_for;
};

class FittedTree : public QTreeWidget {
    Q_OBJECT

public:
    explicit FittedTree(QWidget* parent = nullptr);
    // The columns that share the rest, and the texts columns keep room for.
    void set_column_fit(ColumnFit fit);
    // Sizes the columns to the viewport's width (see above).
    void fit_columns();
    // Width a column needs for its heading and its cells (with the style's margins).
    int heading_width(int column) const;
    int cells_width(int column) const;
    // Each cell of a shared column carries its whole text in its tooltip, before any tooltip of
    // its own (after new rows, which the owner sets).
    void tip_shared_cells();

protected:
    // The viewport's width changes with the window and with the vertical scroll bar.
    bool viewportEvent(QEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void updateGeometries() override;

private:
    int text_width(const QFontMetrics& fm, const QString& text) const;
    ColumnFit fit_;
    bool fitting_ = false;
};

} // namespace corvane
