#pragma once
// The layer's values in the toolkit's types.

#include <QColor>
#include <QString>

#include <string_view>

#include "platform/ui/style.hpp"

namespace corvane::ui::detail {

inline QColor to_qcolor(Color c) {
  return QColor::fromRgbF(c.r, c.g, c.b, c.a);
}

inline QString qstring(std::string_view utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

}  // namespace corvane::ui::detail
