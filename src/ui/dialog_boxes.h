// Message boxes of the alarm, settings dialog and About: every box goes through one function so
// that tests can answer them without blocking. UI thread only.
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
