// Message boxes: every box of the main window, the settings dialog and About goes through one
// replaceable function (the window's `message_box`), so that tests can answer them without
// blocking. UI thread only.
#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace corvane {

enum class BoxKind { Information, Warning, Error, Question };

// Shows a box; for a question, true when the user answered yes (false for the other kinds).
using BoxFunction = std::function<bool(QWidget* parent, BoxKind kind, const QString& title, const QString& text)>;

// The real boxes (QMessageBox), modal to `parent`.
bool show_message_box(QWidget* parent, BoxKind kind, const QString& title, const QString& text);

} // namespace corvane
