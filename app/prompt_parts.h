#pragma once
// Pieces both prompt windows draw: a symbol label, a text label that shows its text as plain text,
// the cipher-suite line and the device-id line.

#include <string>
#include <string_view>

#include <QFont>
#include <QLabel>
#include <QWidget>

#include "kit/channel/cipher_suite.h"

namespace qs::PromptParts {

inline constexpr const char* deviceIDPrefix = "Device ID ";

// The palette's secondary and tertiary text colours.
QColor secondary(const QWidget& widget);
QColor tertiary(const QWidget& widget);

QLabel* symbol(std::string_view name, int size, const QColor& color, QWidget* parent);
// Plain text, never rich text: device names may hold markup.
QLabel* text(const QString& text, QWidget* parent);
QLabel* deviceID(const std::string& fingerprint, QWidget* parent);
// Symbol and title of the suite side by side.
QWidget* suiteLine(CipherSuite suite, QWidget* parent);
// A label with a symbol in front.
QWidget* symbolLine(std::string_view symbol, const QString& text, const QColor& color, QWidget* parent);

QFont scaled(const QFont& base, qreal factor, int weight = -1);

// A device's name as it stands between typographic quotation marks in a line of text that wraps at
// `width`: unchanged while each of its words fits a line with the marks, else cut in the middle
// ("…") so that the quoted name fits one line. A label wraps only between words, and a name
// without spaces would run out of the window.
QString fittedName(const std::string& name, const QFont& font, int width);

}  // namespace qs::PromptParts
