// Sizing helpers the panes share: entries and boxes sized in characters of their own font, a
// widget set in empty space, the grey path label and the read-only tables. UI thread only.
#pragma once

#include <QLabel>
#include <QString>
#include <QStringList>

#include <array>
#include <string_view>
#include <vector>

class QComboBox;
class QLineEdit;
class QTreeWidget;
class QWidget;

namespace corvane {

// Width of `chars` average digits in the widget's font: entry and list sizes count characters.
int chars_width(const QWidget* w, int chars);
// A line entry or a box just wide enough for `chars` characters.
void size_entry(QLineEdit* e, int chars);
void size_combo(QComboBox* c, int chars);

// A widget with empty space around it (the gaps of the layout tables, in pixels). The widget keeps
// its natural size and sits in the middle of whatever room its cell gives it.
QWidget* padded(QWidget* w, int left, int top, int right, int bottom);

// A label that shows as much of its text as its width allows, cut in the middle ("/home/…/log.csv")
// with the whole text in its tooltip; text() stays the whole text. Its least width is some sixteen
// characters, so it never squeezes the controls before it.
class ElidedLabel : public QLabel {
    Q_OBJECT

public:
    explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);
    // Sets the text and the tooltip.
    void set_whole_text(const QString& text);
    // What the label shows at its present width.
    QString shown_text() const;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* e) override;
};

// A grey label for a path that may be long, cut in the middle when it has no room.
ElidedLabel* grey_label(const QString& text);

// A read-only table of single rows with these columns and widths, at least `rows` rows high with a
// horizontal scroll bar.
void setup_table(QTreeWidget* t, const QStringList& columns, const std::vector<int>& widths, int rows);
// Widens `column` to its longest cell (an IPv6 address, a long name), to at least `least`; never
// narrows it.
void widen_to_cells(QTreeWidget* t, int column, int least);

template <std::size_t N>
QStringList column_names(const std::array<std::string_view, N>& columns) {
    QStringList names;
    for (const std::string_view c : columns)
        names << QString::fromUtf8(c.data(), static_cast<qsizetype>(c.size()));
    return names;
}

} // namespace corvane
