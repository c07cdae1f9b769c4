#pragma once
// Small helpers of the windows laid out at fixed places: a named control at (left, top, width,
// height) inside its parent, and the number reading of the edit fields.

#include <QLabel>
#include <QString>
#include <QWidget>
#include <climits>
#include <optional>

namespace brevanto {

// Heights of a control that the layouts give only a width for.
inline constexpr int kEditHeight = 24;
inline constexpr int kButtonHeight = 26;
inline constexpr int kCheckHeight = 22;

// A new control of type W owned by `parent`, named `name` (tests find it by that name), at
// (left, top) with the given size; a height of 0 keeps the control's own height.
template <typename W>
W* PlaceControl(QWidget* parent, const char* name, int left, int top, int width, int height = 0) {
  auto* control = new W(parent);
  if (name != nullptr) control->setObjectName(QString::fromLatin1(name));
  if (height <= 0) height = control->sizeHint().height();
  control->setGeometry(left, top, width, height);
  return control;
}

// A label sized to its text at (left, top).
inline QLabel* PlaceLabel(QWidget* parent, const char* name, const QString& text, int left, int top,
                          int width = 0) {
  auto* label = new QLabel(text, parent);
  if (name != nullptr) label->setObjectName(QString::fromLatin1(name));
  label->adjustSize();
  label->move(left, top);
  if (width > 0) label->resize(width, label->height());
  return label;
}

// A decimal integer in the trimmed text; nothing when the text is not one (or does not fit).
[[nodiscard]] inline std::optional<int> ParseDecimal(const QString& text) {
  bool ok = false;
  const qlonglong value = text.trimmed().toLongLong(&ok, 10);
  if (!ok || value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace brevanto
