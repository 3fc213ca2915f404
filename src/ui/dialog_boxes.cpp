#include "ui/dialog_boxes.h"

#include <QMessageBox>

namespace corvane {

bool show_message_box(QWidget* parent, BoxKind kind, const QString& title, const QString& text) {
    switch (kind) {
    case BoxKind::Information:
        QMessageBox::information(parent, title, text);
        return false;
    case BoxKind::Warning:
        QMessageBox::warning(parent, title, text);
        return false;
    case BoxKind::Error:
        QMessageBox::critical(parent, title, text);
        return false;
    case BoxKind::Question:
        return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    }
    return false;
}

} // namespace corvane
